/*
 * Classifies and trims white space by decoded rune, while the ASCII comparison works on bare bytes
 * and needs no decoding.
 */
#include "internal/base/strings.h"

#include "internal/base/format.h"

namespace mizo::base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Starting at s.size() marks that no visible rune was found yet. For " a b " begin becomes 1 and
  // end moves from 2 to 4, which keeps the inner space.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + static_cast<std::size_t>(d.width);
    }
    i += static_cast<std::size_t>(d.width);
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte count, so different sizes can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace mizo::base
