// Error kinds and values of card access.
//
//   Error           opening a session failed ("card connect: ...", "card atr: ...")
//   AmbiguousError  an exchange failed in the transport after the command may
//                   have reached the card; its outcome is unknown and the
//                   command must never be sent again (test with IsAmbiguous)
//   ErrCardRemoved  an exchange on a closed session; nothing was sent
//   ErrNoCard       the simulated card is not connected
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::card {

// "card <Operation>: <cause>"; Operation is "connect" or "atr".
class Error : public base::ErrorRecord {
 public:
  Error(std::string operation, base::Error err) : Operation(std::move(operation)), Err(std::move(err)) {}
  std::string Message() const override { return "card " + Operation + ": " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  std::string Operation;
  base::Error Err;
};

// "card: APDU outcome ambiguous"; unwraps to the transport's error.
class AmbiguousError : public base::ErrorRecord {
 public:
  explicit AmbiguousError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return "card: APDU outcome ambiguous"; }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

// Sentinels, compared with base::Is. Never destroyed, like base::Canceled.
inline const base::Error& ErrCardRemoved = *new base::Error(base::New("card: card removed"));
inline const base::Error& ErrNoCard = *new base::Error(base::New("card: no card"));

// Whether err or any error it wraps is an AmbiguousError.
bool IsAmbiguous(const base::Error& err);

}  // namespace mizo::card
