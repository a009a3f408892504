/*
 * Performs one supervised audit submission and prints each stage for the operator. The pending
 * packages are counted, the card is authenticated, one upload is drained through a recording
 * client, and the packages are counted again. The two counts and the recorded answer together give
 * the verdict line, so the first count must precede the drain and the recorder must be read after
 * it. Commands returned by the online notice and by the upload are joined into one list, shown in
 * full, and then filtered by type before any is run.
 */
#include "cmd/mizo/tools/taxcore_audit.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cmd/mizo/dispatch.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/taxcore_tool.h"
#include "internal/audit/store.h"
#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/remote/cardwork.h"

namespace mizo::cmd {

// Returns a copy made under the lock, so the caller can keep it while another submission replaces
// last_. Before the first submission the copy has attempted == false.
AuditSubmission RecordingClient::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

base::Result<std::vector<remote::Command>> RecordingClient::GetInitializationCommands(const base::Context& ctx,
                                                                                      const taxcore::Identity& id) {
  return inner_->GetInitializationCommands(ctx, id);
}

base::Result<std::vector<remote::Command>> RecordingClient::NotifyOnline(const base::Context& ctx,
                                                                         const taxcore::Identity& id, bool online) {
  return inner_->NotifyOnline(ctx, id, online);
}

base::Result<void> RecordingClient::ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                                           const std::string& command_id, bool success) {
  return inner_->ReportCommandProcessed(ctx, id, command_id, success);
}

base::Result<remote::AuditResponse> RecordingClient::SubmitAuditPackage(const base::Context& ctx,
                                                                        const taxcore::Identity& id,
                                                                        const audit::Package& pkg) {
  // The network call runs before the lock is taken, so a slow answer does not block Last(). With
  // concurrent submissions, the one that records last is the one remembered.
  auto r = inner_->SubmitAuditPackage(ctx, id, pkg);
  std::lock_guard lk(mu_);
  // Exactly one of response and Err carries the outcome; the other is left at its default. The
  // result is then returned unchanged, so the uploader behaves as it would without the recorder.
  last_ = AuditSubmission{.attempted = true, .response = r ? *r : remote::AuditResponse{},
                          .Err = r ? base::Error{} : r.error()};
  return r;
}

base::Result<std::vector<remote::Command>> RecordingClient::SubmitAuditProof(const base::Context& ctx,
                                                                             const taxcore::Identity& id,
                                                                             const std::string& arp,
                                                                             std::uint64_t sum, std::uint64_t limit) {
  return inner_->SubmitAuditProof(ctx, id, arp, sum, limit);
}

remote::Uploader auditUploader(const config::Config& cfg, std::shared_ptr<remote::RemoteClient> client) {
  // The store is built from the same data directory as the one used for listing, so the counts
  // before and after see what this uploader changes. The client is shared: the caller keeps its
  // own pointer and can still read the recorder after the drain.
  return remote::Uploader{.Store = audit::Store{.Layout = {cfg.DataDir}, .OnCorrupt = {}},
                          .Client = std::move(client),
                          .BatchSize = 1,
                          .Now = {},
                          .Log = {}};
}

bool auditSafeCommand(std::int64_t type) {
  // Type 258 has 2 as its low 8 bits and passes, while type 8 does not.
  return expectedInitCommands().contains(static_cast<std::uint8_t>(type));
}

std::string auditOutcomeLine(const AuditSubmission& s, int before, int after) {
  const std::string mismatch = "NOTE: store state does not match the expected transition — review before proceeding.\n";
  // With nothing submitted there is no answer to hold against the counts, so the operator is asked
  // to review.
  if (!s.attempted) return mismatch;
  if (s.Err) {
    // After a failed call the package must still be there, for example 1 before and 1 after. Any
    // other count goes to review instead of being reported as kept.
    if (after != before) return mismatch;
    return "submission failed — package kept pending: " + s.Err.Message() + "\n";
  }
  // Status 4 needs exactly one package fewer (3 before, 2 after) and status 1 needs an unchanged
  // count. Other statuses are reported from the status alone, without comparing counts.
  switch (s.response.Status) {
    case 4:
      return after == before - 1 ? "ACCEPTED and removed from pending (correct).\n" : mismatch;
    case 1:
      return after == before ? "Temporary status 1 — package kept pending (correct, not resubmitted).\n" : mismatch;
    default:
      return fmt::format("Permanent status {} — package quarantined (not deleted).\n", s.response.Status);
  }
}

std::string receivedCommandLine(const remote::Command& c) {
  return fmt::format("  command: id={} type={} {} uid={}\n", c.CommandID, c.Type, ToolCommandName(c.Type),
                     base::Quote(c.UID));
}

namespace {

// Walks the card's pending packages, printing one line each; the count of
// those handed out. The walk's error is not looked at: the count shows what
// was walked.
int listPending(const audit::Store& store, std::string_view uid, bool details) {
  // Raised once for each package handed to the callback, which always returns success and so never
  // ends the walk itself.
  int n = 0;
  (void)store.Pending(uid, [&](const audit::PendingPackage& p) -> base::Result<void> {
    if (details) {
      // Only the sizes of the key, IV and payload are printed, not their contents.
      fmt::print(stdout, "  package: {}  state={}  key={}B iv={}B payload={}B\n", p.Path, p.Metadata.State,
                 p.Package.Key.size(), p.Package.IV.size(), p.Package.Payload.size());
    } else {
      fmt::print(stdout, "  package: {}  state={}\n", p.Path, p.Metadata.State);
    }
    ++n;
    return {};
  });
  return n;
}

}  // namespace

void TaxCoreAudit(bool pin_stdin) {
  TaxCoreTool tool(AuditOpening);
  const base::Context& ctx = tool.Deadline();
  CardRuntime& rt = tool.Runtime();

  fmt::print(stdout, "\n=== §1 PENDING AUDIT PACKAGES (before) ===\n");
  const audit::Store store{.Layout = {tool.Config().DataDir}, .OnCorrupt = {}};
  const int before = listPending(store, rt.UID, true);
  fmt::print(stdout, "pending count: {}\n", before);
  // This return comes before Authenticate, so a run with nothing to submit uses no PIN attempt and
  // does not contact TaxCore.
  if (before == 0) {
    fmt::print(stdout, "no pending audit package — nothing to submit. STOP.\n");
    return;
  }

  fmt::print(stdout, "\n=== §2 TAXCORE AUTH ===\n");
  (void)tool.Authenticate(pin_stdin);  // without a PIN this opening stops
  // Serves two purposes: success shows that authentication worked, and the commands it returns are
  // held until they are joined with those from the upload.
  auto online = rt.TaxCoreAPI->NotifyOnline(ctx, tool.Identity(), true);
  if (!online) fatal("TaxCore auth/NotifyOnline failed: " + online.error().Message());
  fmt::print(stdout, "auth: OK (token acquired)  queued commands on status: {}\n", online->size());

  fmt::print(stdout, "\n=== §3 SUBMIT AUDIT (/api/v3/sdc/audit) ===\n");
  const auto recorder = std::make_shared<RecordingClient>(rt.TaxCoreAPI);
  const auto started = std::chrono::steady_clock::now();
  remote::DrainResult drained = auditUploader(tool.Config(), recorder).Drain(ctx, rt.UID, rt.SessionID);
  const base::Duration took = base::Since(started);
  // A submission that merely failed does not end up here. The uploader counts it as temporary, and
  // the run goes on to the second listing and the verdict.
  if (drained.Err) fatal("Drain error: " + drained.Err.Message());
  const AuditSubmission submission = recorder->Last();
  // After a failed submission this shows the status of a default response, not one from TaxCore;
  // the verdict line below carries the error.
  fmt::print(stdout, "AuditDataStatus: {}   (4=ACCEPT, 1=temporary/keep, other=quarantine)\n",
             submission.response.Status);
  fmt::print(stdout, "disposition: accepted={} temporary={} quarantined={}  duration={}\n", drained.Result.Accepted,
             drained.Result.Temporary, drained.Result.Quarantined, took.String());

  fmt::print(stdout, "\n=== §5 PENDING AUDIT PACKAGES (after) ===\n");
  const int after = listPending(store, rt.UID, false);
  fmt::print(stdout, "pending count: {} (before {})\n", after, before);
  fmt::print(stdout, "{}", auditOutcomeLine(submission, before, after));

  // Commands from the online notice come first, then those from the upload, and they are run in
  // that order. The contents of online are moved out here, so it must not be read afterwards.
  std::vector<remote::Command> received = std::move(*online);
  received.insert(received.end(), drained.Commands.begin(), drained.Commands.end());
  fmt::print(stdout, "\n=== §6 COMMANDS RECEIVED: {} ===\n", received.size());
  for (const remote::Command& c : received) {
    fmt::print(stdout, "{}", receivedCommandLine(c));
    // This loop only lists. The operator sees every received command, including those held back,
    // before the second loop changes any configuration.
    if (!auditSafeCommand(c.Type)) {
      fmt::print(stdout, "    -> state-changing/unexpected type — REPORT-ONLY, not executed here (§6/§10). STOP for "
                         "review.\n");
    }
  }

  // No verification-URL hook and no secure-element authentication: it is
  // given only commands that need no card.
  const remote::CommandEngine engine = remote::NewCardWork(tool.WorkSettings()).Commands;
  int executed = 0;
  for (const remote::Command& c : received) {
    if (!auditSafeCommand(c.Type)) continue;
    // A failed command is printed and skipped, and the rest still run. With one command of type 2
    // and one of type 8, two are listed and at most one is counted as executed.
    if (auto done = engine.Process(ctx, rt.UID, rt.SessionID, c); !done) {
      fmt::print(stdout, "  COMMAND_FAILED id={}: {}\n", c.CommandID, done.error().Message());
      continue;
    }
    fmt::print(stdout, "  COMMAND_EXECUTED+REPORTED id={} type={} {}\n", c.CommandID, c.Type, ToolCommandName(c.Type));
    ++executed;
  }
  fmt::print(stdout, "§7 executed+reported (safe config only): {}\n", executed);
  fmt::print(stdout,
             "\n=== DONE (supervised single audit submission). POA not initiated (audit not required on this SE "
             "usage). ===\n");
}

}  // namespace mizo::cmd
