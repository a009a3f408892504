#include "cmd/mizo/tools/taxcore_init.h"

#include <gtest/gtest.h>

#include <string>

namespace mizo::cmd {
namespace {

TEST(TaxCoreInit, InitCommandTypesAreComparedInFull) {
  for (std::int64_t type : {0, 1, 2, 7}) EXPECT_TRUE(IsInitCommandType(type)) << type;
  // 256 and 263 are 0 and 7 in the journal's 8 bits, but not initialization.
  for (std::int64_t type : {3, 4, 5, 8, 255, 256, 257, 263, -256}) EXPECT_FALSE(IsInitCommandType(type)) << type;
}

TEST(TaxCoreInit, StringPayloads) {
  struct Case {
    std::string payload, want;
  } cases[] = {
      {R"("https://sandbox.test/v/")", "https://sandbox.test/v/"},
      {" \"time.sandbox.test\"\n", "time.sandbox.test"},  // JSON with white space around
      {R"("a\"b")", R"(a"b)"},                            // escapes decoded
      {"https://sandbox.test/v/", "https://sandbox.test/v/"},  // plain text
      {"\t\"https://sandbox.test/v/\n", "https://sandbox.test/v/"},  // unterminated: cut
      {"\" https://sandbox.test/v/\r", "https://sandbox.test/v/\r"},  // only \", blank, tab, LF are cut
      {"123", "123"},                                     // not a string: the raw text
      {R"({"url":"x"})", R"({"url":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustStringPayload(c.payload, "SetTimeServerURL"), c.want) << c.payload;
}

TEST(TaxCoreInit, EmptyStringPayloadStops) {
  for (const std::string payload : {"", "null", R"("")", "\" \t\n\"\""}) {
    SCOPED_TRACE(payload);
    EXPECT_EXIT(MustStringPayload(payload, "SetVerificationURL"), ::testing::ExitedWithCode(1),
                "^mizo: SetVerificationURL payload is empty — STOP\n$");
  }
}

TEST(TaxCoreInit, SummarizeJSON) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"country":"RS","port":443,"rate":1.50,"list":[1, 2],"nested":{"a" : null},"on":true,"off":null})",
       R"(country=RS, port=443, rate=1.50, list=[1,2], nested={"a":null}, on=true, off=null)"},
      {R"({"a":1,"b":2,"a":3})", "b=2, a=3"},  // a member given twice: the later
      {R"({"k":"\u003c"})", "k=<"},
      {"{}", ""},
      {"[1,2]", "(5 bytes)"},
      {R"("text")", "(6 bytes)"},
      {"{broken", "(7 bytes)"},
      {"", "(0 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeJSON(c.json), c.want) << c.json;
}

}  // namespace
}  // namespace mizo::cmd
