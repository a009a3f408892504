/*
 * Checks the base64 encoder and decoder against tables of literal inputs and results. Valid texts
 * go through both directions, and line breaks are tried inside a quantum and inside its padding.
 * Corrupt texts must fail with a Base64Error holding an exact byte offset. The partial decoder
 * must also return the bytes decoded ahead of the error. The tests share no state, so their order
 * does not matter.
 */
#include "internal/base/base64.h"

#include <vector>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

TEST(Base64, EncodesAndDecodesRFC4648Vectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last input passes its length, 4, because a string built from the bare literal would end
  // before the \x00 byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00", 4), "//79AA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, c.plain);
  }
  // A vector picks the span overload. The 16 bits of fb ff split into 62, 63 and, padded with two
  // zero bits, 60: '+', '/' and '8'.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(bytes), "+/8=");
}

TEST(Base64, SkipsLineBreaks) {
  auto decoded = Base64Decode("Zm9v\r\nYm\nFy\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "foobar");
  // Newlines are skipped both before the second '=' and before the check for text after the
  // padding.
  decoded = Base64Decode("Zg=\n=\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "f");
}

// Go's own corrupt-input table: the offset Go reports, or -1 for valid input.
TEST(Base64, RejectsCorruptInputAtGoOffsets) {
  struct Case {
    std::string in;
    long offset;
  };
  // Input that runs out inside a quantum reports where the quantum began: "AAAAAA" stops after two
  // symbols, so 6 - 2 = 4. A missing second '=' reports the text's length instead, hence 3 for
  // "AA=".
  const Case cases[] = {
      {"", -1},           {"\n", -1},        {"AAA=\n", -1},     {"AAAA\n", -1},
      {"!!!!", 0},        {"====", 0},       {"x===", 1},        {"=AAA", 0},
      {"A=AA", 1},        {"AA=A", 2},       {"AA==A", 4},       {"AAA=AAAA", 4},
      {"AAAAA", 4},       {"AAAAAA", 4},     {"A=", 1},          {"A==", 1},
      {"AA=", 3},         {"AA==", -1},      {"AAA=", -1},       {"AAAA", -1},
      {"AAAAAA=", 7},     {"YWJjZA=====", 8}, {"A!\n", 1},       {"A=\n", 1},
      {"Zm9v-_", 4},      {"Zm9v Zm9v", 4},
  };
  for (const Case& c : cases) {
    auto decoded = Base64Decode(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(decoded.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.in;
    const auto* rec = As<Base64Error>(decoded.error());
    ASSERT_NE(rec, nullptr) << c.in;
    EXPECT_EQ(static_cast<long>(rec->offset), c.offset) << c.in;
    EXPECT_EQ(decoded.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, PartialKeepsWholeQuantaBeforeTheError) {
  struct Case {
    std::string in;
    std::string bytes;
    long offset;  // -1: no error
  };
  const Case cases[] = {
      {"Zm9vYmFy", "foobar", -1},
      {"Zm9vYmFy!", "foobar", 8},
      {"Zm9vYm!y", "foo", 6},   // the broken quantum gives nothing
      {"Zm9vY", "foo", 4},      // missing padding
      {"Zm9vYg==Zm9v", "foob", 8},  // text after padding: the padded quantum counts
      {"!!!!", "", 0},
  };
  for (const Case& c : cases) {
    Base64Partial r = Base64DecodePartial(c.in);
    // Compared before the branch on offset, so failing inputs have their bytes checked too.
    EXPECT_EQ(r.bytes, c.bytes) << c.in;
    if (c.offset < 0) {
      EXPECT_FALSE(r.Err) << c.in;
    } else {
      const auto* rec = As<Base64Error>(r.Err);
      ASSERT_NE(rec, nullptr) << c.in;
      EXPECT_EQ(static_cast<long>(rec->offset), c.offset) << c.in;
    }
  }
}

}  // namespace
}  // namespace mizo::base
