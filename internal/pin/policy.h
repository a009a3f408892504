// The PIN retry guard: decides whether a PIN verification may be sent to a
// card, and remembers how the last one ended.
//
// A card blocks its PIN for good when the tries run out, so the guard never
// lets an attempt go out with a PIN the card already refused, after an
// attempt whose outcome is unknown (the card may have counted it), or when
// the tries left are below the minimum. A guarded verification is:
//
//   tries = the card's tries left, where the card reports them
//   PermitAuto(uid, pin, tries)      refusal: stop, send nothing
//   send VERIFY
//   Record(uid, pin, tries, the verification's error)
//
// Record is not called after a refusal. Nothing in the guard leaves the
// ambiguous state: only removing the card's file (an operator's decision)
// clears it.
//
// Policy is a plain value without a lock; its users serialise the attempts
// on one card (the card gate, the PKI service's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/pin/store.h"

namespace mizo::pin {

// The refusals of PermitAuto, compared with base::Is. The threshold refusal
// wraps ErrTriesThreshold with ": " and the tries left ("...: 1").
inline const base::Error& ErrPriorAmbiguous = *new base::Error(base::New("PIN policy: prior result is ambiguous"));
inline const base::Error& ErrCandidateRejected =
    *new base::Error(base::New("PIN policy: candidate was previously rejected"));
inline const base::Error& ErrCardBlocked = *new base::Error(base::New("PIN policy: card is blocked"));
inline const base::Error& ErrTriesThreshold =
    *new base::Error(base::New("PIN policy: tries-left safety threshold reached"));

struct Policy {
  pin::Store Store;
  std::uint8_t MinimumTries = 0;  // 0 means 2

  // The effective minimum of tries left.
  std::uint8_t Minimum() const { return MinimumTries == 0 ? 2 : MinimumTries; }

  // No error: the attempt may be sent. Refuses, in this order, when the
  // stored state is ambiguous, when pin is the last one refused for uid, when
  // tries_left is 0, when tries_left is below Minimum(); unknown tries skip
  // the last two tests. An unreadable or undecodable state file refuses
  // every attempt with Load's error.
  base::Result<void> PermitAuto(std::string_view uid, std::string_view pin,
                                std::optional<std::uint8_t> tries_left) const;

  // Stores the outcome of one attempt; attempt_err is nil on success.
  //   success                      clear state, tries_left kept
  //   ambiguous (ErrPriorAmbiguous or a card::AmbiguousError in the chain)
  //                                ambiguous set, refused hash kept
  //   any other failure            hash of pin stored, ambiguity kept
  // Returns Load's or Save's error; after a Load error nothing is written.
  base::Result<void> Record(std::string_view uid, std::string_view pin, std::optional<std::uint8_t> tries_left,
                            const base::Error& attempt_err) const;
};

}  // namespace mizo::pin
