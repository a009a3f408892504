// The official four-digit codes of the SDC API, with their English texts,
// and the codes of secure-element status words. POS applications read the
// outcome of a call from these codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mizo::sdcerror {

struct Code {
  std::string_view code;
  std::string_view text;
};

// The 27 codes in ascending order.
std::span<const Code> Codes();

// The text of code, "" for a code not in the table.
std::string Description(std::string_view code);

// The code of a secure-element status word (SW1 high byte, SW2 low byte),
// "" when the word has none.
std::string FromStatusWord(std::uint16_t sw);

}  // namespace mizo::sdcerror
