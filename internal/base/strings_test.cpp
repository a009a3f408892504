/*
 * Checks trimming on whole strings and then the rune classification beneath it, with look-alike
 * characters and broken UTF-8 as the main traps.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace mizo::base {
namespace {

TEST(TrimSpace, GoCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fabc d\n", "abc d"},
      {"\u00a0\u0085x\u3000", "x"},
      {"\u2000\u200a y \u205f", "y"},
      {"\u200b x", "\u200b x"},    // zero-width space is not white space
      {" \xff ", "\xff"},          // invalid UTF-8 is kept
      {"\xe2\x80 ", "\xe2\x80"},   // a truncated sequence too
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// The code tests U+2000 to U+200A as a range, so both of its ends are listed here.
TEST(TrimSpace, IsSpaceTable) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  // U+200B lies directly after that range and catches an upper bound that is one too high.
  for (char32_t r : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<unsigned>(r);
  }
}

}  // namespace
}  // namespace mizo::base
