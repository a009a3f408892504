// The two secure-element steps of a proof-of-audit cycle, recorded in the
// card's cycle file (cycle.h). The engine decides nothing about when a cycle
// is due, takes no card gate and does not authenticate the secure element:
// those are the caller's (the orchestrator and the local audit export hold
// the gate around Start and End).
//
// START AUDIT and END AUDIT change the card's state. When their outcome is
// unknown (a transport failure after the command may have reached the card)
// the cycle is saved AMBIGUOUS and neither is sent for that card again. If
// even that save fails, the file still reads as before and would allow a
// second START AUDIT; the engine then sets the card in an in-process latch
// that refuses both commands until the process restarts, and logs an error.
//
// Engine is a value record; copies share the latch. Its operations may run
// from several threads; Start and End are serialised by the caller's gate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/card/session.h"
#include "internal/proofofaudit/cycle.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"

namespace mizo::proofofaudit {

// The cards whose audit step of unknown outcome could not be recorded.
// Thread-safe.
class AmbiguityLatch {
 public:
  void Set(std::string_view uid);
  bool Held(std::string_view uid) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> uids_;  // guarded by mu_
};

// The latch of the process, shared by every engine that names no other.
AmbiguityLatch& ProcessLatch();

struct Engine {
  proofofaudit::Store Store{};
  secureelement::Service SE{};
  // Null: the process's latch. Tests give their own.
  std::shared_ptr<AmbiguityLatch> Latches{};
  // Null: the process's default logger.
  std::shared_ptr<base::Logger> Log{};

  // START AUDIT on the session's card (no session: "POA: no card session").
  // Refused as "POA cycle %s already active" from ARP_PENDING, AWAITING_PROOF
  // and AMBIGUOUS, with nothing sent. Success: a new ARP_PENDING cycle that
  // replaces the old one, saved. Ambiguous outcome: AMBIGUOUS saved and the
  // ambiguity error. A refusal by the card: the loaded cycle and the error.
  CycleResult Start(const base::Context& ctx, card::Session* session,
                    const secureelement::CapabilityProfile& profile) const;
  // ARP_PENDING → AWAITING_PROOF; other states "POA cannot submit ARP from %s".
  CycleResult MarkARPSubmitted(std::string_view uid) const;
  // END AUDIT with TaxCore's proof: only from AWAITING_PROOF ("POA cannot end
  // from %s") and in the card session that started the audit ("POA card
  // session changed"). Success: CLOSED; ambiguous outcome: AMBIGUOUS; a
  // refusal by the card leaves the cycle as it was.
  CycleResult End(const base::Context& ctx, card::Session* session, std::span<const std::uint8_t> proof,
                  const secureelement::CapabilityProfile& profile) const;

  // Whether START AUDIT and END AUDIT are refused for the card until restart.
  bool Latched(std::string_view uid) const;
  // Refuses them from now on, logged as an error: for a caller whose step
  // around START AUDIT or END AUDIT failed in a way that leaves the card's
  // state unknown and unrecorded.
  void Latch(std::string_view uid, std::string_view command, const base::Error& why) const;

 private:
  AmbiguityLatch& latch() const;
  // Records an ambiguous step; latches the card when the record fails.
  void saveAmbiguous(const Cycle& cycle, std::string_view command) const;
};

}  // namespace mizo::proofofaudit
