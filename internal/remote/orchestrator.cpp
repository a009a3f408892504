/*
 * Carries a proof-of-audit cycle between the stored cycle file, the card and TaxCore. The stored
 * state selects the action: a pending ARP is submitted without the card, one awaiting its proof
 * may be submitted again, and a new start also depends on the latch, the amounts and the spacing.
 * Card commands run through doCard, which holds the gate and turns exceptions into errors; START
 * AUDIT and END AUDIT also pass through guarded. The ARP goes from Engine.Start through submitARP
 * to TaxCore, and the proof comes back through ApplyPOA.
 */
#include "internal/remote/orchestrator.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace mizo::remote {

namespace poa = proofofaudit;

namespace {

constexpr double DefaultThreshold = 0.75;
// From this usage on, BeginIfRequired takes the NearLimit spacing instead of MinInterval.
constexpr double NearLimitUsage = 0.9;
constexpr base::Duration DefaultMinInterval = std::chrono::minutes(30);
constexpr base::Duration DefaultNearLimit = std::chrono::minutes(10);

base::Error NoSession() { return base::New("POA: no card session"); }

}  // namespace

// Runs an audit step of the engine. Should it throw, the command may have
// reached the card without the cycle file saying so: the card is latched
// before the fault goes on to doCard.
poa::CycleResult POAOrchestrator::guarded(std::string_view uid, std::string_view command,
                                          const std::function<poa::CycleResult()>& step) const {
  try {
    return step();
  } catch (...) {
    Engine.Latch(uid, command, base::Errorf("{} failed: {}", command, base::ExceptionText(std::current_exception())));
    throw;
  }
}

base::Time POAOrchestrator::now() const { return (Now ? Now() : base::NowUTC()).UTC(); }

std::shared_ptr<base::Logger> POAOrchestrator::log() const { return base::OrDefault(Log); }

base::Result<void> POAOrchestrator::doCard(const base::Context& ctx, std::string_view label,
                                           const std::function<base::Result<void>()>& step) const {
  // The try sits inside the callback, so an exception from the step does not unwind through
  // card::DoAtomic.
  return card::DoAtomic(Gate.get(), ctx, label, [&]() -> base::Result<void> {
    // A hook that throws must not take the caller's thread with it.
    try {
      return step();
    } catch (...) {
      auto fault = std::current_exception();
      base::LogPanic("POA card step failed", fault, {{"step", label}}, log().get());
      return base::Fail(base::Errorf("POA: {}: {}", label, base::ExceptionText(fault)));
    }
  });
}

base::Result<AmountUsage> POAOrchestrator::Status(const base::Context& ctx, card::Session* session,
                                                  const secureelement::CapabilityProfile& profile) const {
  if (session == nullptr) return base::Fail(NoSession());
  secureelement::AmountStatusResult amounts;
  MIZO_TRY_VOID(doCard(ctx, "AMOUNT STATUS", [&]() -> base::Result<void> {
    // Runs in the same gate hold as the command, so no other holder of the gate can come between
    // authentication and AMOUNT STATUS.
    if (EnsureSEAuth) MIZO_TRY_VOID(EnsureSEAuth(ctx, *session, profile));
    amounts = MIZO_TRY(SE.AmountStatus(ctx, *session));
    return base::Ok();
  }));
  AmountUsage u{.Sum = amounts.Amount, .Limit = amounts.Limit};
  // A zero Limit leaves Usage at 0 and Required false, without a division by zero. 750 of 1000
  // gives 0.75, which already meets the default threshold.
  if (u.Limit > 0) u.Usage = static_cast<double>(u.Sum) / static_cast<double>(u.Limit);
  u.Required = u.Limit > 0 && u.Usage >= (Threshold > 0 ? Threshold : DefaultThreshold);
  return u;
}

POAOutcome POAOrchestrator::submitARP(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                      const std::string& arp, std::uint64_t sum, std::uint64_t limit) const {
  if (arp.empty()) return {.Err = base::New("POA: no ARP to submit")};
  if (!Client) return {.Err = base::New("POA: no TaxCore client")};
  auto commands = Client->SubmitAuditProof(ctx, taxcore::Identity{std::string(uid), session_id}, arp, sum, limit);
  // Returning before the marking keeps the cycle ARP_PENDING, so a later ResumePending finds the
  // ARP again.
  if (!commands) return {.Err = commands.error()};
  log()->Info("ARP_SUBMITTED", {{"uid", uid}});
  // TaxCore has the ARP: its commands go back to the caller whatever the
  // marking gives; a cycle left ARP_PENDING is simply submitted again.
  poa::CycleResult marked = Engine.MarkARPSubmitted(uid);
  return {.Commands = std::move(*commands), .Err = marked.Err};
}

POAOutcome POAOrchestrator::ResumePending(const base::Context& ctx, std::string_view uid,
                                          std::uint64_t session_id) const {
  poa::CycleResult loaded = Engine.Store.Load(uid);
  if (loaded.Err) return {.Err = loaded.Err};
  if (loaded.cycle.State != poa::StateARPPending) return {};
  POAOutcome out = submitARP(ctx, uid, session_id, loaded.cycle.ARP, loaded.cycle.Sum, loaded.cycle.Limit);
  // Set whatever submitARP returned, so the caller can tell a failed attempt from a cycle with
  // nothing pending.
  out.Attempted = true;
  return out;
}

POAOutcome POAOrchestrator::BeginIfRequired(const base::Context& ctx, card::Session* session, std::string_view uid,
                                            std::uint64_t session_id, bool manual,
                                            const secureelement::CapabilityProfile& profile) const {
  poa::CycleResult loaded = Engine.Store.Load(uid);
  if (loaded.Err) return {.Err = loaded.Err};
  const poa::Cycle& cycle = loaded.cycle;
  // Neither state may lead to another START AUDIT. AWAITING_PROOF is moved on by ResubmitAwaiting
  // and ApplyPOA instead.
  if (cycle.State == poa::StateAmbiguous || cycle.State == poa::StateAwaitingProof) return {};
  if (cycle.State == poa::StateARPPending) return submitARP(ctx, uid, session_id, cycle.ARP, cycle.Sum, cycle.Limit);
  // A latched card counts as AMBIGUOUS: its file could not say so.
  if (Engine.Latched(uid)) return {};

  // Also rejects a null session, so `*session` is valid below. The earlier returns need no card,
  // and a pending ARP is submitted even without a session.
  auto usage = Status(ctx, session, profile);
  if (!usage) return {.Err = usage.error()};
  if (!usage->Required && !manual) return {};

  base::Duration spacing = MinInterval > base::Duration() ? MinInterval : DefaultMinInterval;
  if (usage->Usage >= NearLimitUsage) spacing = NearLimit > base::Duration() ? NearLimit : DefaultNearLimit;
  // With the default spacings, a start 12 minutes ago holds back usage 0.80 (30 minutes) but not
  // 0.95 (10 minutes). `manual` lifts the threshold above, not this spacing. A zero StartedAt
  // means no earlier start to wait for.
  if (!cycle.StartedAt.IsZero() && now().Sub(cycle.StartedAt) < spacing) return {};

  poa::CycleResult started;
  // A second gate hold, separate from the one in Status: another holder may have used the card in
  // between, so authentication is repeated.
  auto ran = doCard(ctx, "START AUDIT", [&]() -> base::Result<void> {
    if (EnsureSEAuth) MIZO_TRY_VOID(EnsureSEAuth(ctx, *session, profile));
    started = guarded(uid, "START AUDIT", [&] { return Engine.Start(ctx, session, profile); });
    if (started.Err) return base::Fail(started.Err);
    return base::Ok();
  });
  if (!ran) return {.Err = ran.error()};

  // Best effort: the submission below uses the values just read in any case.
  // Only this cycle gets them, should another task have moved on meanwhile.
  (void)Engine.Store.update(uid, [&](poa::Cycle& c) -> base::Result<void> {
    // StartedAt and ARP together identify the cycle; ResubmitAwaiting compares the same pair.
    if (!c.StartedAt.Equal(started.cycle.StartedAt) || c.ARP != started.cycle.ARP) {
      return base::Fail(base::New("cycle changed"));
    }
    c.Sum = usage->Sum;
    c.Limit = usage->Limit;
    return base::Ok();
  });
  log()->Info("AUDIT_CYCLE_STARTED", {{"uid", uid}});
  log()->Info("ARP_PERSISTED", {{"uid", uid}});
  POAOutcome out = submitARP(ctx, uid, session_id, started.cycle.ARP, usage->Sum, usage->Limit);
  // True even when the submission failed: the card has started its audit, and the persisted ARP is
  // left for ResumePending.
  out.Started = true;
  return out;
}

POAOutcome POAOrchestrator::ResubmitAwaiting(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                             base::Duration age) const {
  poa::CycleResult loaded = Engine.Store.Load(uid);
  if (loaded.Err) return {.Err = loaded.Err};
  const poa::Cycle& cycle = loaded.cycle;
  if (cycle.State != poa::StateAwaitingProof || cycle.ARP.empty()) return {};
  // The age counts from the later of start and last submission. Started at 12:00, resubmitted at
  // 12:05 and with an age of 5 minutes, the ARP is due again at 12:10.
  const base::Time ref = cycle.LastSubmitAt.After(cycle.StartedAt) ? cycle.LastSubmitAt : cycle.StartedAt;
  if (ref.IsZero() || now().Sub(ref) < age) return {};
  if (!Client) return {.Err = base::New("POA: no TaxCore client")};

  auto commands =
      Client->SubmitAuditProof(ctx, taxcore::Identity{std::string(uid), session_id}, cycle.ARP, cycle.Sum, cycle.Limit);
  // LastSubmitAt does not move on a failure, so the next call may try again at once.
  if (!commands) return {.Err = commands.error()};
  log()->Info("ARP_RESUBMITTED", {{"uid", uid}});
  // The proof may have been applied meanwhile (local audit): then the cycle
  // is no longer this one and stays as it is.
  const base::Time submitted = now();
  poa::CycleResult saved = Engine.Store.update(uid, [&](poa::Cycle& c) -> base::Result<void> {
    if (c.State == poa::StateAwaitingProof && c.StartedAt.Equal(cycle.StartedAt) && c.ARP == cycle.ARP) {
      c.LastSubmitAt = submitted;
    }
    return base::Ok();
  });
  return {.Commands = std::move(*commands), .Attempted = true, .Err = saved.Err};
}

base::Result<void> POAOrchestrator::ApplyPOA(const base::Context& ctx, card::Session* session, std::string_view uid,
                                             std::string_view proof,
                                             const secureelement::CapabilityProfile& profile) const {
  if (session == nullptr) return base::Fail(NoSession());
  // Compared with the inserted card before the cycle file or the card is used, so a proof meant
  // for another card changes nothing.
  const std::string card_uid = session->Snapshot().UID;
  if (card_uid != uid) {
    return base::Fail(base::Errorf("POA command owner {} does not match inserted card {}", base::Quote(uid),
                                   base::Quote(card_uid)));
  }
  log()->Info("POA_RECEIVED", {{"uid", uid}});
  // Comes before decoding, so a repeated proof is acknowledged without looking at its payload. A
  // load error does not stop the call here; the proof then goes on to END AUDIT.
  if (poa::CycleResult loaded = Engine.Store.Load(uid); !loaded.Err && loaded.cycle.State == poa::StateClosed) {
    log()->Info("POA_ALREADY_CLOSED", {{"uid", uid}});
    return base::Ok();
  }
  auto bytes = base::Base64Decode(proof);
  if (!bytes) return base::Fail(base::Wrapf("POA payload is not valid base64: {}", bytes.error()));
  // A view into `bytes`, which must outlive the doCard call that reads it.
  const std::span<const std::uint8_t> proof_bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  MIZO_TRY_VOID(doCard(ctx, "END AUDIT", [&]() -> base::Result<void> {
    if (EnsureSEAuth) MIZO_TRY_VOID(EnsureSEAuth(ctx, *session, profile));
    poa::CycleResult ended =
        guarded(uid, "END AUDIT", [&] { return Engine.End(ctx, session, proof_bytes, profile); });
    if (ended.Err) return base::Fail(ended.Err);
    return base::Ok();
  }));
  log()->Info("END_AUDIT_SUCCESS", {{"uid", uid}});
  return base::Ok();
}

}  // namespace mizo::remote
