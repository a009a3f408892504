/*
 * Turns a card's stored state into a yes or no before a PIN attempt and folds the outcome back
 * into it afterwards. Both methods load the state afresh from Store; PermitAuto changes nothing,
 * while Record saves the whole state, which the next PermitAuto then judges by.
 */
#include "internal/pin/policy.h"

#include "internal/card/errors.h"

namespace mizo::pin {

base::Result<void> Policy::PermitAuto(std::string_view uid, std::string_view pin,
                                      std::optional<std::uint8_t> tries_left) const {
  State state = MIZO_TRY(Store.Load(uid));
  if (state.Ambiguous) return base::Fail(ErrPriorAmbiguous);
  if (!state.RejectedCandidateHash.empty() && state.RejectedCandidateHash == CandidateHash(uid, pin)) {
    return base::Fail(ErrCandidateRejected);
  }
  if (tries_left) {
    if (*tries_left == 0) return base::Fail(ErrCardBlocked);
    if (*tries_left < Minimum()) {
      return base::Fail(base::Wrapf("{}: {}", ErrTriesThreshold, static_cast<unsigned>(*tries_left)));
    }
  }
  return base::Ok();
}

base::Result<void> Policy::Record(std::string_view uid, std::string_view pin, std::optional<std::uint8_t> tries_left,
                                  const base::Error& attempt_err) const {
  State state = MIZO_TRY(Store.Load(uid));
  if (!attempt_err) {
    state = State{};
  } else if (base::Is(attempt_err, ErrPriorAmbiguous) || card::IsAmbiguous(attempt_err)) {
    state.Ambiguous = true;
  } else {
    state.RejectedCandidateHash = CandidateHash(uid, pin);
  }
  // In the guarded order this count was read before VERIFY, so a refusal that takes the card from
  // 5 to 4 stores 5.
  state.LastTriesLeft = tries_left;
  return Store.Save(uid, state);
}

}  // namespace mizo::pin
