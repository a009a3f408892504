/*
 * Keeps one constant table of four-digit codes with their texts and answers two lookups: code to
 * text by scanning the table, and status word to code by a switch. The lookups do not call each
 * other; the result of FromStatusWord can be passed to Description to get a text. Both answer an
 * unknown input with an empty string.
 */
#include "internal/sdcerror/sdcerror.h"

#include <array>

namespace mizo::sdcerror {

namespace {
// With the size spelled out, an extra row fails to compile, but a missing row would leave an empty
// entry at the end.
constexpr std::array<Code, 27> kCodes = {{
    {"0000", "All OK"},
    {"0100", "Pin OK"},
    {"0210", "Internet Available"},
    {"0220", "Internet Unavailable"},
    {"1100", "Storage 90% Full"},
    {"1300", "Smart Card is not present"},
    {"1400", "Audit Required"},
    {"1500", "Pin Code Required"},
    {"1999", "Undefined Warning"},
    {"2100", "Pin Not OK"},
    {"2110", "Card Locked"},
    {"2210", "SE Locked"},
    {"2220", "SE Communication Failed"},
    {"2230", "SE Protocol Mismatch"},
    {"2310", "Invalid tax labels"},
    {"2400", "Not configured"},
    {"2800", "Field Required"},
    {"2801", "Field Value Too Long"},
    {"2802", "Field Value Too Short"},
    {"2803", "Invalid Field Length"},
    {"2804", "Field Out Of Range"},
    {"2805", "Invalid Field Value"},
    {"2806", "Invalid Data Format"},
    {"2807", "List Too Short"},
    {"2808", "List Too Long"},
    {"2809", "Secure Element Expired"},
    {"3000", "SDC Time Not Valid"},
}};
}  // namespace

std::span<const Code> Codes() { return kCodes; }

std::string Description(std::string_view code) {
  for (const Code& c : kCodes) {
    if (c.code == code) return std::string(c.text);
  }
  return {};
}

std::string FromStatusWord(std::uint16_t sw) {
  switch (sw) {
    case 0x6301: return "1500";
    case 0x6302: case 0x6303: return "2100";
    case 0x6304: return "2808";
    case 0x6305: case 0x6307: return "2210";
    case 0x6308: return "2809";
    case 0x6310: case 0x6983: case 0x63C0: return "2110";
    case 0x6700: case 0x6A80: return "2220";
    case 0x6A82: return "2230";
    default: break;
  }
  // 63C0 has already returned 2110 in the switch, so this covers 63C1 to 63CF.
  if (sw > 0x63C0 && sw <= 0x63CF) return "2100";
  return {};
}

}  // namespace mizo::sdcerror
