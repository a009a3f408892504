#include "internal/base/jsontime.h"

#include <gtest/gtest.h>

namespace mizo::base::json {
namespace {

Result<Time> DecodeFrom(std::string_view text, Time start = {}) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  Time t = start;
  MIZO_TRY_VOID(DecodeTime(*v, &t));
  return t;
}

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

}  // namespace
}  // namespace mizo::base::json
