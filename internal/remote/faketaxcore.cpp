/*
 * Answers the RemoteClient operations from public fields under one mutex. An operation that keeps
 * a call count raises it first, then fails when Online is false, then spends an injected failure
 * if it has one, and only after that consumes scripted answers and records what it received. A
 * failed call therefore leaves queued commands, statuses and records untouched for the next
 * attempt.
 */
#include "internal/remote/faketaxcore.h"

#include <utility>

namespace mizo::remote {

namespace {

// Hands a list out once.
std::vector<Command> Take(std::vector<Command>& list) { return std::exchange(list, {}); }

}  // namespace

base::Error FakeTaxCore::offline() { return base::New("fake taxcore: offline (connection refused)"); }

base::Result<std::vector<Command>> FakeTaxCore::GetInitializationCommands(const base::Context&,
                                                                          const taxcore::Identity&) {
  std::lock_guard lock(mu);
  if (!Online) return base::Fail(offline());
  return Take(InitializationCommands);
}

base::Result<std::vector<Command>> FakeTaxCore::NotifyOnline(const base::Context&, const taxcore::Identity&,
                                                             bool online) {
  std::lock_guard lock(mu);
  ++StatusCalls;
  if (!Online) return base::Fail(offline());
  // Going offline succeeds with an empty list and does not touch QueuedCommands, so they wait for
  // the next NotifyOnline(true).
  if (!online) return std::vector<Command>{};
  return Take(QueuedCommands);
}

base::Result<void> FakeTaxCore::ReportCommandProcessed(const base::Context&, const taxcore::Identity&,
                                                       const std::string& command_id, bool success) {
  std::lock_guard lock(mu);
  if (!Online) return base::Fail(offline());
  if (FailReport) {
    FailReport = false;
    return base::Fail(base::New("fake taxcore: injected report failure"));
  }
  ReportedCommands.push_back({.CommandID = command_id, .Success = success});
  return base::Ok();
}

base::Result<AuditResponse> FakeTaxCore::SubmitAuditPackage(const base::Context&, const taxcore::Identity&,
                                                            const audit::Package& pkg) {
  std::lock_guard lock(mu);
  ++AuditSubmissions;
  if (!Online) return base::Fail(offline());
  // Checked after Online, so an offline call does not use up an injected failure. With
  // FailNextAudit at 2, two online submissions fail and the third is answered.
  if (FailNextAudit > 0) {
    --FailNextAudit;
    return base::Fail(base::New("fake taxcore: injected audit transport failure"));
  }
  std::int64_t status = 4;
  if (!AuditStatuses.empty()) {
    status = AuditStatuses.front();
    AuditStatuses.erase(AuditStatuses.begin());
  }
  ++ReceivedAuditCount;
  ReceivedAudits.push_back(pkg);
  // Each call adds one package, so dropping one restores the bound. ReceivedAuditCount goes on
  // counting past it.
  if (ReceivedAudits.size() > kReceivedAuditWindow) ReceivedAudits.pop_front();
  return AuditResponse{.Status = status, .Commands = Take(AuditCommands)};
}

// The two unnamed numbers, sum and limit, are neither checked nor recorded; only the payload is
// kept.
base::Result<std::vector<Command>> FakeTaxCore::SubmitAuditProof(const base::Context&, const taxcore::Identity&,
                                                                 const std::string& audit_request_payload,
                                                                 std::uint64_t, std::uint64_t) {
  std::lock_guard lock(mu);
  ++ProofSubmissions;
  if (!Online) return base::Fail(offline());
  if (FailProof) {
    FailProof = false;
    return base::Fail(base::New("fake taxcore: injected ARP submission failure"));
  }
  ReceivedARPs.push_back(audit_request_payload);
  return Take(ProofCommands);
}

std::shared_ptr<FakeTaxCore> NewFakeTaxCore() { return std::make_shared<FakeTaxCore>(); }

}  // namespace mizo::remote
