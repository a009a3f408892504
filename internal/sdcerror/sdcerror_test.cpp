/*
 * Checks the size of the code table, a sample of its texts and the status word mapping. Each test
 * walks a local table of inputs and expected outputs, where an empty expected string marks an
 * input that has no entry.
 */
#include "internal/sdcerror/sdcerror.h"

#include <gtest/gtest.h>

namespace mizo::sdcerror {
namespace {

TEST(SDCError, DescriptionsOfTheCodeTable) {
  EXPECT_EQ(Codes().size(), 27u);
  const std::pair<std::string, std::string> cases[] = {
      {"0000", "All OK"},          {"1100", "Storage 90% Full"},   {"1300", "Smart Card is not present"},
      {"1500", "Pin Code Required"}, {"2310", "Invalid tax labels"}, {"2806", "Invalid Data Format"},
      {"3000", "SDC Time Not Valid"}, {"9999", ""},                 {"", ""},
      {"2806 ", ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(Description(code), text) << code;
}

TEST(SDCError, StatusWordCodes) {
  // 63C1 and 63CF are the two ends of the range rule and 63D0 lies just past it; 6306 is a gap
  // between mapped neighbours.
  const std::pair<std::uint16_t, std::string> cases[] = {
      {0x6301, "1500"}, {0x6302, "2100"}, {0x6303, "2100"}, {0x6304, "2808"}, {0x6305, "2210"},
      {0x6307, "2210"}, {0x6308, "2809"}, {0x6310, "2110"}, {0x6983, "2110"}, {0x63C0, "2110"},
      {0x63C1, "2100"}, {0x63C3, "2100"}, {0x63CF, "2100"}, {0x6700, "2220"}, {0x6A80, "2220"},
      {0x6A82, "2230"}, {0x6A88, ""},     {0x9000, ""},     {0x6306, ""},     {0x63D0, ""},
  };
  for (const auto& [sw, code] : cases) EXPECT_EQ(FromStatusWord(sw), code) << std::hex << sw;
}

}  // namespace
}  // namespace mizo::sdcerror
