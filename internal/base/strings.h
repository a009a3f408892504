// Go's strings helpers that the standard library lacks.
#pragma once

#include <string_view>

namespace mizo::base {

// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and the
// other Unicode White_Space characters.
bool IsSpace(char32_t r);

// Go's strings.TrimSpace: s without leading and trailing white space as
// IsSpace defines it; invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace mizo::base
