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

// Equal after folding the ASCII letters A-Z only: HTTP tokens, header names
// and JSON member names, where Unicode folding (EqualFold) would be wrong.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace mizo::base
