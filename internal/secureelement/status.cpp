/*
 * Turns a card's 16-bit status word into text, a PIN retry count and the message of a refused
 * command. Words 63C0..63CF carry a count in their low four bits; other words go through a fixed
 * table whose fallback gives unlisted words a text too. APDUError::Message builds on Description,
 * so rewording an entry also changes error messages.
 */
#include "internal/secureelement/status.h"

#include <fmt/format.h>

namespace mizo::secureelement {

std::string StatusWord::Description() const {
  // Tested before the switch because these words share one text with a varying count: 0x63C3 &
  // 0x0F is 3. 0x63FF lies above the range and still reaches its own case.
  if (value_ >= 0x63C0 && value_ <= 0x63CF) return fmt::format("PIN retries remaining: {}", value_ & 0x0F);
  switch (value_) {
    case 0x6301: return "PIN verification required";
    case 0x6302: return "wrong PIN";
    case 0x6303: return "wrong PIN size";
    case 0x6304: return "maximum number of tax categories exceeded";
    case 0x6305: return "secure element amount limit reached";
    case 0x6306: return "no active audit";
    case 0x6307: return "fiscalization disabled";
    case 0x6308: return "invoice time outside certificate validity";
    case 0x6310: return "PIN retries exhausted";
    case 0x63FF: return "secure element counter exhausted";
    case 0x6700: return "wrong APDU length";
    case 0x6983: return "authentication blocked";
    case 0x6A80: return "incorrect command data";
    case 0x6A82: return "applet not found";
    case 0x6D00: return "instruction unsupported";
    case 0x6E00: return "class unsupported";
    case 0x6F00: return "secure element internal error";
    case 0x9000: return "success";
    default: return "unknown secure element status";
  }
}

std::optional<std::uint8_t> StatusWord::PINRetriesRemaining() const {
  // 0x63C0 yields a present zero, which differs from the absent value, so callers must test
  // presence before the number.
  if (value_ >= 0x63C0 && value_ <= 0x63CF) return static_cast<std::uint8_t>(value_ & 0x0F);
  return std::nullopt;
}

std::string APDUError::Message() const {
  // The cast gives fmt a plain integer for {:04X}; the padding keeps four digits, so 0x0A82 prints
  // as 0A82.
  return fmt::format("secure element {} failed: SW={:04X} ({})", Command, static_cast<std::uint16_t>(SW),
                     SW.Description());
}

}  // namespace mizo::secureelement
