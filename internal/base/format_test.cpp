/*
 * Pins the exact text that the quoting, UTF-8, hex and value-formatting helpers produce. The
 * larger tests walk a table of inputs and expected results, using EXPECT macros so that the
 * remaining rows still run after one fails. Where inputs may hold unprintable bytes, the failure
 * message shows them through HexSpacedUpper, which the hex test checks in turn. The tests share no
 * state and need no order.
 */
#include "internal/base/format.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw literals such as R"("\xff")" expect the visible characters backslash, x, f, f, while
  // ordinary literals expect the bytes themselves, as for text that stays unescaped. The input
  // starting with \x00 passes its length 3, since construction from a plain C string would stop at
  // the NUL and give an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},       // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong '/'
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
      {"é Ђорђе €", "\"é Ђорђе €\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (So)
      {"\xc2\x85", R"("\u0085")"},             // NEL, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space (Zs)
      {"\xc2\xad", R"("\u00ad")"},             // soft hyphen (Cf)
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator (Zl)
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xcd\xb8", R"("\u0378")"},             // unassigned
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << HexSpacedUpper(c.in);
}

TEST(UTF8, DecodeRuneFollowsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  // Width tells how far a caller may advance: 0 is for empty input, and each malformed case gives
  // 1, so a scan moves on by one byte. For "\xe2\x82\xac" the payload bits 2, 0x02 and 0x2C
  // combine to 0x2000 + 0x80 + 0x2C = U+20AC. For "\xf4\x90\x80\x80" they give 0x110000, one past
  // the largest rune.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xc3\xa9x", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", kMaxRune, 4},
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xc3(", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << HexSpacedUpper(c.in);
    EXPECT_EQ(d.width, c.width) << HexSpacedUpper(c.in);
  }
}

TEST(UTF8, CountValidateAndRepair) {
  struct Case {
    std::string in;
    std::size_t runes;
    bool valid;
    std::string repaired;  // ToValidUTF8 with "?"
  };
  // Counting and repairing treat bad bytes differently: the row with 7 runes counts a, ff, fe, b,
  // e2, 82 and c singly, yet each run of two bad bytes becomes one "?". Its literal is split
  // because a hex escape takes in every hex digit that follows, so "\xfeb" would be a single
  // escape. The last row is valid input although it decodes to the replacement rune.
  const Case cases[] = {
      {"", 0, true, ""},
      {"Ђорђе", 5, true, "Ђорђе"},
      {"ab\xff\xc3\xa9", 4, false, "ab?\xc3\xa9"},
      {"a\xff\xfe" "b\xe2\x82" "c", 7, false, "a?b?c"},  // a run of bad bytes is one "?"
      {"\xef\xbf\xbd", 1, true, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << HexSpacedUpper(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << HexSpacedUpper(c.in);
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.repaired) << HexSpacedUpper(c.in);
  }
}

TEST(UTF8, AppendRuneReplacesInvalidRunes) {
  struct Case {
    char32_t r;
    std::string want;
  };
  // The rows sit on the edges of the encoded lengths: 0x7FF is the last two-byte rune, 0x800 the
  // first of three, 0xFFFF the last of three and 0x10000 the first of four. 0x7FF splits into 0x1F
  // and 0x3F, giving 0xC0|0x1F = DF and 0x80|0x3F = BF.
  const Case cases[] = {
      {U'A', "A"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRune(out, c.r);
    // The cast is needed because C++20 deletes stream output of char32_t to a narrow stream.
    EXPECT_EQ(out, c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(Hex, LowerUpperAndSpaced) {
  // 0x00 and 0x0A check that a leading zero digit is kept, two digits per byte.
  const std::vector<std::uint8_t> bytes = {0x9F, 0x00, 0x0A};
  EXPECT_EQ(HexLower(bytes), "9f000a");
  EXPECT_EQ(HexUpper(bytes), "9F000A");
  EXPECT_EQ(HexSpacedUpper(bytes), "9F 00 0A");
  // Bytes above 0x7F are negative where char is signed, so this would show a sign-extended digit
  // lookup.
  EXPECT_EQ(HexLower(std::string_view("\xff\x01")), "ff01");
  EXPECT_EQ(HexSpacedUpper(std::string_view("")), "");
  EXPECT_EQ(HexSpacedUpper(std::string_view("\x7f")), "7F");
}

TEST(FormatValue, FloatsAsGoPrintsThem) {
  struct Case {
    double v;
    std::string want;
  };
  // Comparing texts rather than numbers lets the table tell -0 from 0 and check NaN, which equals
  // nothing. Among these rows plain notation covers decimal exponents -4 to 5: 123456 stays plain
  // and 1234567 becomes 1.234567e+06, as 0.0001 stays plain and 0.00001 becomes 1e-05.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {3.14, "3.14"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-1.5e-5, "-1.5e-05"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want);
}

struct Stringer {
  std::string String() const { return "stringer"; }
};

TEST(FormatValue, ValuesAndLists) {
  EXPECT_EQ(FormatValue(true), "true");
  EXPECT_EQ(FormatValue(false), "false");
  EXPECT_EQ(FormatValue(-42), "-42");
  EXPECT_EQ(FormatValue(std::uint8_t{65}), "65");  // a byte is a number, not a letter
  // The largest 64-bit value would come out as -1 if it passed through a signed integer.
  EXPECT_EQ(FormatValue(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FormatValue("text"), "text");
  EXPECT_EQ(FormatValue(std::string("a b")), "a b");
  EXPECT_EQ(FormatValue(New("boom")), "boom");
  EXPECT_EQ(FormatValue(Error()), "<nil>");
  EXPECT_EQ(FormatValue(Stringer{}), "stringer");
  // 2.5 is exact in binary, so widening the float to double adds no digits, as it would for 0.1f.
  EXPECT_EQ(FormatValue(2.5f), "2.5");

  EXPECT_EQ(FormatList(std::vector<int>{2, 18}), "[2 18]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  // Elements are not quoted, so the text alone cannot tell these two strings from three.
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::uint8_t>{0x9F, 0}), "[159 0]");
  EXPECT_EQ(FormatList(std::array<bool, 2>{true, false}), "[true false]");
}

}  // namespace
}  // namespace mizo::base
