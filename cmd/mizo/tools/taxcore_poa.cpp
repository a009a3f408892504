/*
 * Moves one proof-of-audit cycle on from its stored state, to closed if the proof is at hand.
 * TaxCorePOA reads the amount status, goes online and then branches on that state: it resubmits a
 * pending ARP, goes straight to fetching when the ARP is already submitted, or starts an audit.
 * Commands from all these answers gather in one list, from which chooseProof picks the proof that
 * ends the audit. The state is reloaded from the store after the branch and again after the end,
 * so what is printed is what was saved.
 */
#include "cmd/mizo/tools/taxcore_poa.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/taxcore_audit.h"
#include "cmd/mizo/tools/taxcore_tool.h"
#include "internal/base/duration.h"
#include "internal/proofofaudit/cycle.h"
#include "internal/secureelement/service.h"

namespace mizo::cmd {

namespace {

constexpr std::uint8_t kForwardProofOfAudit = 5;

}  // namespace

// The returned function owns its copy of the PIN. The applet is selected first because a PIN is
// checked by the selected applet; if selecting fails, the function returns before the PIN is sent
// and no attempt is used up.
remote::EnsureSEAuthFunc poaSEAuth(std::string pin) {
  return [pin = std::move(pin)](const base::Context& ctx, card::Session& session,
                                const secureelement::CapabilityProfile& profile) -> base::Result<void> {
    const secureelement::Service se;
    MIZO_TRY_VOID(se.SelectSecureElement(ctx, session));
    return se.VerifyPIN(ctx, session, pin, profile);
  };
}

remote::CardWorkSettings poaWorkSettings(remote::CardWorkSettings settings, remote::EnsureSEAuthFunc auth) {
  // Far below the usual three quarters, so that a small signed amount is enough: 1 of a limit of
  // 1000000 is a usage of 0.000001, already above this value.
  settings.POAThreshold = 1e-9;
  settings.EnsureSEAuth = std::move(auth);
  return settings;
}

std::string amountLine(const remote::AmountUsage& u) {
  // In 128 bits, so that no limit the card can report wraps the product.
  __extension__ using U128 = unsigned __int128;
  // Whole numbers avoid rounding at the boundary. With a limit of 1000000, a sum of 750000 gives
  // 3000000 on both sides and counts as required, while 749999 gives 2999996 and does not. This is
  // for display and does not use the threshold set in poaWorkSettings.
  const bool three_quarters = U128{4} * u.Sum >= U128{3} * u.Limit;
  return fmt::format("sum={} limit={} usage={:.6f}% auditRequired(0.75)={}\n", u.Sum, u.Limit, u.Usage * 100,
                     three_quarters);
}

ProofChoice chooseProof(const std::vector<remote::Command>& available, std::string_view uid) {
  ProofChoice out;
  std::set<std::string, std::less<>> listed;
  for (const remote::Command& c : available) {
    // The same command can arrive in more than one answer; its first occurrence counts and the
    // others are neither listed nor considered.
    if (!listed.insert(c.CommandID).second) continue;
    out.lines += receivedCommandLine(c);
    // Compared in 8 bits, so a type of 261 counts as 5.
    if (static_cast<std::uint8_t>(c.Type) != kForwardProofOfAudit) continue;
    // A command without a UID is accepted. On a mismatch its line is already in the output, so the
    // caller can print it before stopping.
    if (!c.UID.empty() && c.UID != uid) {
      out.Err = base::New("POA command owner mismatch — STOP");
      return out;
    }
    // The loop goes on, so the remaining commands still get their lines, and of two proofs with
    // different ids the later one wins.
    out.proof = c;
  }
  return out;
}

void TaxCorePOA(bool pin_stdin, bool dry_run) {
  TaxCoreTool tool(POAOpening);
  (void)tool.Authenticate(pin_stdin);  // without a PIN this opening stops
  const base::Context& ctx = tool.Deadline();
  const CardRuntime& rt = tool.Runtime();
  const taxcore::Identity id = tool.Identity();
  card::Session* const session = tool.Session().get();
  const secureelement::CapabilityProfile& profile = tool.Profile();
  const remote::CardWork work = remote::NewCardWork(poaWorkSettings(tool.WorkSettings(), poaSEAuth(tool.PIN())));
  const remote::POAOrchestrator& poa = work.POA;
  const proofofaudit::Store& cycles = poa.Engine.Store;

  fmt::print(stdout, "\n=== §6 AMOUNT STATUS ===\n");
  auto amount = poa.Status(ctx, session, profile);
  if (!amount) fatal("Amount Status failed: " + amount.error().Message());
  fmt::print(stdout, "{}", amountLine(*amount));

  fmt::print(stdout, "\n=== §3 TAXCORE TOKEN (acquire once, then reuse) ===\n");
  auto online = rt.TaxCoreAPI->NotifyOnline(ctx, id, true);
  if (!online) fatal("TaxCore auth/NotifyOnline failed: " + online.error().Message());
  fmt::print(stdout, "token acquired; queued commands on status: {}\n", online->size());

  // Leaves before the cycle store is read; the amount status and the online notice have already
  // been exchanged.
  if (dry_run) {
    fmt::print(stdout, "\n=== DRY RUN: state read only; no Start/End Audit performed. STOP. ===\n");
    return;
  }

  std::vector<remote::Command> available = std::move(*online);
  proofofaudit::CycleResult loaded = cycles.Load(rt.UID);
  const auto started = std::chrono::steady_clock::now();
  const proofofaudit::State state = loaded.cycle.State;
  // Must come before the branches below, since the last of them would start a new audit for this
  // state.
  if (state == proofofaudit::StateAmbiguous) fatal("POA cycle is AMBIGUOUS — STOP (manual review)");
  if (state == proofofaudit::StateARPPending) {
    fmt::print(stdout, "\n=== §8 RESUME: resubmit persisted ARP (no new Start Audit) ===\n");
    // Only over a file that read whole: a partly decoded one is the
    // operator's to replace, and ResumePending reports its error.
    if (!loaded.Err) {
      // The amounts just read from the card go into the stored cycle first, because ResumePending
      // is handed only the uid and session.
      loaded.cycle.Sum = amount->Sum;
      loaded.cycle.Limit = amount->Limit;
      (void)cycles.Save(loaded.cycle);
    }
    remote::POAOutcome resumed = poa.ResumePending(ctx, rt.UID, rt.SessionID);
    if (resumed.Err) fatal("ARP resubmit failed (not retried): " + resumed.Err.Message());
    available.insert(available.end(), resumed.Commands.begin(), resumed.Commands.end());
  } else if (state == proofofaudit::StateAwaitingProof) {
    fmt::print(stdout, "\n=== §8 RESUME: ARP already submitted; fetching Proof of Audit ===\n");
  } else {
    fmt::print(stdout, "\n=== §8 START AUDIT (exactly once) + submit ARP ===\n");
    remote::POAOutcome begun = poa.BeginIfRequired(ctx, session, rt.UID, rt.SessionID, false, profile);
    if (begun.Err) fatal("Start/ARP/submit failed (not retried): " + begun.Err.Message());
    // No error does not yet mean that an audit was started; without this stop the run would go on
    // to look for a proof of an audit that never began.
    if (!begun.Started) fatal("Start Audit did not run (auditRequired false?) — STOP");
    available.insert(available.end(), begun.Commands.begin(), begun.Commands.end());
  }

  const proofofaudit::Cycle now = cycles.Load(rt.UID).cycle;
  fmt::print(stdout, "cycle state={}  ARP persisted={}  ({})\n", now.State, !now.ARP.empty(),
             base::Since(started).String());

  // Fetched after the ARP went out, since TaxCore may queue the proof only in response to it.
  auto fetched = rt.TaxCoreAPI->GetInitializationCommands(ctx, id);
  if (!fetched) fatal("fetch commands failed: " + fetched.error().Message());
  available.insert(available.end(), fetched->begin(), fetched->end());

  fmt::print(stdout, "\n=== §13 COMMANDS AVAILABLE: {} ===\n", available.size());
  const ProofChoice choice = chooseProof(available, rt.UID);
  fmt::print(stdout, "{}", choice.lines);
  if (choice.Err) fatal(choice.Err.Message());
  // A normal end, not a failure: a later run that finds the cycle awaiting its proof skips both
  // start and resubmission and fetches again.
  if (!choice.proof) {
    fmt::print(stdout, "\nARP accepted; Forward Proof of Audit not yet queued by TaxCore.\n");
    fmt::print(stdout, "Cycle is AWAITING_PROOF (durable). Re-run `mizo taxcore poa` to fetch and End. STOP.\n");
    return;
  }

  fmt::print(stdout, "\n=== §15 END AUDIT (exactly once) + report result ===\n");
  // Given only the proof: the engine's other stores stay untouched.
  if (auto done = work.Commands.Process(ctx, rt.UID, rt.SessionID, *choice.proof); !done) {
    fatal("End Audit / command processing failed (not retried): " + done.error().Message());
  }
  fmt::print(stdout, "  processed+reported Forward Proof of Audit id={}\n", choice.proof->CommandID);

  const proofofaudit::Cycle final_cycle = cycles.Load(rt.UID).cycle;
  fmt::print(stdout, "\n=== §18 FINAL CYCLE STATE: {} ===\n", final_cycle.State);
  // Success from Process is not enough; the stored state must say closed as well.
  if (final_cycle.State != proofofaudit::StateClosed) fatal("cycle did not reach CLOSED — STOP and inspect");

  // For information only: if this read fails the line is left out, as the cycle is already closed.
  if (auto after = poa.Status(ctx, session, profile)) {
    fmt::print(stdout, "final Amount Status: sum={} limit={} usage={:.6f}%\n", after->Sum, after->Limit,
               after->Usage * 100);
  }
  fmt::print(stdout, "\n=== POA CYCLE CLOSED. Start=1 End=1. DONE. ===\n");
}

}  // namespace mizo::cmd
