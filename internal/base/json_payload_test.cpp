#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace mizo::base::json {
namespace {

TEST(JSONPayload, UnwrapStringTakesOnlyOneWholeString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("https://sandbox.example/v")", "https://sandbox.example/v"},
      {R"("")", ""},
      {R"({"a":1})", R"({"a":1})"},               // not a string: as it is
      {"[1]", "[1]"},
      {"", ""},
      {R"("unterminated)", R"("unterminated)"},   // does not decode: as it is
      {R"("a" "b")", R"("a" "b")"},               // more than one value
      {R"( "lead")", R"( "lead")"},               // must begin with the quote
  };
  for (const Case& c : cases) EXPECT_EQ(UnwrapString(c.in), c.want) << c.in;
}

TEST(JSONPayload, EqualCompactIgnoresOnlyWhiteSpaceOutsideStrings) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {R"({"a": 1, "b": [1, 2]})", "{\"a\":1,\n\"b\":[1,2]}", true},
      {R"({"a":"x y"})", R"({"a":"xy"})", false},   // white space inside a string counts
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // member order counts
      {R"({"a":1.0})", R"({"a":1})", false},        // number literals as written
      {R"({"a":"<"})", R"({"a":"\u003c"})", false},  // no escaping before comparing
      {"{not json", "{not json", true},             // invalid: bytes compared
      {"{not json", "{not  json", false},
      {R"({"a":1})", "{\"a\":1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualCompact(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace mizo::base::json
