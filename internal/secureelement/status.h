// Status words of the secure-element applet and the error records that the
// secure-element layer returns.
//
// Callers test the records anywhere in an error chain with base::As<Kind>:
//   ProtocolError          the card answered in a form that breaks the layouts
//   InvalidIdentityError   the card's identity data is unusable
//   APDUError              the card refused a command with a status word
//   AmbiguousCommandError  a state-changing command may or may not have taken
//                          effect; never send it again
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors.h"

namespace mizo::secureelement {

// SW1 in the high byte, SW2 in the low byte.
class StatusWord {
 public:
  constexpr StatusWord(std::uint16_t value = 0) : value_(value) {}  // NOLINT: a status word is a number
  constexpr operator std::uint16_t() const { return value_; }

  // The applet's meaning of the word; "unknown secure element status" for
  // words it does not define.
  std::string Description() const;
  // The count of 63C0..63CF (the low four bits); absent for any other word.
  std::optional<std::uint8_t> PINRetriesRemaining() const;

 private:
  std::uint16_t value_;
};

inline constexpr StatusWord SWSuccess = 0x9000;

class ProtocolError : public base::ErrorRecord {
 public:
  explicit ProtocolError(std::string problem) : Problem(std::move(problem)) {}
  std::string Message() const override { return "secure element protocol: " + Problem; }
  std::string Problem;
};
inline base::Error MakeProtocolError(std::string problem) { return base::Make<ProtocolError>(std::move(problem)); }

class InvalidIdentityError : public base::ErrorRecord {
 public:
  explicit InvalidIdentityError(std::string problem) : Problem(std::move(problem)) {}
  std::string Message() const override { return "secure element invalid identity: " + Problem; }
  std::string Problem;
};

// "secure element <Command> failed: SW=XXXX (<description>)".
class APDUError : public base::ErrorRecord {
 public:
  APDUError(std::string command, StatusWord sw) : Command(std::move(command)), SW(sw) {}
  std::string Message() const override;
  std::string Command;  // the command's label, e.g. "VERIFY PIN"
  StatusWord SW;
};

// "secure element <Command> outcome is ambiguous; do not retry"; unwraps to Err.
class AmbiguousCommandError : public base::ErrorRecord {
 public:
  AmbiguousCommandError(std::string command, base::Error err) : Command(std::move(command)), Err(std::move(err)) {}
  std::string Message() const override {
    return "secure element " + Command + " outcome is ambiguous; do not retry";
  }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  std::string Command;
  base::Error Err;
};

}  // namespace mizo::secureelement
