// The proof-of-audit cycle of each card, kept in one file.
//
// A cycle lifts the secure element's signing limit: START AUDIT gives an
// audit request payload (ARP), TaxCore answers it with a proof, END AUDIT
// applies the proof. The file records how far the card got:
//   IDLE            no file
//   ARP_PENDING     audit started; TaxCore has not accepted the ARP yet
//   AWAITING_PROOF  ARP accepted; proof not yet applied
//   CLOSED          proof applied
//   AMBIGUOUS       START AUDIT or END AUDIT may or may not have taken
//                   effect; left to the operator, never sent again
//
// File: <data>/state/<uid>/audit-cycle.json, one compact JSON object
//   {"uid","sessionId","state","startedAt","lastSubmitAt"[,"arp"][,"sum"][,"limit"],"endedAt"}
// written whole through storage::WriteAtomic (0600); the three times always
// present (the zero time when never set), "arp", "sum" and "limit" left out
// while empty or zero. Reading matches keys in any letter case and ignores
// unknown keys. A file that does not decode is left for the operator: every
// operation on that card returns the decode error.
//
// Store is a value record without memory state. Its writes hold the card's
// writer lock (storage/cardlock.h); update makes a read-change-write one step
// for the card, so a change made from another task in between is not lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/storage/atomic.h"
#include "internal/storage/layout.h"

namespace mizo::proofofaudit {

using State = std::string;
inline constexpr std::string_view StateIdle = "IDLE";
inline constexpr std::string_view StateARPPending = "ARP_PENDING";
inline constexpr std::string_view StateAwaitingProof = "AWAITING_PROOF";
inline constexpr std::string_view StateClosed = "CLOSED";
inline constexpr std::string_view StateAmbiguous = "AMBIGUOUS";

struct Cycle {
  std::string UID{};             // "uid"
  std::uint64_t SessionID{0};    // "sessionId": card session in which the audit started
  proofofaudit::State State{};   // "state"
  base::Time StartedAt{};        // "startedAt": START AUDIT succeeded
  base::Time LastSubmitAt{};     // "lastSubmitAt": ARP last resubmitted
  std::string ARP{};             // "arp": START AUDIT's answer, standard base64 (348 characters)
  std::uint64_t Sum{0};          // "sum": signed amount read just before the start
  std::uint64_t Limit{0};        // "limit": the limit read with it
  base::Time EndedAt{};          // "endedAt": END AUDIT succeeded

  friend bool operator==(const Cycle&, const Cycle&) = default;
};

// A cycle together with an error: operations hand back the cycle as it stands
// (loaded, new or unchanged) also when they fail, so callers can show it.
struct CycleResult {
  proofofaudit::Cycle cycle;
  base::Error Err;
};

struct Store {
  storage::Layout Layout{};
  // The clock; the system clock when empty. Stored times are in UTC.
  std::function<base::Time()> Now{};
  // Test seam of every write; empty in the service.
  storage::WriteFault Fault{};

  std::string Path(std::string_view uid) const;
  base::Time now() const;

  // No file: {uid, IDLE} and no error. Other read errors: an empty cycle and
  // the error; a decode error: what was decoded and the error.
  CycleResult Load(std::string_view uid) const;
  // Replaces the file of the cycle's UID.
  base::Result<void> Save(const Cycle& cycle) const;
  // Load, change, Save as one step for the card. A load error is returned
  // without calling change; an error from change is returned with the loaded
  // cycle and nothing is written.
  CycleResult update(std::string_view uid, const std::function<base::Result<void>(Cycle&)>& change) const;

 private:
  base::Result<void> saveLocked(const Cycle& cycle) const;
};

}  // namespace mizo::proofofaudit
