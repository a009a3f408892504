// The simulated TaxCore of development mode: a RemoteClient that answers in
// process, without any network, for any card at once.
//
// Its behaviour is set through public fields (answers to give, failures to
// inject) and what it received is recorded in public fields. Every command
// list is handed out once: the operation that returns it empties the field.
// Received audit packages are counted, and only the most recent
// kReceivedAuditWindow are kept: the simulator lives as long as the
// development service, which uploads every package it signs.
//
// Thread safety: every operation holds `mu` from start to end, so the
// synchronisation worker and a local-audit export may call at the same time.
// An owner that reads or assigns fields while the simulator is in use must
// hold `mu` too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/audit/package.h"
#include "internal/remote/sdc.h"

namespace mizo::remote {

struct ReportedCommand {
  std::string CommandID{};
  bool Success{false};

  friend bool operator==(const ReportedCommand&, const ReportedCommand&) = default;
};

// Audit packages that FakeTaxCore keeps: more than one batch of the
// uploader (50).
inline constexpr std::size_t kReceivedAuditWindow = 64;

class FakeTaxCore : public RemoteClient {
 public:
  FakeTaxCore() = default;
  FakeTaxCore(const FakeTaxCore&) = delete;
  FakeTaxCore& operator=(const FakeTaxCore&) = delete;

  std::mutex mu;

  // When false every operation fails as an unreachable TaxCore.
  bool Online{true};
  // Statuses handed out one per answered audit submission, front first; 4
  // once empty.
  std::vector<std::int64_t> AuditStatuses{};
  // While positive, each audit submission fails as a transport failure and
  // lowers it by one.
  int FailNextAudit{0};
  std::vector<Command> QueuedCommands{};          // next NotifyOnline(true)
  std::vector<Command> InitializationCommands{};  // next GetInitializationCommands
  std::vector<Command> AuditCommands{};           // next answered audit submission
  std::vector<Command> ProofCommands{};           // next answered proof submission
  bool FailReport{false};                         // the next report fails, then cleared
  bool FailProof{false};                          // the next proof submission fails, then cleared

  // Counts of calls, failed ones included.
  int AuditSubmissions{0};
  int StatusCalls{0};
  int ProofSubmissions{0};
  // Records of successful calls.
  std::vector<ReportedCommand> ReportedCommands{};
  std::vector<std::string> ReceivedARPs{};
  // Successful audit submissions: how many, and the packages of the most
  // recent kReceivedAuditWindow of them, oldest first.
  std::int64_t ReceivedAuditCount{0};
  std::deque<audit::Package> ReceivedAudits{};

  base::Result<std::vector<Command>> GetInitializationCommands(const base::Context& ctx,
                                                               const taxcore::Identity& id) override;
  base::Result<std::vector<Command>> NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                  bool online) override;
  base::Result<void> ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                            const std::string& command_id, bool success) override;
  base::Result<AuditResponse> SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                 const audit::Package& pkg) override;
  base::Result<std::vector<Command>> SubmitAuditProof(const base::Context& ctx, const taxcore::Identity& id,
                                                      const std::string& audit_request_payload, std::uint64_t sum,
                                                      std::uint64_t limit) override;

 private:
  static base::Error offline();
};

// Online, with nothing queued: in development mode TaxCore then never sends
// commands and never answers a proof-of-audit request with a proof.
std::shared_ptr<FakeTaxCore> NewFakeTaxCore();

}  // namespace mizo::remote
