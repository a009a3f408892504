/*
 * Checks the JSON form of times in both directions, comparing results mostly by their RFC 3339
 * text so that the offset counts as well as the instant. Reading is tested through the decoder
 * alone and through an object reader's field; writing is tested through a complete object, because
 * a writer's error is seen when it is finished.
 */
#include "internal/base/jsontime.h"

#include <gtest/gtest.h>

namespace mizo::base::json {
namespace {

// The target begins as start, so a decoder that leaves it alone gives start back. A JSON syntax
// error comes out as a failure just like a decoding error.
Result<Time> DecodeFrom(std::string_view text, Time start = {}) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  Time t = start;
  MIZO_TRY_VOID(DecodeTime(*v, &t));
  return t;
}

// The offset survives reading: the text comes back with +01:00, and only the explicit conversion
// moves 10:20:30.12 to 09:20:30.12Z.
TEST(JSONTime, ReadsRFC3339KeepingTheOffset) {
  auto t = DecodeFrom(R"("2024-03-05T10:20:30.12+01:00")");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->FormatRFC3339Nano(), "2024-03-05T10:20:30.12+01:00");
  EXPECT_EQ(t->UTC().FormatRFC3339Nano(), "2024-03-05T09:20:30.12Z");
}

TEST(JSONTime, NullLeavesTheTarget) {
  const Time start = Unix(1700000000, 0).UTC();
  auto t = DecodeFrom("null", start);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, start);
}

TEST(JSONTime, RefusesOtherKindsAndBadTexts) {
  struct Case {
    std::string_view json;
    std::string_view want;  // prefix of the error text
  };
  const Case cases[] = {
      {"12", "Time.UnmarshalJSON: input is not a JSON string"},
      {"{}", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"("")", "parsing time \"\""},
      {R"("2024-13-01T00:00:00Z")", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
  };
  for (const Case& c : cases) {
    auto t = DecodeFrom(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_TRUE(t.error().Message().starts_with(c.want)) << c.json << ": " << t.error().Message();
  }
}

// The "AT" case shows that keys match without regard to letter case. The null case must give the
// starting time, since 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z.
TEST(JSONTime, ObjectReaderTimeField) {
  const Time start = Unix(1700000000, 0).UTC();
  struct Case {
    std::string_view json;
    std::string_view want;  // the time read, or the error text
    bool ok = true;
  };
  const Case cases[] = {
      {R"({"at":"2024-03-05T10:20:30.12+01:00"})", "2024-03-05T10:20:30.12+01:00"},
      {R"({"AT":"2024-03-05T10:20:30Z"})", "2024-03-05T10:20:30Z"},
      {R"({"at":null})", "2023-11-14T22:13:20Z"},
      {R"({"at":12})", "Time.UnmarshalJSON: input is not a JSON string", false},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    Time t = start;
    // The field is registered with its target first; t is filled in only when Read runs.
    auto read = ObjectReader("Record").Time("at", &t).Read(*v);
    if (c.ok) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().Message();
      EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().Message(), c.want) << c.json;
    }
  }
}

TEST(JSONTime, WritesGoMarshalJSONForm) {
  constexpr std::string_view kOutOfRange =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]";
  const Location plus_one = Location::Fixed("", 3600);
  struct Case {
    std::string_view name;
    Time t;
    std::string_view want;  // the JSON text, or the error when out of range
    bool ok = true;
  };
  // Years 0 and 9999 are the accepted bounds, with -1 and 10000 just outside them. In the offset
  // case 23:30 UTC on the last day of 9999 becomes 00:30 on 1 January 10000 at +01:00, so it fails
  // although its UTC year is in range.
  const Case cases[] = {
      {"zero", Time{}, R"("0001-01-01T00:00:00Z")"},
      {"year 0", Date(0, 1, 1, 0, 0, 0, 0, Location::UTC()), R"("0000-01-01T00:00:00Z")"},
      {"year 9999", Date(9999, 12, 31, 23, 59, 59, 999999999, Location::UTC()),
       R"("9999-12-31T23:59:59.999999999Z")"},
      {"fraction trimmed", Date(2024, 3, 5, 10, 20, 30, 120000000, Location::UTC()),
       R"("2024-03-05T10:20:30.12Z")"},
      {"offset kept", Date(2024, 3, 5, 10, 20, 30, 0, plus_one), R"("2024-03-05T10:20:30+01:00")"},
      // The year is the one shown in the value's own zone.
      {"year 10000 by offset", Date(9999, 12, 31, 23, 30, 0, 0, Location::UTC()).In(plus_one),
       kOutOfRange, false},
      {"year -1", Date(-1, 12, 31, 0, 0, 0, 0, Location::UTC()), kOutOfRange, false},
      {"year 10000", Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC()), kOutOfRange, false},
  };
  for (const Case& c : cases) {
    Writer w;
    // The chain runs to its end even when the time is refused; the writer holds the error until
    // Finish returns it.
    w.BeginObject().Key("t").Time(c.t).EndObject();
    auto got = w.Finish();
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // Doubled braces are literal ones in a fmt pattern, so this expects {"t":...} with the
      // wanted text inside.
      EXPECT_EQ(*got, fmt::format(R"({{"t":{}}})", c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace mizo::base::json
