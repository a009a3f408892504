// `taxcore audit`: under an operator's eye, on a sandbox card, submits
// exactly one pending audit package through the service's own uploader,
// shows TaxCore's status for it and how the package store changed, then
// executes and reports only the safe configuration commands that came back
// (types 0, 1, 2 and 7). Every other command is listed for review and left
// queued.
//
// Its own card session, card gate and card runtime (taxcore_tool.h); no
// instance lock: it shares the audit store, journal and configuration files
// with a running service through their atomic writes only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/config/config.h"
#include "internal/remote/sdc.h"
#include "internal/remote/uploader.h"

namespace mizo::cmd {

// The last audit submission as the run saw it.
struct AuditSubmission {
  bool attempted = false;          // SubmitAuditPackage was called
  remote::AuditResponse response;  // TaxCore's answer; empty when Err is set
  base::Error Err;                 // the call's error: TaxCore gave no usable answer
};

// A RemoteClient that forwards to the card's SDC client and remembers the
// last audit submission (answer or error), so the run can show TaxCore's own
// status beside the uploader's counts. The other operations pass through.
// Safe for concurrent calls, as every RemoteClient.
class RecordingClient final : public remote::RemoteClient {
 public:
  explicit RecordingClient(std::shared_ptr<remote::RemoteClient> inner) : inner_(std::move(inner)) {}

  AuditSubmission Last() const;

  base::Result<std::vector<remote::Command>> GetInitializationCommands(const base::Context& ctx,
                                                                       const taxcore::Identity& id) override;
  base::Result<std::vector<remote::Command>> NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                          bool online) override;
  base::Result<void> ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                            const std::string& command_id, bool success) override;
  base::Result<remote::AuditResponse> SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                         const audit::Package& pkg) override;
  base::Result<std::vector<remote::Command>> SubmitAuditProof(const base::Context& ctx,
                                                              const taxcore::Identity& id,
                                                              const std::string& audit_request_payload,
                                                              std::uint64_t sum, std::uint64_t limit) override;

 private:
  const std::shared_ptr<remote::RemoteClient> inner_;
  mutable std::mutex mu_;
  AuditSubmission last_;  // guarded by mu_
};

// The run's uploader: the audit store on the data directory (no corruption
// callback), client, one package per Drain.
remote::Uploader auditUploader(const config::Config& cfg, std::shared_ptr<remote::RemoteClient> client);

// Whether the run executes a command of this type: the journal keeps the
// low 8 bits, and of those only 0, 1, 2 and 7 change nothing but stored
// configuration.
bool auditSafeCommand(std::int64_t type);

// The verdict line on the store's transition, line feed included. A
// submission that failed before TaxCore answered leaves the package pending
// (the uploader counts it as a temporary failure), so it gets its own line
// rather than the one for a rejection.
std::string auditOutcomeLine(const AuditSubmission& s, int before, int after);

// "  command: id=ID type=T NAME uid="UID"" and a line feed: a command as the
// audit and proof-of-audit tools list what TaxCore sent.
std::string receivedCommandLine(const remote::Command& c);

// The command. Returns after its last line, or after the nothing-to-submit
// line when no package is pending; every other stop is fatal, "no PIN
// entered" included.
void TaxCoreAudit(bool pin_stdin);

}  // namespace mizo::cmd
