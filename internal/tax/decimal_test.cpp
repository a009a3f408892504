/*
 * Tests parsing and printing of scaled decimals at their limits, through ParseScaled and
 * FormatScaled with explicit digit counts and through the typed wrappers. Refusals are compared by
 * full message, which tells the length rule from the character rule. A round trip ties the two
 * directions together.
 */
#include "internal/tax/decimal.h"

#include <gtest/gtest.h>

namespace mizo::tax {
namespace {

constexpr char DigitsMsg[] = "only digits and one decimal point are accepted";

// "12345678901234.5678" uses the full 18 digits, 14 before the point and 4 after. Leading zeros
// count as digits too, so the eighteen zeros with no fraction digits sit exactly at the limit.
TEST(ScaledDecimal, ParsesExactly) {
  struct Case {
    std::string text;
    int digits;
    int64_t want;
  } cases[] = {
      {"0.0005", 4, 5},
      {"0", 4, 0},
      {"12.", 4, 120000},
      {"007", 4, 70000},
      {"98.76", 4, 987600},
      {"20.0000", 4, 200000},
      {"12345678901234.5678", 4, 123456789012345678},
      {"99999999999999.9999", 4, 999999999999999999},
      {"123456789012345", 3, 123456789012345000},
      {"1.5", 3, 1500},
      {"0.001", 3, 1},
      {"000000000000000000", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseScaled(c.text, c.digits);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// An empty integer part falls under the length rule, so "" and ".5" get the count message. The
// integer limit is 18 minus the fraction digits, 14 for 4 and 15 for 3, even when the text has no
// fraction.
TEST(ScaledDecimal, RefusesWithItsMessage) {
  struct Case {
    std::string text;
    int digits;
    std::string want;
  } cases[] = {
      {"1.2.3", 4, std::string("invalid decimal \"1.2.3\": ") + DigitsMsg},
      {"+1", 4, std::string("invalid decimal \"+1\": ") + DigitsMsg},
      {"-5", 4, std::string("invalid decimal \"-5\": ") + DigitsMsg},
      {"1e3", 4, std::string("invalid decimal \"1e3\": ") + DigitsMsg},
      {" 1", 4, std::string("invalid decimal \" 1\": ") + DigitsMsg},
      {"1,5", 3, std::string("invalid decimal \"1,5\": ") + DigitsMsg},
      {"\x01", 4, std::string("invalid decimal \"\\x01\": ") + DigitsMsg},
      {"", 4, "invalid decimal \"\": at most 14 integer and 4 fraction digits"},
      {".5", 4, "invalid decimal \".5\": at most 14 integer and 4 fraction digits"},
      {"1.23456", 4, "invalid decimal \"1.23456\": at most 14 integer and 4 fraction digits"},
      {"123456789012345", 4,
       "invalid decimal \"123456789012345\": at most 14 integer and 4 fraction digits"},
      {"1234567890123456", 3,
       "invalid decimal \"1234567890123456\": at most 15 integer and 3 fraction digits"},
      {"1.2345", 3, "invalid decimal \"1.2345\": at most 15 integer and 3 fraction digits"},
      // The length rule comes first, whatever the characters.
      {"-123456789012345", 4,
       "invalid decimal \"-123456789012345\": at most 14 integer and 4 fraction digits"},
  };
  for (const auto& c : cases) {
    auto got = ParseScaled(c.text, c.digits);
    // The message reads *got only when the assertion fails, which is when got holds a value.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Fifteen integer digits tell the types apart: with 4 fraction digits they make 19 and are
// refused, with 3 they make 18 and pass.
TEST(ScaledDecimal, TypedParsersUseTheirDigits) {
  EXPECT_EQ(ParseAmount("98.76").value(), Amount{987600});
  EXPECT_EQ(ParseRate("20").value(), Rate{200000});
  EXPECT_EQ(ParseQuantity("1.5").value(), Quantity{1500});
  EXPECT_FALSE(ParseAmount("123456789012345"));
  EXPECT_TRUE(ParseQuantity("123456789012345"));
  EXPECT_FALSE(ParseQuantity("0.0001"));
}

// INT64_MIN has no positive counterpart in int64_t, so it catches a sign change done in signed
// arithmetic.
TEST(ScaledDecimal, Formats) {
  struct Case {
    int64_t value;
    int digits;
    std::string want;
  } cases[] = {
      {987600, 4, "98.7600"},
      {5, 4, "0.0005"},
      {0, 4, "0.0000"},
      {1500, 3, "1.500"},
      {999999999999999999, 4, "99999999999999.9999"},
      {-5, 4, "-0.0005"},
      {-120500, 4, "-12.0500"},
      {INT64_MIN, 4, "-922337203685477.5808"},
      {7, 0, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatScaled(c.value, c.digits), c.want) << c.value;
  EXPECT_EQ(Amount{125000}.String(), "12.5000");
  EXPECT_EQ(Rate{200000}.String(), "20.0000");
  EXPECT_EQ(Quantity{1500}.String(), "1.500");
}

// Eighteen nines is the largest value ParseScaled can return; one more would print with 19 digits
// and be refused.
TEST(ScaledDecimal, FormatThenParseIsIdentity) {
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{9999}, int64_t{10000}, int64_t{123456789},
                    MaxAPDUAmount, int64_t{999999999999999999}}) {
    EXPECT_EQ(ParseAmount(Amount{v}.String()).value(), Amount{v});
    EXPECT_EQ(ParseQuantity(Quantity{v}.String()).value(), Quantity{v});
  }
}

TEST(ScaledDecimal, TrimsRates) {
  struct Case {
    int64_t rate;
    std::string want;
  } cases[] = {
      {0, "0"},         {200000, "20"}, {105000, "10.5"}, {75000, "7.5"},
      {1000000, "100"}, {1, "0.0001"},  {1000, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimRateDecimal(Rate{c.rate}), c.want) << c.rate;
}

}  // namespace
}  // namespace mizo::tax
