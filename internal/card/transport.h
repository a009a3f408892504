// The connection to one card in one reader.
//
// Two transports exist: the PC/SC reader and the simulated card. A session
// (session.h) owns its transport through a shared pointer and calls it under
// the session lock, so one transport object sees one call at a time from a
// session; a transport shared by several sessions must lock for itself.
//
// Every call that talks to the card takes the caller's context. A Transmit
// whose context ends while the card is working is abandoned and returns an
// error: that is a transport failure like any other, and the card may have
// executed the command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace mizo::card {

using Bytes = std::vector<std::uint8_t>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The card's answer to reset.
  virtual base::Result<Bytes> ATR(const base::Context& ctx) = 0;
  virtual base::Result<void> Connect(const base::Context& ctx) = 0;
  // Releases the connection. reset asks for a card reset; every caller
  // passes false and both transports leave the card untouched.
  virtual base::Result<void> Disconnect(const base::Context& ctx, bool reset) = 0;
  virtual std::string ReaderName() = 0;
  // One command APDU; the whole response, status word included.
  virtual base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) = 0;
};

// Implemented by transports that know their transmission protocol; the card
// inspection reads it where present (dynamic_cast).
class ProtocolReporter {
 public:
  virtual ~ProtocolReporter() = default;
  // "T=0", "T=1", ...
  virtual std::string Protocol() = 0;
};

// What the function of Session::WithTransaction sends through: Transmit as
// the transport's, run on the transaction's session, whose lock is held.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) = 0;
};

}  // namespace mizo::card
