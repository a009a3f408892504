/*
 * Checks the signed payload byte by byte against its documented layout, then its length, its
 * refusals and the two field encoders alone. Expected bytes are written as spaced hex, so a
 * shifted or reversed field is visible in the failure text. Since these bytes are what gets
 * signed, a changed expectation here means a changed format and not just a changed test.
 */
#include "internal/fiscalization/payload.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace mizo::fiscalization {
namespace {

using Bytes = std::vector<uint8_t>;

// The range must lie inside b, because subspan does not check it; callers assert the size of the
// payload first.
std::string Hex(const Bytes& b, std::size_t from, std::size_t n) {
  return base::HexSpacedUpper(std::span<const uint8_t>(b).subspan(from, n));
}

base::Time Example() { return base::Date(2024, 3, 5, 10, 20, 30, 120000000, base::Location::UTC()); }

// Order ids run from 1, because 0 is refused, and the total is the sum of the amounts: for n = 2
// they are 1000 and 2000, with a total of 3000. The refusal test starts from such a valid result
// and spoils a single value.
tax::Result Categories(int n) {
  tax::Result r;
  for (int i = 0; i < n; i++) {
    r.Categories.push_back({.OrderID = static_cast<uint8_t>(i + 1), .Name = "c", .Amount = tax::Amount{1000 * (i + 1)}});
    r.Total.value += 1000 * (i + 1);
  }
  return r;
}

TEST(Payload, LayoutOfTheExample) {
  Request req;
  req.BuyerID = "10:123456789";
  req.InvoiceType = InvoiceType::Copy;
  req.TransactionType = TransactionType::Refund;
  tax::Result taxes;
  // The total is deliberately not the sum of the category amounts below: Payload writes both as
  // given and does not compare them.
  taxes.Total = tax::Amount{1234567};
  taxes.Categories = {{.OrderID = 4, .Name = "ПДВ", .Amount = tax::Amount{205761}},
                      {.OrderID = 6, .Name = "Акциза", .Amount = tax::Amount{(int64_t{1} << 56) - 1}}};

  auto p = Payload(req, Example(), "123456789", taxes);
  ASSERT_TRUE(p) << p.error().Message();
  const Bytes& b = *p;
  // Fatal on a mismatch, since the checks below read at fixed offsets up to byte 73.
  ASSERT_EQ(b.size(), 58u + 16u);
  // 0x018E0E210A28 is 1709634030120 milliseconds; its last three digits are the 120000000
  // nanoseconds of Example.
  EXPECT_EQ(Hex(b, 0, 8), "00 00 01 8E 0E 21 0A 28");
  EXPECT_EQ(Hex(b, 8, 20), "00 00 00 00 00 00 00 00 00 00 00 31 32 33 34 35 36 37 38 39");
  EXPECT_EQ(Hex(b, 28, 20), "00 00 00 00 00 00 00 00 31 30 3A 31 32 33 34 35 36 37 38 39");
  EXPECT_EQ(b[48], 2);
  EXPECT_EQ(b[49], 1);
  // 1234567 is 0x12D687, with four zero bytes in front to fill the seven.
  EXPECT_EQ(Hex(b, 50, 7), "00 00 00 00 12 D6 87");
  EXPECT_EQ(b[57], 2);
  EXPECT_EQ(Hex(b, 58, 8), "04 00 00 00 00 03 23 C1");
  // 2^56 - 1 is the largest amount that fits, so all seven amount bytes are FF and must not spill
  // into the order id 06.
  EXPECT_EQ(Hex(b, 66, 8), "06 FF FF FF FF FF FF FF");
}

TEST(Payload, LengthIsFiftyEightPlusEightPerCategory) {
  for (int n : {0, 1, 12}) {
    auto p = Payload(Request{}, Example(), "123456789", Categories(n));
    ASSERT_TRUE(p) << n << ": " << p.error().Message();
    EXPECT_EQ(p->size(), 58u + 8u * static_cast<std::size_t>(n));
  }
  // An empty buyer id is twenty zero bytes.
  auto p = Payload(Request{}, Example(), "123456789", Categories(0));
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->begin() + 28, p->begin() + 48), Bytes(20, 0));
  EXPECT_EQ((*p)[57], 0);
}

// Several rows are wrong in more than one way, which fixes the order of the checks: the zero time
// comes with 13 categories and must win, and the 13 categories come with a 30-byte TIN and must
// win over it.
TEST(Payload, RefusalsInOrder) {
  Request plain;
  Request long_buyer;
  long_buyer.BuyerID = std::string(21, '1');
  Request tab_buyer;
  tab_buyer.BuyerID = "10:\t1";
  Request cyrillic_buyer;
  cyrillic_buyer.BuyerID = "ПИБ";
  tax::Result negative_total = Categories(1);
  negative_total.Total.value = -1;
  tax::Result huge_total;
  huge_total.Total.value = int64_t{1} << 56;
  tax::Result zero_order = Categories(1);
  zero_order.Categories[0].OrderID = 0;
  tax::Result negative_category = Categories(2);
  negative_category.Categories[1].Amount.value = -1;

  struct Case {
    const char* name;
    // Only a reference, so the requests above must outlive the table; the tax results are copied
    // into it.
    const Request& req;
    base::Time time;
    std::string tin;
    tax::Result taxes;
    std::string want;
  };
  const Case cases[] = {
      {"zero time", plain, base::Time(), "123456789", Categories(13), "SDC datetime is required"},
      {"13 categories", plain, Example(), std::string(30, 'x'), Categories(13), "at most 12 tax categories"},
      {"long TIN", plain, Example(), std::string(21, '1'), Categories(1), "identifier too long: 21 > 20"},
      {"long buyer", long_buyer, Example(), "123456789", Categories(1), "identifier too long: 21 > 20"},
      {"tab", tab_buyer, Example(), "123456789", Categories(1), "identifier must be printable ASCII"},
      {"cyrillic", cyrillic_buyer, Example(), "123456789", Categories(1), "identifier must be printable ASCII"},
      {"negative total", plain, Example(), "123456789", negative_total, "negative invoice total"},
      {"huge total", plain, Example(), "123456789", huge_total, "amount exceeds 7-byte field"},
      {"order id 0", plain, Example(), "123456789", zero_order, "invalid tax category result"},
      {"negative category", plain, Example(), "123456789", negative_category, "invalid tax category result"},
  };
  for (const auto& c : cases) {
    auto p = Payload(c.req, c.time, c.tin, c.taxes);
    // Fatal, because the next line reads the error, which exists only after a failure.
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
  }
}

TEST(Payload, PaddedASCIIField) {
  EXPECT_EQ(*PaddedASCII("", 4), Bytes(4, 0));
  EXPECT_EQ(*PaddedASCII("ab", 4), (Bytes{0, 0, 'a', 'b'}));
  // Space (0x20) and tilde (0x7E) are the two ends of the accepted range, and a text as long as
  // the field gets no padding.
  EXPECT_EQ(*PaddedASCII(" ~~~", 4), (Bytes{' ', '~', '~', '~'}));
  EXPECT_FALSE(PaddedASCII(std::string("a\x7f"), 4));
  // The explicit length 2 keeps the NUL in the string. A NUL inside the text has to be refused, as
  // it would look like padding.
  EXPECT_FALSE(PaddedASCII(std::string("a\0", 2), 4));
}

TEST(Payload, Amount7Bounds) {
  // The largest accepted value and, further down, the first refused one, 2^56, enclose the limit.
  auto max = Amount7((uint64_t{1} << 56) - 1);
  ASSERT_TRUE(max);
  for (uint8_t b : *max) EXPECT_EQ(b, 0xFF);
  auto one = Amount7(0x010203);
  ASSERT_TRUE(one);
  EXPECT_EQ(base::HexSpacedUpper(std::span<const uint8_t>(*one)), "00 00 00 00 01 02 03");
  auto over = Amount7(uint64_t{1} << 56);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "amount exceeds 7-byte field");
}

}  // namespace
}  // namespace mizo::fiscalization
