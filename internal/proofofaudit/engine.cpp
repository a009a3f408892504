/*
 * Runs the card side of an audit cycle: it sends START AUDIT and END AUDIT and writes what came of
 * each to the stored cycle. Start and End follow the same order, namely session, snapshot, stored
 * cycle, latch, state, and only then the command, so a refusal on the way sends nothing.
 * MarkARPSubmitted sits between them and changes just the stored state. An ambiguous outcome goes
 * to saveAmbiguous, which turns to the latch if the save fails; the next Start or End asks that
 * latch before it looks at the state.
 */
#include "internal/proofofaudit/engine.h"

#include <utility>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/secureelement/status.h"

namespace mizo::proofofaudit {

namespace {

// Built on first use and never freed, so the reference stays valid while other statics are
// destroyed at exit.
const base::Error& NoSession() {
  static const base::Error* e = new base::Error(base::New("POA: no card session"));
  return *e;
}

base::Error LatchedError(std::string_view uid) {
  return base::Errorf(
      "POA: card {} had an audit step of unknown outcome that could not be recorded; START AUDIT and END AUDIT "
      "are refused until the service restarts",
      base::Quote(uid));
}

bool IsAmbiguous(const base::Error& err) { return base::As<secureelement::AmbiguousCommandError>(err) != nullptr; }

}  // namespace

void AmbiguityLatch::Set(std::string_view uid) {
  std::lock_guard lock(mu_);
  uids_.emplace(uid);
}

bool AmbiguityLatch::Held(std::string_view uid) const {
  std::lock_guard lock(mu_);
  return uids_.find(uid) != uids_.end();
}

AmbiguityLatch& ProcessLatch() {
  static AmbiguityLatch* latch = new AmbiguityLatch;  // never destroyed: late threads may ask
  return *latch;
}

AmbiguityLatch& Engine::latch() const { return Latches ? *Latches : ProcessLatch(); }

bool Engine::Latched(std::string_view uid) const { return latch().Held(uid); }

void Engine::Latch(std::string_view uid, std::string_view command, const base::Error& why) const {
  latch().Set(uid);
  base::OrDefault(Log)->Error("POA_AMBIGUOUS_NOT_RECORDED", {{"uid", uid}, {"command", command}, {"err", why}});
}

void Engine::saveAmbiguous(const Cycle& cycle, std::string_view command) const {
  if (auto saved = Store.Save(cycle); !saved) Latch(cycle.UID, command, saved.error());
}

CycleResult Engine::Start(const base::Context& ctx, card::Session* session,
                          const secureelement::CapabilityProfile& profile) const {
  if (session == nullptr) return {{}, NoSession()};
  const card::SessionSnapshot snap = session->Snapshot();
  CycleResult loaded = Store.Load(snap.UID);
  if (loaded.Err) return loaded;
  // Asked before the state, because after a failed save the file may still say IDLE or CLOSED and
  // would let START AUDIT through.
  if (Latched(snap.UID)) return {std::move(loaded.cycle), LatchedError(snap.UID)};
  const State& state = loaded.cycle.State;
  if (state == StateARPPending || state == StateAwaitingProof || state == StateAmbiguous) {
    // The message is formatted before the move: state refers into loaded.cycle and must be read
    // while that still holds its text.
    base::Error active = base::Errorf("POA cycle {} already active", state);
    return {std::move(loaded.cycle), std::move(active)};
  }

  auto arp = SE.StartAudit(ctx, *session, profile.CRCEnabled, profile);
  if (!arp) {
    if (!IsAmbiguous(arp.error())) return {std::move(loaded.cycle), arp.error()};
    // Built afresh, so StartedAt and ARP stay unset and nothing of the earlier cycle remains in
    // the record.
    Cycle ambiguous{.UID = snap.UID, .SessionID = snap.ID, .State = std::string(StateAmbiguous)};
    saveAmbiguous(ambiguous, "START AUDIT");
    return {std::move(ambiguous), arp.error()};
  }
  Cycle started{.UID = snap.UID,
                .SessionID = snap.ID,
                .State = std::string(StateARPPending),
                .StartedAt = Store.now(),
                .ARP = base::Base64Encode(std::span<const std::uint8_t>(*arp))};
  auto saved = Store.Save(started);
  return {std::move(started), saved ? base::Error{} : saved.error()};
}

CycleResult Engine::MarkARPSubmitted(std::string_view uid) const {
  // The state is tested inside the callback, on the cycle the store hands over; a repeated call
  // meets AWAITING_PROOF and fails.
  return Store.update(uid, [](Cycle& c) -> base::Result<void> {
    if (c.State != StateARPPending) return base::Fail(base::Errorf("POA cannot submit ARP from {}", c.State));
    c.State = std::string(StateAwaitingProof);
    return base::Ok();
  });
}

CycleResult Engine::End(const base::Context& ctx, card::Session* session, std::span<const std::uint8_t> proof,
                        const secureelement::CapabilityProfile& profile) const {
  if (session == nullptr) return {{}, NoSession()};
  const card::SessionSnapshot snap = session->Snapshot();
  CycleResult loaded = Store.Load(snap.UID);
  if (loaded.Err) return loaded;
  Cycle cycle = std::move(loaded.cycle);
  if (Latched(snap.UID)) return {std::move(cycle), LatchedError(snap.UID)};
  if (cycle.State != StateAwaitingProof) {
    base::Error wrong = base::Errorf("POA cannot end from {}", cycle.State);
    return {std::move(cycle), std::move(wrong)};
  }
  // A cycle started in session 1 cannot end in session 2, even with the same card.
  if (cycle.SessionID != snap.ID) return {std::move(cycle), base::New("POA card session changed")};

  auto ended = SE.EndAudit(ctx, *session, proof, profile.CRCEnabled, profile);
  if (!ended) {
    if (!IsAmbiguous(ended.error())) return {std::move(cycle), ended.error()};
    // Only the state changes; the session, the ARP and the start time stay in the record.
    cycle.State = std::string(StateAmbiguous);
    saveAmbiguous(cycle, "END AUDIT");
    return {std::move(cycle), ended.error()};
  }
  cycle.State = std::string(StateClosed);
  cycle.EndedAt = Store.now();
  auto saved = Store.Save(cycle);
  return {std::move(cycle), saved ? base::Error{} : saved.error()};
}

}  // namespace mizo::proofofaudit
