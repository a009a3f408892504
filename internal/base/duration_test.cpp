/*
 * Checks durations against tables of expected values: texts that parse, texts that are refused
 * with their exact messages, and values whose text parses back to the same count. Further tests
 * cover unit conversion, arithmetic, rounding and the clock helpers. The tables reach to both ends
 * of the 64-bit range, where parsing refuses what does not fit, arithmetic wraps and rounding
 * saturates.
 */
#include "internal/base/duration.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

TEST(Duration, ParseAcceptsGoForms) {
  struct Case {
    std::string text;
    Duration want;
  };
  // 9007199254740993ns is 2^53 + 1, which a double cannot hold, so the whole part must be parsed
  // as an integer. 0.3333333333333333333h reaches 20 minutes through rounding in the double; exact
  // arithmetic, truncated, would give 1ns less.
  const Case cases[] = {
      {"0", Duration()},
      {"-0", Duration()},
      {"+0", Duration()},
      {"5s", 5 * Second},
      {"-5s", -5 * Second},
      {"+5s", 5 * Second},
      {"1m30s", 90 * Second},
      {"1.5h", 90 * Minute},
      {"2h45m", 2 * Hour + 45 * Minute},
      {".5s", 500 * Millisecond},
      {"1.s", Second},
      {"1.004s", 1004 * Millisecond},
      {"100.00100s", 100 * Second + Millisecond},
      {"10ns", 10 * Nanosecond},
      {"11us", 11 * Microsecond},
      {"12\xc2\xb5s", 12 * Microsecond},  // U+00B5 micro sign
      {"12\xce\xbcs", 12 * Microsecond},  // U+03BC Greek mu
      {"13ms", 13 * Millisecond},
      {"10.5s4m", 4 * Minute + 10500 * Millisecond},
      {"-2m3.4s", -(2 * Minute + 3400 * Millisecond)},
      {"1h2m3s4ms5us6ns", Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond},
      {"0.3333333333333333333h", 20 * Minute},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", MaxDuration},
      {"-9223372036854775808ns", MinDuration},
      {"0.830103483285477580700h", 49 * Minute + 48 * Second + 372539827 * Nanosecond},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test on a refusal, because got-> below needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.text;
  }
}

TEST(Duration, ParseRefusesWithGoTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Raw strings hold the escapes as visible characters, the way the message spells them.
  // 9223372036854775808ns, 9223372036854775.808us and 9223372036854ms775us808ns each come to
  // 1<<63, one more than a positive Duration holds; the long negative row is one past the limit on
  // its side.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"-5", R"(time: missing unit in duration "-5")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"5\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->String();
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Duration, StringIsGoTextAndParsesBack) {
  struct Case {
    Duration d;
    std::string text;
  };
  // Zero minutes stay when hours lead, trailing zeros of the fraction go, and below one second the
  // unit shrinks. The last two rows are the ends of the range.
  const Case cases[] = {
      {Duration(), "0s"},
      {Nanosecond, "1ns"},
      {850 * Nanosecond, "850ns"},
      {1100 * Nanosecond, "1.1\xc2\xb5s"},
      {1500 * Nanosecond, "1.5\xc2\xb5s"},
      {2200 * Microsecond, "2.2ms"},
      {12500 * Microsecond, "12.5ms"},
      {3300 * Millisecond, "3.3s"},
      {-5 * Second, "-5s"},
      {2 * Minute + 3500 * Millisecond, "2m3.5s"},
      {4 * Minute + 5 * Second, "4m5s"},
      {4 * Minute + 5001 * Millisecond, "4m5.001s"},
      {Hour + 5 * Second, "1h0m5s"},
      {5 * Hour + 6 * Minute + 7001 * Millisecond, "5h6m7.001s"},
      {8 * Minute + Nanosecond, "8m0.000000001s"},
      {-(Minute + 500 * Microsecond), "-1m0.0005s"},
      {MaxDuration, "2562047h47m16.854775807s"},
      {MinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
    EXPECT_EQ(fmt::format("{}", c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(Duration, UnitsAndConversions) {
  // This is 5401.5 seconds, or 90 minutes and 1.5s, hence 90 + 1.5 / 60 = 90.025 minutes.
  Duration d = Hour + 30 * Minute + 1500 * Millisecond;
  EXPECT_EQ(d.Milliseconds(), 5401500);
  EXPECT_EQ(d.Microseconds(), 5401500000);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5401.5);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.025);
  EXPECT_DOUBLE_EQ(d.Hours(), 1.500416666666666667);
  // Whole units truncate toward zero.
  EXPECT_EQ((-1999 * Microsecond).Milliseconds(), -1);

  EXPECT_EQ(d.ToChrono(), std::chrono::milliseconds(5401500));
  EXPECT_EQ(Duration(std::chrono::seconds(90)), 90 * Second);
  Duration from_literal = std::chrono::milliseconds(250);
  EXPECT_EQ(from_literal, 250 * Millisecond);

  auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(start + 1500 * Millisecond, std::chrono::steady_clock::time_point(std::chrono::milliseconds(101500)));
  EXPECT_EQ(start - Second, std::chrono::steady_clock::time_point(std::chrono::seconds(99)));
}

TEST(Duration, ArithmeticWrapsAsGo) {
  EXPECT_EQ(MaxDuration + Nanosecond, MinDuration);
  // Negating -2^63 wraps back to itself, as no positive int64_t has that magnitude.
  EXPECT_EQ(-MinDuration, MinDuration);
  // Plain int64_t division would be undefined here; the operator treats a divisor of -1 apart.
  EXPECT_EQ(MinDuration / -1, MinDuration);
  EXPECT_EQ(7 * Second / (2 * Second), 3);
  EXPECT_EQ(7 * Second % (2 * Second), Second);
  // The remainder takes the sign of the dividend, so it is -1s and not 1s.
  EXPECT_EQ(-7 * Second % (2 * Second), -Second);
  EXPECT_LT(-Second, Nanosecond);
}

TEST(Duration, TruncateRoundAbs) {
  struct Case {
    Duration d, m, truncated, rounded;
  };
  const Duration odd = Hour + 15 * Minute + 30 * Second + 918273645 * Nanosecond;
  // odd is 918273645ns past a second, more than half, so rounding adds the missing 81726355ns. It
  // is 273645ns past a millisecond, less than half, so rounding and truncating agree. MaxDuration
  // lies over 47 minutes past an hour, and rounding it up would leave the range.
  const Case cases[] = {
      {odd, Second, odd - 918273645 * Nanosecond, odd + 81726355 * Nanosecond},
      {odd, Millisecond, odd - 273645 * Nanosecond, odd - 273645 * Nanosecond},
      {odd, Hour, Hour, Hour},
      {odd, Duration(), odd, odd},
      {odd, -Second, odd, odd},
      {-1500 * Millisecond, Second, -Second, -2 * Second},  // halves round away from zero
      {1500 * Millisecond, Second, Second, 2 * Second},
      {MaxDuration, Hour, MaxDuration - MaxDuration % Hour, MaxDuration},  // rounding saturates
      {MinDuration, Hour, MinDuration - MinDuration % Hour, MinDuration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.Truncate(c.m), c.truncated) << c.d << " " << c.m;
    EXPECT_EQ(c.d.Round(c.m), c.rounded) << c.d << " " << c.m;
  }
  EXPECT_EQ((-5 * Second).Abs(), 5 * Second);
  EXPECT_EQ(MinDuration.Abs(), MaxDuration);
}

TEST(Duration, SinceMeasuresOnSteadyClock) {
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  // Since reads the clock after start was computed, so at least 5ms have passed; with no upper
  // bound, a slow machine cannot fail the test.
  EXPECT_GE(Since(start), 5 * Millisecond);
  EXPECT_LE(Until(start), -5 * Millisecond);
}

}  // namespace
}  // namespace mizo::base
