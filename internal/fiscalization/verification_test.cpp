/*
 * Tests the URL builder by taking its output apart again. The layout tests build a URL from a
 * default set of inputs, undo the escaping and the base64, and compare slices of the raw bytes at
 * fixed offsets, so a moved field or a changed byte order shows up. A table test spoils the inputs
 * row by row and compares the error text, which also pins the order of the checks. The fixtures
 * inherit the inputs, so each test changes its own fresh copy.
 */
#include "internal/fiscalization/verification.h"

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/fiscalization/fixture_test.h"

namespace mizo::fiscalization {
namespace {

namespace fx = testfixture;

constexpr std::string_view kPrefix = "https://tap.sandbox.suf.purs.gov.rs/v/?vl=";

// Shows n bytes from an offset as spaced hex, so that expected values read in record order and a
// failure prints legibly.
std::string Bytes(std::string_view s, std::size_t from, std::size_t n) {
  return base::HexSpacedUpper(s.substr(from, n));
}

std::string MD5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// The record behind a URL, read back through the standard decoders.
std::string Record(const std::string& url) {
  // These checks are non-fatal because a gtest ASSERT cannot be used in a function that returns a
  // value. A decoding failure yields an empty string, which the callers' later comparisons then
  // meet.
  EXPECT_TRUE(url.starts_with(kPrefix)) << url;
  auto unescaped = base::QueryUnescape(std::string_view(url).substr(kPrefix.size()));
  EXPECT_TRUE(unescaped);
  auto record = base::Base64Decode(unescaped.value_or(""));
  EXPECT_TRUE(record) << record.error().Message();
  return record.value_or("");
}

// A complete set of valid inputs; a test changes only what it is about. Build passes the same uid
// as requester and signer, and reads the fields at call time, so changes must come before it.
struct Inputs {
  base::Result<std::string> Build() const { return VerificationURL(prefix, uid, uid, time, request, sign, taxes); }

  std::string prefix{kPrefix};
  std::string uid = "ABCD1234";
  base::Time time = fx::SDCTime();
  Request request;
  secureelement::SignInvoiceResult sign = fx::SignResult();
  // The amount counts 10^-4 units, so 4418000 is 441.8000.
  tax::Result taxes{.GroupID = 7, .Labels = {}, .Categories = {}, .Total = tax::Amount{4418000}};
};

class VerificationRecord : public ::testing::Test, protected Inputs {};
class VerificationURLChecks : public ::testing::Test, protected Inputs {};

TEST_F(VerificationRecord, LayoutWithoutBuyer) {
  auto url = Build();
  ASSERT_TRUE(url) << url.error().Message();
  std::string r = Record(*url);
  // 44 fixed bytes with no buyer, 256 of internal data, 256 of signature and 16 of digest make
  // 572.
  ASSERT_EQ(r.size(), 572u);
  EXPECT_EQ(static_cast<uint8_t>(r[0]), 3);
  EXPECT_EQ(r.substr(1, 8), "ABCD1234");
  EXPECT_EQ(r.substr(9, 8), "ABCD1234");
  EXPECT_EQ(Bytes(r, 17, 4), "12 00 00 00");  // total counter 18, little-endian
  EXPECT_EQ(Bytes(r, 21, 4), "0E 00 00 00");  // transaction-type counter 14
  EXPECT_EQ(Bytes(r, 25, 8), "D0 69 43 00 00 00 00 00");  // 441.8000 unrounded, little-endian
  EXPECT_EQ(Bytes(r, 33, 8), "00 00 01 8E 0E 21 0A 28");  // milliseconds, big-endian
  EXPECT_EQ(Bytes(r, 41, 3), "00 00 00");
  EXPECT_EQ(r.substr(44, 256), std::string(sign.EncryptedInternalData.begin(), sign.EncryptedInternalData.end()));
  EXPECT_EQ(r.substr(300, 256), std::string(sign.Signature.begin(), sign.Signature.end()));
  // The digest starts at 300 + 256 = 556 and covers all the bytes before it, the signature
  // included.
  EXPECT_EQ(r.substr(556), MD5(r.substr(0, 556)));
  // 572 bytes are 764 base64 characters, escaped without a +, / or =.
  std::string escaped = url->substr(kPrefix.size());
  EXPECT_EQ(base::QueryUnescape(escaped)->size(), 764u);
  EXPECT_EQ(escaped.find_first_of("+/="), std::string::npos);
}

TEST_F(VerificationRecord, BuyerTypesAndLongInternalData) {
  request.BuyerID = "10:123456789";
  request.InvoiceType = InvoiceType::Training;
  request.TransactionType = TransactionType::Refund;
  sign = fx::SignResult(512);
  auto url = Build();
  ASSERT_TRUE(url) << url.error().Message();
  std::string r = Record(*url);
  // 828 is the size with 512 internal bytes and no buyer (316 + 512); the buyer id adds its 12
  // bytes.
  ASSERT_EQ(r.size(), 828u + 12u);
  // Invoice type 3, transaction type 1, and 0C for the 12 bytes of buyer id that follow. From here
  // each offset is 12 higher than without a buyer, so internal data starts at 56 instead of 44.
  EXPECT_EQ(Bytes(r, 41, 3), "03 01 0C");
  EXPECT_EQ(r.substr(44, 12), "10:123456789");
  EXPECT_EQ(r.substr(56, 512), std::string(sign.EncryptedInternalData.begin(), sign.EncryptedInternalData.end()));
  EXPECT_EQ(r.substr(568, 256), std::string(sign.Signature.begin(), sign.Signature.end()));
  EXPECT_EQ(r.substr(824), MD5(r.substr(0, 824)));
}

TEST_F(VerificationRecord, TimeAndTotalEdges) {
  // The time is the instant, whatever zone it is shown in; a negative total
  // keeps its two's complement.
  time = base::UnixMilli(1).In(base::Location::Fixed("", 3600));
  taxes.Total = tax::Amount{-2};
  auto url = Build();
  ASSERT_TRUE(url);
  std::string r = Record(*url);
  EXPECT_EQ(Bytes(r, 33, 8), "00 00 00 00 00 00 00 01");
  // -2 is FF FF FF FF FF FF FF FE in two's complement, and little-endian order puts the FE first.
  EXPECT_EQ(Bytes(r, 25, 8), "FE FF FF FF FF FF FF FF");
}

TEST_F(VerificationRecord, PrefixIsUsedUnchangedAndQueryValueIsEscaped) {
  auto url = Build();
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with(kPrefix));
  // Nothing in the value may end it or the query: base64's + / = escaped.
  const std::string_view value = std::string_view(*url).substr(kPrefix.size());
  // Percent is the one character allowed beyond letters and digits, as it introduces the escapes.
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
            std::string_view::npos)
      << value;
  EXPECT_EQ(base::QueryUnescape(value), base::Base64Encode(Record(*url)));
}

// Rows with two bad inputs prove the order: the message must be that of the check that comes
// first. The Cyrillic row shows that the buyer limit counts bytes, not letters: 11 letters of 2
// bytes each in UTF-8 are 22, over the limit of 20.
TEST_F(VerificationURLChecks, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string want;
  };
  const std::string uid_msg = "verification URL requires 8-byte requestedBy and signedBy";
  const Case cases[] = {
      {"7-byte UID and empty prefix", [](auto& t) { t.uid = "ABCD123"; t.prefix.clear(); }, uid_msg},
      {"9-byte UID", [](auto& t) { t.uid = "ABCD12345"; }, uid_msg},
      {"21-byte buyer", [](auto& t) { t.request.BuyerID = std::string(21, '1'); }, "buyer ID too long"},
      {"11 Cyrillic letters", [](auto& t) { t.request.BuyerID = "ПИБПИБПИБПИ"; }, "buyer ID too long"},
      {"empty prefix", [](auto& t) { t.prefix.clear(); }, "verification URL prefix is required"},
      {"255 internal bytes", [](auto& t) { t.sign.EncryptedInternalData.resize(255); },
       "verification URL requires 256 or 512 encrypted internal bytes"},
      {"no internal data and short signature",
       [](auto& t) { t.sign.EncryptedInternalData.clear(); t.sign.Signature.resize(128); },
       "verification URL requires 256 or 512 encrypted internal bytes"},
      {"128-byte signature", [](auto& t) { t.sign.Signature.resize(128); },
       "verification URL requires 256-byte signature"},
  };
  for (const auto& c : cases) {
    // New inputs for each row, so that one row's damage does not carry over and mask the next
    // row's error.
    Inputs t;
    c.change(t);
    auto url = t.Build();
    ASSERT_FALSE(url) << c.name;
    EXPECT_EQ(url.error().Message(), c.want) << c.name;
  }
  // Uses the fixture's own inputs, which the loop never touched, to show that the limit itself is
  // accepted.
  request.BuyerID = std::string(20, '1');
  EXPECT_TRUE(Build()) << "20 bytes is the limit";
}

}  // namespace
}  // namespace mizo::fiscalization
