/*
 * Checks the decoding, printing and ordering of applet versions, including the largest field value
 * and answers of the wrong length.
 */
#include "internal/secureelement/version.h"

#include <gtest/gtest.h>

#include "internal/secureelement/status.h"
#include "testing/scripted_transport.h"

namespace mizo::secureelement {
namespace {

using mizo::testing::Hex;
using Bytes = std::vector<std::uint8_t>;

TEST(SEVersion, ParseAndText) {
  // Each group is one big-endian number; 0000000C is 12, hence 3.2.12.
  auto v = ParseVersion(Hex("00000003 00000002 0000000C"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{3, 2, 12}));
  EXPECT_EQ(v->String(), "3.2.12");
  auto big = ParseVersion(Hex("FFFFFFFF 00000000 00000001"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Major, 4294967295);  // unsigned fields, never negative

  // Empty, one byte short and one byte long: the length must match exactly, so extra bytes are
  // refused too.
  for (std::size_t n : {0u, 11u, 13u}) {
    auto bad = ParseVersion(Bytes(n, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), fmt::format("secure element: version response length {}, want 12", n));
    EXPECT_EQ(base::As<ProtocolError>(bad.error()), nullptr);  // a plain error
  }
}

TEST(SEVersion, AtLeast) {
  struct Case {
    Version v;
    Version min;
    bool want;
  };
  // Covers equality and a difference in each position. 4.0.0 against 3.99.99 shows that a higher
  // major outweighs the rest, and 3.10.0 against 3.2.8 would fail if the parts were compared as
  // text.
  const Case cases[] = {
      {{3, 1, 0}, {3, 1, 1}, false}, {{3, 1, 1}, {3, 1, 1}, true}, {{3, 2, 12}, {3, 2, 8}, true},
      {{3, 2, 7}, {3, 2, 8}, false}, {{4, 0, 0}, {3, 99, 99}, true}, {{2, 9, 9}, {3, 0, 0}, false},
      {{0, 0, 0}, {0, 0, 0}, true},  {{3, 10, 0}, {3, 2, 8}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.AtLeast(c.min.Major, c.min.Minor, c.min.Patch), c.want) << c.v.String() << " >= " << c.min.String();
  }
}

}  // namespace
}  // namespace mizo::secureelement
