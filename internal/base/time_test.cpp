/*
 * These tests pin down how instants are built, formatted, parsed, compared and rounded, and how
 * they follow the process time zone. Most tests walk a table of cases whose results are compared
 * as text, so one string checks date, fraction and offset together. Tests that depend on local
 * time run on a fixture that sets TZ before the body and restores it afterwards. The others use
 * UTC or fixed offsets, or convert to UTC before checking fields, so the zone of the machine does
 * not decide their result.
 */
#include "internal/base/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

// Runs a test in a given process zone and puts the previous TZ back.
class TimeZone : public ::testing::Test {
 protected:
  // Switches the whole process to another zone. It may be called several times in one test, since
  // only the first call saves the earlier TZ.
  void UseZone(const char* tz) {
    // Without this guard a second call would save the first test zone as if it were the caller's,
    // and TearDown would leave it in place for later tests.
    if (!had_saved_) {
      if (const char* old = std::getenv("TZ")) saved_ = old;
      had_saved_ = true;
    }
    setenv("TZ", tz, 1);
    // Changing the variable alone is not enough: tzset makes the C library read TZ again.
    tzset();
  }
  // Runs even when the test body stops early on a failed ASSERT, so a failure does not carry its
  // zone into the next test.
  void TearDown() override {
    if (!had_saved_) return;
    // An unset TZ means the system default zone, which is not the same as TZ set to an empty
    // string, so the two cases are restored differently.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty after a save means that TZ was not set at all; had_saved_ tells this apart from nothing
  // saved yet.
  std::optional<std::string> saved_;
  bool had_saved_ = false;
};

// Gives each test a local zone with summer time: +01:00 (CET) in winter and +02:00 (CEST) in
// summer.
class TimeLocal : public TimeZone {
 protected:
  void SetUp() override { UseZone("Europe/Belgrade"); }
};

// Uses EXPECT rather than ASSERT because it returns a value. On a parse failure the test is marked
// failed and goes on with the zero Time, so the comparison in the caller usually fails as well.
Time MustParse(std::string_view layout, std::string_view text) {
  auto t = Parse(layout, text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().Message());
  return t.value_or(Time());
}

// The == operator on Time also looks at the location, so expected values must be built with UTC
// and not just with a zero offset in mind.
const Location kUTC = Location::UTC();

// A default-built Time must be a real, printable instant that is the same as the one Date builds
// for 1 January of year 1.
TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // Monday
  // From year 1 to 1970 there are 719162 days, and 719162 * 86400 = 62135596800 seconds, negative
  // because the zero time lies before the epoch.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(Date(1, 1, 1, 0, 0, 0, 0, kUTC), zero);

  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
  // IsZero holds for one exact instant: a nanosecond later it is false, and the Unix epoch is not
  // taken for an unset time.
  EXPECT_FALSE(zero.Add(Nanosecond).IsZero());
  EXPECT_FALSE(Unix(0, 0).IsZero());
}

// The nano form drops trailing zeros, and the dot too when nothing is left. The plain form cuts
// the fraction without rounding.
TEST(Time, FormatRFC3339NanoTrimsFraction) {
  struct Case {
    Time t;
    std::string nano, seconds;
  };
  // 120000 ns is 0.00012 s and prints five digits. 5.999999999 s stays at second 05 in the plain
  // form. An offset of -(5 * 3600 + 1800) = -19800 s prints as -05:30, and a fixed zone with
  // offset 0 prints Z.
  const Case cases[] = {
      {Date(2026, 12, 16, 9, 30, 0, 500000000, kUTC), "2026-12-16T09:30:00.5Z", "2026-12-16T09:30:00Z"},
      {Date(2026, 12, 16, 9, 30, 0, 0, kUTC), "2026-12-16T09:30:00Z", "2026-12-16T09:30:00Z"},
      {Date(2026, 12, 16, 9, 30, 0, 120000, kUTC), "2026-12-16T09:30:00.00012Z", "2026-12-16T09:30:00Z"},
      {Date(2026, 12, 16, 9, 30, 5, 999999999, Location::Fixed("", 3600)), "2026-12-16T09:30:05.999999999+01:00",
       "2026-12-16T09:30:05+01:00"},
      {Date(2026, 12, 16, 9, 30, 5, 1, Location::Fixed("", -(5 * 3600 + 1800))),
       "2026-12-16T09:30:05.000000001-05:30", "2026-12-16T09:30:05-05:30"},
      {Date(2026, 1, 1, 0, 0, 0, 0, Location::Fixed("", 0)), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.seconds);
  }
}

// The form ends with the numeric offset and then the zone name. A fixed zone without a name
// repeats its offset in the name's place, hence "+0100 +0100".
TEST(Time, StringIsGoDefaultForm) {
  EXPECT_EQ(Date(2026, 12, 16, 9, 30, 0, 500000000, kUTC).String(), "2026-12-16 09:30:00.5 +0000 UTC");
  EXPECT_EQ(Date(2026, 12, 16, 9, 30, 0, 0, Location::Fixed("", 3600)).String(),
            "2026-12-16 09:30:00 +0100 +0100");
  EXPECT_EQ(Date(2026, 12, 16, 9, 30, 0, 0, Location::Fixed("EST", -5 * 3600)).String(),
            "2026-12-16 09:30:00 -0500 EST");
  Time t = Date(2026, 12, 16, 9, 30, 0, 123456789, kUTC);
  // The fmt formatter must give the same text as String, fraction included.
  EXPECT_EQ(fmt::format("{}", t), "2026-12-16 09:30:00.123456789 +0000 UTC");
}

TEST(Time, FormatLayouts) {
  // Wednesday, day 350 of 2026, at +01:00 without a zone name.
  const Time t = Date(2026, 12, 16, 9, 5, 7, 125000000, Location::Fixed("", 3600));
  struct Case {
    std::string layout, want;
  };
  // Zeros in a fraction ask for a fixed width, so .000000 gives .125000, while nines trim trailing
  // zeros and give .125. A lone Z after the seconds is literal text and is printed even at +01:00;
  // only forms such as Z07:00 stand for the zone. Day 350 is 334 days up to the end of November
  // plus 16.
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2026-12-16 09:05:07"},
      {"20060102T150405Z", "20261216T090507Z"},
      {"20060102T150405.000", "20261216T090507.125"},
      {"20060102-150405", "20261216-090507"},
      {"20060102", "20261216"},
      {"15:04:05.000000", "09:05:07.125000"},
      {"05.999999999", "07.125"},
      {"05,000", "07,125"},
      {"-0700 -07:00 -07 Z07:00 Z0700 MST", "+0100 +01:00 +01 +01:00 +0100 +0100"},
      {"-07:00:00 Z070000", "+01:00:00 +010000"},
      {"Jan Mon January Monday", "Dec Wed December Wednesday"},
      {"1/2/06 3:4:5 PM pm", "12/16/26 9:5:7 AM am"},
      {"_2 __2 002 03", "16 350 350 09"},
      {"Janet Month", "Janet Month"},  // a lower-case letter after Jan/Mon is literal text
  };
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;

  // The same instant in UTC is an hour earlier on the clock, and Z07:00 now prints Z while -0700
  // still prints digits.
  const Time utc = t.UTC();
  EXPECT_EQ(utc.Format("20060102T150405Z"), "20261216T080507Z");
  EXPECT_EQ(utc.Format("Z07:00 -0700 MST"), "Z +0000 UTC");
  // Hour 23 becomes 11PM. The underscore forms pad with spaces, _2 to two places and __2 to three,
  // so day 5 shows different gaps.
  EXPECT_EQ(Date(2026, 1, 5, 23, 0, 0, 0, kUTC).Format("3PM _2 __2"), "11PM  5   5");
  EXPECT_EQ(Date(123, 1, 1, 0, 0, 0, 0, kUTC).Format("2006"), "0123");
}

// Out-of-range fields carry into the next larger unit or borrow from it instead of failing.
TEST(Time, DateNormalisesLikeGo) {
  struct Case {
    Time got;
    std::string want;
  };
  // 90 s plus 1500000000 ns makes 91.5 s, so the clock shows 00:01:31.5. Month 0 is December of
  // the year before, and day 0 is the last day of the month before. AddDate normalises in the same
  // way: a month after 31 October is 31 November, which becomes 1 December.
  const Case cases[] = {
      {Date(2026, 10, 32, 0, 0, 0, 0, kUTC), "2026-11-01T00:00:00Z"},
      {Date(2026, 13, 1, 0, 0, 0, 0, kUTC), "2027-01-01T00:00:00Z"},
      {Date(2026, 0, 1, 0, 0, 0, 0, kUTC), "2025-12-01T00:00:00Z"},
      {Date(2026, 3, 0, 0, 0, 0, 0, kUTC), "2026-02-28T00:00:00Z"},
      {Date(2024, 2, 29, 24, 0, 0, 0, kUTC), "2024-03-01T00:00:00Z"},
      {Date(2026, 1, 1, 0, 0, 0, -1, kUTC), "2025-12-31T23:59:59.999999999Z"},
      {Date(2026, 1, 1, 0, 0, 90, 1500000000, kUTC), "2026-01-01T00:01:31.5Z"},
      {Date(2026, 1, 1, 0, -1, 0, 0, Location::Fixed("", 3600)), "2025-12-31T23:59:00+01:00"},
      {Date(9999, 12, 31, 23, 59, 59, 999999999, kUTC), "9999-12-31T23:59:59.999999999Z"},
      {Date(2026, 10, 31, 12, 0, 0, 0, kUTC).AddDate(0, 1, 0), "2026-12-01T12:00:00Z"},
      {Date(2024, 2, 29, 12, 0, 0, 0, kUTC).AddDate(1, 0, 0), "2025-03-01T12:00:00Z"},
      {Date(2026, 1, 1, 0, 0, 0, 0, kUTC).AddDate(0, 0, -1), "2025-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.FormatRFC3339Nano(), c.want);
}

// Fields are read on the clock of the value's own zone. 23:30 at -01:00 on the last day of 2026 is
// 00:30 UTC on the first day of 2027, so the year, hour and weekday all change with the zone.
TEST(Time, CalendarFieldsInOwnZone) {
  Time t = Date(2026, 12, 31, 23, 30, 0, 0, Location::Fixed("", -3600));
  EXPECT_EQ(t.Year(), 2026);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 30);
  EXPECT_EQ(t.YearDay(), 365);
  EXPECT_EQ(t.Weekday(), 4);  // Thursday
  Time utc = t.UTC();
  EXPECT_EQ(utc.Year(), 2027);
  EXPECT_EQ(utc.Hour(), 0);
  EXPECT_EQ(utc.Minute(), 30);
  EXPECT_EQ(utc.Weekday(), 5);
  EXPECT_EQ(Date(2024, 12, 31, 0, 0, 0, 0, kUTC).YearDay(), 366);
  // This instant has a negative Unix count, yet its second and nanosecond must still count upward
  // within the minute and the second.
  EXPECT_EQ(Date(1969, 12, 31, 23, 59, 59, 7, kUTC).Second(), 59);
  EXPECT_EQ(Date(1969, 12, 31, 23, 59, 59, 7, kUTC).Nanosecond(), 7);
  EXPECT_EQ(Date(1970, 1, 1, 0, 0, 0, 0, kUTC).Weekday(), 4);
}

// Coarser counts drop the digits they cannot hold: 123456789 ns past the second adds 123 to the
// millisecond count and 123456 to the microsecond count.
TEST(Time, UnixCounts) {
  Time t = Unix(1700000000, 123456789).UTC();
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.UnixMicro(), 1700000000123456);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);

  // One millisecond before the epoch is second -1 plus 999000000 ns. Unix therefore rounds down to
  // -1 and not toward zero.
  Time before_epoch = UnixMilli(-1).UTC();
  EXPECT_EQ(before_epoch.FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(before_epoch.UnixMilli(), -1);
  EXPECT_EQ(before_epoch.Unix(), -1);
  EXPECT_EQ(Unix(0, -1).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // Nanoseconds outside one second are carried over: 2500000000 ns adds 2 s to 10 and leaves .5.
  EXPECT_EQ(Unix(10, 2500000000).UTC().FormatRFC3339Nano(), "1970-01-01T00:00:12.5Z");
  EXPECT_EQ(UnixMilli(1700000000123).UTC(), Date(2023, 11, 14, 22, 13, 20, 123000000, kUTC));

  // A whole number of milliseconds must survive the trip through system_clock in both directions.
  auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(FromSystemClock(sys).UTC(), UnixMilli(1700000000123).UTC());
  EXPECT_EQ(UnixMilli(1700000000123).ToSystemClock(), sys);
}

TEST(Time, AddSubCompare) {
  Time a = Date(2026, 12, 16, 9, 30, 0, 500000000, kUTC);
  // 700 ms is more than the 500 ms fraction, so the subtraction must borrow a second: 30:00.5
  // becomes 29:59.8.
  EXPECT_EQ(a.Add(-700 * Millisecond).FormatRFC3339Nano(), "2026-12-16T09:29:59.8Z");
  EXPECT_EQ(a.Add(90 * Second).Sub(a), 90 * Second);
  EXPECT_EQ(a.Sub(a.Add(Hour)), -Hour);
  // Beyond the Duration range the difference saturates.
  Time far = Date(9999, 1, 1, 0, 0, 0, 0, kUTC);
  // The limit keeps the sign of the true difference: earlier minus later gives the minimum, later
  // minus earlier the maximum.
  EXPECT_EQ(Time().Sub(far), MinDuration);
  EXPECT_EQ(far.Sub(Time()), MaxDuration);

  // The same instant in two zones: Equal, not ==.
  Time b = a.In(Location::Fixed("", 3600));
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(b.FormatRFC3339Nano(), "2026-12-16T10:30:00.5+01:00");
  EXPECT_EQ(a.Compare(b), 0);
  // later still carries b's +01:00 zone, so the checks below order instants across zones, with a
  // difference of a single nanosecond.
  Time later = b.Add(Nanosecond);
  EXPECT_TRUE(a.Before(later));
  EXPECT_TRUE(later.After(a));
  EXPECT_FALSE(a.After(later));
  EXPECT_EQ(later.Compare(a), 1);
  EXPECT_EQ(a.Compare(later), -1);
}

TEST(Time, TruncateCountsFromZeroTime) {
  const Time t = Date(2026, 12, 16, 9, 45, 30, 123456789, kUTC);
  struct Case {
    Time got;
    std::string want;
  };
  // A zero or negative unit leaves the time as it was. Round goes to the nearest unit: 123456789
  // ns becomes 123457 us, and 30.1 s past 09:45 becomes 09:46. In the +05:30 row the clock shows
  // 15:15:30, but the cut is made at 09:00 UTC, which that zone shows as 14:30. Half a second
  // before year 1 is cut to a full second before it.
  const Case cases[] = {
      {t.Truncate(Millisecond), "2026-12-16T09:45:30.123Z"},
      {t.Truncate(Microsecond), "2026-12-16T09:45:30.123456Z"},
      {t.Truncate(Second), "2026-12-16T09:45:30Z"},
      {t.Truncate(Hour), "2026-12-16T09:00:00Z"},
      {t.Truncate(Duration()), "2026-12-16T09:45:30.123456789Z"},
      {t.Truncate(-Second), "2026-12-16T09:45:30.123456789Z"},
      {t.Round(Millisecond), "2026-12-16T09:45:30.123Z"},
      {t.Round(Microsecond), "2026-12-16T09:45:30.123457Z"},
      {t.Round(Minute), "2026-12-16T09:46:00Z"},
      // Whole hours of absolute time, not of the zone's clock.
      {t.In(Location::Fixed("", 5 * 3600 + 1800)).Truncate(Hour), "2026-12-16T14:30:00+05:30"},
      // Before year 1 the cut still goes down, not toward zero.
      {Date(0, 12, 31, 23, 59, 59, 500000000, kUTC).Truncate(Second), "0000-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.FormatRFC3339Nano(), c.want);
}

// Each text is parsed, formatted and parsed again. The nano column is the canonical form, which
// differs from the input where that has trailing zeros, a comma, excess digits or +00:00.
TEST(TimeParse, RoundTrips) {
  struct Case {
    std::string text, nano;
  };
  const Case cases[] = {
      {"2026-12-16T09:30:00Z", "2026-12-16T09:30:00Z"},
      {"2026-12-16T09:30:00.5Z", "2026-12-16T09:30:00.5Z"},
      {"2026-12-16T09:30:00.500Z", "2026-12-16T09:30:00.5Z"},
      {"2026-12-16T09:30:00,25Z", "2026-12-16T09:30:00.25Z"},
      {"2026-12-16T09:30:00.123456789+01:00", "2026-12-16T09:30:00.123456789+01:00"},
      {"2026-12-16T09:30:00.1234567891234Z", "2026-12-16T09:30:00.123456789Z"},  // first nine digits
      {"2026-12-16T09:30:00.000000001-05:30", "2026-12-16T09:30:00.000000001-05:30"},
      {"2026-12-16T09:30:00+00:00", "2026-12-16T09:30:00Z"},
      {"2024-02-29T12:00:00+14:00", "2024-02-29T12:00:00+14:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
    auto again = Parse(RFC3339Nano, t->FormatRFC3339Nano());
    ASSERT_TRUE(again.has_value()) << c.nano;
    // Equal compares instants only, so the offset needs its own check on the next line.
    EXPECT_TRUE(again->Equal(*t)) << c.nano;
    EXPECT_EQ(again->Zone().offset, t->Zone().offset) << c.nano;
  }
  Time utc = MustParse(RFC3339, "2026-12-16T09:30:00Z");
  EXPECT_TRUE(utc.Location().IsUTC());
  EXPECT_EQ(utc, Date(2026, 12, 16, 9, 30, 0, 0, kUTC));
}

// The error text is part of the contract and is compared in full. A syntax error names the text
// left over and the layout element it failed on; a value out of range gets a short reason without
// the layout.
TEST(TimeParse, RefusesBadInputWithGoTexts) {
  struct Case {
    std::string text, message;
  };
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // In "20261216T093000Z" the year takes 2026, so the rest, "1216T093000Z", fails against "-".
  // Hour 24 is refused here although Date accepts and normalises it. Quoted input shows bytes
  // outside ASCII as \x escapes.
  const Case cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"2026-12-16", R"(parsing time "2026-12-16")" + as + R"("" as "T")"},
      {"20261216T093000Z", R"(parsing time "20261216T093000Z")" + as + R"("1216T093000Z" as "-")"},
      {"2026-12-16 09:30:00Z", R"(parsing time "2026-12-16 09:30:00Z")" + as + R"(" 09:30:00Z" as "T")"},
      {"2026-12-16t09:30:00Z", R"(parsing time "2026-12-16t09:30:00Z")" + as + R"("t09:30:00Z" as "T")"},
      {"2026-12-16T09:30:00", R"(parsing time "2026-12-16T09:30:00")" + as + R"("" as "Z07:00")"},
      {"2026-12-16T09:30:00z", R"(parsing time "2026-12-16T09:30:00z")" + as + R"("z" as "Z07:00")"},
      {"2026-12-16T09:30:00+0100", R"(parsing time "2026-12-16T09:30:00+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2026-12-16T09:30:00.Z", R"(parsing time "2026-12-16T09:30:00.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2026-12-16T09:3:00Z", R"(parsing time "2026-12-16T09:3:00Z")" + as + R"("3:00Z" as "04")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-12-32T00:00:00Z", R"(parsing time "2026-12-32T00:00:00Z": day out of range)"},
      {"2026-12-16T24:00:00Z", R"(parsing time "2026-12-16T24:00:00Z": hour out of range)"},
      {"2026-12-16T09:60:00Z", R"(parsing time "2026-12-16T09:60:00Z": minute out of range)"},
      {"2026-12-16T09:30:60Z", R"(parsing time "2026-12-16T09:30:60Z": second out of range)"},
      {"2026-12-16T09:30:00+25:00", R"(parsing time "2026-12-16T09:30:00+25:00": time zone offset hour out of range)"},
      {"2026-12-16T09:30:00Zjunk", R"(parsing time "2026-12-16T09:30:00Zjunk": extra text: "junk")"},
      {"2026-12-16T09:30:00Z\xc2\xb5", R"(parsing time "2026-12-16T09:30:00Z\xc2\xb5": extra text: "\xc2\xb5")"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text << " gave " << *t;
    EXPECT_EQ(t.error().Message(), c.message);
  }
  // Callers can also get at the concrete error type and read the failing parts without taking the
  // message apart.
  auto err = ParseRFC3339("x").error();
  const TimeParseError* kind = As<TimeParseError>(err);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->layout_elem, "2006");
  EXPECT_EQ(kind->value_elem, "x");
}

TEST(TimeParse, OtherLayouts) {
  // A fraction after the seconds is accepted even though this layout has none.
  EXPECT_EQ(MustParse("2006-01-02 15:04:05Z07:00", "2026-12-16 09:30:00.25+01:00").FormatRFC3339Nano(),
            "2026-12-16T09:30:00.25+01:00");
  EXPECT_EQ(MustParse(DateTime, "2026-12-16 09:30:00").FormatRFC3339(), "2026-12-16T09:30:00Z");
  EXPECT_EQ(MustParse("20060102T150405.000", "20261216T093000.125").FormatRFC3339Nano(),
            "2026-12-16T09:30:00.125Z");
  // Month names match in any letter case, _2 takes the padding space, and 9:30 with PM becomes
  // hour 21.
  EXPECT_EQ(MustParse("Jan _2 2006 3:04PM", "dec  6 2026 9:30PM").FormatRFC3339(), "2026-12-06T21:30:00Z");
  // Day 60 of a leap year is 31 + 29, so 29 February.
  EXPECT_EQ(MustParse("2006-002", "2024-060").FormatRFC3339(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(MustParse("2006-01-02 MST", "2026-12-16 UTC").Location(), kUTC);
  EXPECT_FALSE(Parse("20060102T150405.000", "20261216T093000.12").has_value());  // needs three digits
  // 2026 has 365 days, so day 366 is refused and does not roll over into 2027.
  EXPECT_FALSE(Parse("2006-002", "2026-366").has_value());

  // A time without zone is read in the location given.
  auto in_fixed = ParseInLocation("2006-01-02T15:04:05", "2026-12-16T09:30:00.5", Location::Fixed("", 7200));
  ASSERT_TRUE(in_fixed.has_value());
  EXPECT_EQ(in_fixed->FormatRFC3339Nano(), "2026-12-16T09:30:00.5+02:00");
}

// Offset and zone name depend on the instant, so one local location must give CET in January and
// CEST in July.
TEST_F(TimeLocal, KeepsZoneOffsetAcrossDST) {
  struct Case {
    Time t;
    std::string rfc3339, string;
  };
  const Location local = Location::Local();
  // On 28 March 12:00 is 11:00 UTC; 24 hours later 11:00 UTC reads 13:00, while AddDate keeps the
  // clock at 12:00. The missing 02:30 is read with the winter offset as 01:30 UTC and shows as
  // 03:30. For the repeated 02:30 in October the second one, at +01:00, is chosen.
  const Case cases[] = {
      {Date(2026, 1, 15, 10, 0, 0, 0, local), "2026-01-15T10:00:00+01:00", "2026-01-15 10:00:00 +0100 CET"},
      {Date(2026, 7, 1, 10, 0, 0, 500000000, local), "2026-07-01T10:00:00.5+02:00",
       "2026-07-01 10:00:00.5 +0200 CEST"},
      {Date(2026, 1, 15, 9, 0, 0, 0, kUTC).Local(), "2026-01-15T10:00:00+01:00", "2026-01-15 10:00:00 +0100 CET"},
      {Unix(1782900000, 0), "2026-07-01T12:00:00+02:00", "2026-07-01 12:00:00 +0200 CEST"},
      // Adding a day across the spring change moves to summer time.
      {Date(2026, 3, 28, 12, 0, 0, 0, local).Add(24 * Hour), "2026-03-29T13:00:00+02:00",
       "2026-03-29 13:00:00 +0200 CEST"},
      {Date(2026, 3, 28, 12, 0, 0, 0, local).AddDate(0, 0, 1), "2026-03-29T12:00:00+02:00",
       "2026-03-29 12:00:00 +0200 CEST"},
      // 02:30 does not exist on the spring-forward day; 02:30 happens twice in autumn.
      {Date(2026, 3, 29, 2, 30, 0, 0, local), "2026-03-29T03:30:00+02:00", "2026-03-29 03:30:00 +0200 CEST"},
      {Date(2026, 10, 25, 2, 30, 0, 0, local), "2026-10-25T02:30:00+01:00", "2026-10-25 02:30:00 +0100 CET"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.rfc3339);
    EXPECT_EQ(c.t.String(), c.string);
    EXPECT_TRUE(c.t.Location().IsLocal());
  }
  EXPECT_EQ(Date(2026, 1, 15, 10, 0, 0, 0, local).UTC().FormatRFC3339(), "2026-01-15T09:00:00Z");
  EXPECT_EQ(Date(2026, 1, 15, 10, 0, 0, 0, local).Zone().name, "CET");
  EXPECT_EQ(Date(2026, 1, 15, 10, 0, 0, 0, local).Zone().offset, 3600);
}

// Parsing picks a location from the offset in the text: UTC for Z, local when the zone has that
// offset at that very instant, and a fixed zone otherwise.
TEST_F(TimeLocal, ParseMatchesLocalOffsets) {
  // An offset the local zone has at that instant gives a local time.
  Time winter = MustParse(RFC3339, "2026-01-15T10:00:00+01:00");
  EXPECT_TRUE(winter.Location().IsLocal());
  EXPECT_EQ(winter.String(), "2026-01-15 10:00:00 +0100 CET");
  // +02:00 is not Belgrade's offset in January: a fixed zone, kept as given.
  Time foreign = MustParse(RFC3339, "2026-01-15T10:00:00+02:00");
  EXPECT_FALSE(foreign.Location().IsLocal());
  EXPECT_EQ(foreign.String(), "2026-01-15 10:00:00 +0200 +0200");
  EXPECT_EQ(foreign.FormatRFC3339(), "2026-01-15T10:00:00+02:00");
  // The same +02:00 that was foreign in January is the summer offset in July, so it now counts as
  // local.
  EXPECT_TRUE(MustParse(RFC3339, "2026-07-15T10:00:00+02:00").Location().IsLocal());
  EXPECT_TRUE(MustParse(RFC3339, "2026-01-15T10:00:00Z").Location().IsUTC());

  // A date-time without offset is read in local time, in winter and in summer.
  const Location local = Location::Local();
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"2026-01-15T10:00:00", "2026-01-15T10:00:00+01:00"},
      {"2026-01-15T10:00:00.500", "2026-01-15T10:00:00.5+01:00"},
      {"2026-07-15T10:00:00,125", "2026-07-15T10:00:00.125+02:00"},
  };
  for (const Case& c : cases) {
    auto t = ParseInLocation("2006-01-02T15:04:05", c.text, local);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
  }
  // The layout must be matched in full: a missing time of day and an offset left over at the end
  // are both errors.
  EXPECT_FALSE(ParseInLocation("2006-01-02T15:04:05", "2026-01-15", local).has_value());
  EXPECT_FALSE(ParseInLocation("2006-01-02T15:04:05", "2026-01-15T10:00:00+01:00", local).has_value());
  // The abbreviation CEST is looked up in the local zone, which gives it the offset +02:00.
  EXPECT_EQ(MustParse("2006-01-02 15:04 MST", "2026-07-15 10:00 CEST").FormatRFC3339(), "2026-07-15T10:00:00+02:00");
}

TEST_F(TimeLocal, NowIsLocalAndCurrent) {
  Time now = Now();
  EXPECT_TRUE(now.Location().IsLocal());
  EXPECT_TRUE(NowUTC().Location().IsUTC());
  // Read after Now, so the skew cannot be negative unless the system clock is set back in between.
  // The upper bound of five seconds leaves room for a slow machine.
  auto sys = std::chrono::system_clock::now();
  Duration skew = FromSystemClock(sys).Sub(now);
  EXPECT_GE(skew, Duration());
  EXPECT_LT(skew, 5 * Second);
  int offset = now.Zone().offset;
  // Either offset is right, depending on the season in which the test runs.
  EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;
}

// Uses the base fixture because it picks its own zones. Local is asked for anew after each switch,
// and the same clock reading must take the offset of the zone then in force.
TEST_F(TimeZone, LocalFollowsTZ) {
  UseZone("UTC");
  EXPECT_EQ(Date(2026, 7, 1, 10, 0, 0, 0, Location::Local()).FormatRFC3339(), "2026-07-01T10:00:00Z");
  UseZone("America/New_York");
  EXPECT_EQ(Date(2026, 7, 1, 10, 0, 0, 0, Location::Local()).String(), "2026-07-01 10:00:00 -0400 EDT");
  UseZone("Asia/Kolkata");
  EXPECT_EQ(Date(2026, 7, 1, 10, 0, 0, 0, Location::Local()).FormatRFC3339(), "2026-07-01T10:00:00+05:30");
}

}  // namespace
}  // namespace mizo::base
