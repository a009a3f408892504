/*
 * Compares the built commands byte by byte with hex literals, and covers the refusals and the size
 * limit. Variable-length data comes from Pattern, and Concat joins header, data and trailer into
 * the expected command. The expected checksum is computed by a direct zlib call, so it does not
 * depend on the code under test. Most cases run with the CRC flag both off and on, because the
 * flag changes P1 P2, Lc and the trailer together.
 */
#include "internal/secureelement/apdu/apdu.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testing/scripted_transport.h"

namespace mizo::secureelement::apdu {
namespace {

using mizo::testing::Hex;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Repeatable filler starting 07 26 45. The step 31 is odd, so the values repeat only after 256
// bytes, and a dropped or shifted byte breaks the comparison.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// One call over the whole buffer, with the bytes split here again, checks both the piecewise loop
// of CRC32 and the byte order used by WithCRC.
Bytes BigEndianCRC(const Bytes& data) {
  uLong c = crc32(0L, data.data(), static_cast<uInt>(data.size()));
  return {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
          static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
}

TEST(APDUBuilders, FixedCommandsMatchTable) {
  struct Case {
    const char* label;
    Bytes got;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT SE", SelectSecureElement(),
       // AID A0 00 00 07 48 followed by "FJI-TaxCore".
       "00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65 00"},
      {"GET SE VERSION", GetVersion(), "88 08 00 00 00"},
      {"EXPORT CERTIFICATE", ExportCertificate(), "88 04 04 00 00 00 00"},
      {"GET CERT PARAMS", GetCertParams(), "88 33 00 00 00"},
      {"GET PIN TRIES LEFT", GetPINTriesLeft(), "88 16 04 00 00"},
      {"EXPORT TAXCORE PUBLIC KEY", ExportTaxCorePublicKey(), "88 07 04 00 00 00 00"},
      {"AMOUNT STATUS", AmountStatus(), "88 14 04 00 00"},
      {"GET LAST SIGNED INVOICE", GetLastSignedInvoice(false), "88 15 04 00 00 00 00"},
      {"GET LAST SIGNED INVOICE crc", GetLastSignedInvoice(true), "88 15 01 02 00 00 00"},
      {"START AUDIT", StartAudit(false), "88 21 04 00 00 00 00"},
      {"START AUDIT crc", StartAudit(true), "88 21 01 02 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.label;
}

TEST(APDUBuilders, VerifyPINEncodings) {
  // The 0 in 8067 shows that a zero digit still takes up a byte, 00 or 30 depending on the
  // encoding.
  EXPECT_EQ(*VerifyPIN("8067", false), Hex("88 11 00 00 04 08 00 06 07"));
  EXPECT_EQ(*VerifyPIN("8067", true), Hex("88 11 00 00 04 38 30 36 37"));
  EXPECT_EQ(VerifyPIN("4444", false)->back(), 0x04);
  EXPECT_EQ(VerifyPIN("4444", true)->back(), 0x34);

  struct Bad {
    std::string pin;
    const char* text;
  };
  const Bad bad[] = {
      {"806", "PIN must contain exactly four digits"},
      {"80670", "PIN must contain exactly four digits"},
      {"", "PIN must contain exactly four digits"},
      // Four characters of two bytes each: the length counts bytes.
      {"\u0661\u0662\u0663\u0664", "PIN must contain exactly four digits"},
      {"80a7", "PIN must be decimal digits"},
      {"80 7", "PIN must be decimal digits"},
  };
  // Validation must not depend on the encoding, so each bad PIN is expected to give the same text
  // in both.
  for (bool ascii : {false, true}) {
    for (const Bad& b : bad) {
      auto r = VerifyPIN(b.pin, ascii);
      // Has to be fatal, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << b.pin;
      EXPECT_EQ(r.error().Message(), b.text) << b.pin;
    }
  }
}

TEST(APDUBuilders, SignInvoicePlainAndCRC) {
  const Bytes payload = Pattern(100);
  auto plain = SignInvoice(payload, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Concat({Hex("88 13 04 00 00 00 64"), payload, Hex("00 00")}));
  // 7 header bytes + 100 payload bytes + 2 Le bytes.
  EXPECT_EQ(plain->size(), 109u);

  auto crc = SignInvoice(payload, true);
  ASSERT_TRUE(crc);
  // Lc grows from 0x64 to 0x68 for the four CRC bytes, while the Le stays outside the count.
  EXPECT_EQ(*crc, Concat({Hex("88 13 01 02 00 00 68"), payload, BigEndianCRC(payload), Hex("00 00")}));
}

TEST(APDUBuilders, EndAuditAndDirective) {
  const Bytes proof = Pattern(256);
  auto plain = EndAudit(proof, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Concat({Hex("88 20 04 00 00 01 00"), proof}));
  // 7 + 256 with no Le at the end, unlike the invoice command; the CRC form below adds four bytes
  // to reach 267.
  EXPECT_EQ(plain->size(), 263u);
  auto crc = EndAudit(proof, true);
  ASSERT_TRUE(crc);
  EXPECT_EQ(*crc, Concat({Hex("88 20 01 02 00 01 04"), proof, BigEndianCRC(proof)}));
  EXPECT_EQ(crc->size(), 267u);

  const Bytes directive = Pattern(512);
  EXPECT_EQ(*ForwardSecureElementDirective(directive, false),
            Concat({Hex("88 40 04 00 00 02 00"), directive}));
  EXPECT_EQ(*ForwardSecureElementDirective(directive, true),
            Concat({Hex("88 40 01 02 00 02 04"), directive, BigEndianCRC(directive)}));

  for (bool crc_flag : {false, true}) {
    // 255 and 257 sit on either side of the only accepted proof length. The directive is tried
    // with 256 bytes, a valid proof length, to show that the two limits are not mixed up.
    EXPECT_EQ(EndAudit(Pattern(255), crc_flag).error().Message(), "audit proof length 255, want 256");
    EXPECT_EQ(EndAudit(Pattern(257), crc_flag).error().Message(), "audit proof length 257, want 256");
    EXPECT_EQ(ForwardSecureElementDirective(Pattern(256), crc_flag).error().Message(),
              "directive length 256, want 512");
  }
}

TEST(APDUBuilders, ExtendedLengthLimit) {
  for (bool crc : {false, true}) {
    auto at_limit = SignInvoice(Pattern(65531), crc);
    ASSERT_TRUE(at_limit) << crc;
    const std::size_t lc = crc ? 65535 : 65531;
    // Bytes 5 and 6 hold Lc, after class, INS, P1, P2 and the 00 of the extended form. At the
    // limit they read FF FB plain and FF FF with the CRC.
    EXPECT_EQ((*at_limit)[5], lc >> 8);
    EXPECT_EQ((*at_limit)[6], lc & 0xFF);
    EXPECT_EQ(at_limit->size(), 7 + lc + 2);

    // 65532 would still fit a two-byte Lc without a CRC, yet it is refused for both flag values,
    // so the limit does not move with the flag.
    auto over = WithCRC(Pattern(65532), crc);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "APDU data too large: 65532");
    EXPECT_FALSE(Case3Extended(0x20, Pattern(65532), crc));
  }
}

TEST(APDUBuilders, CRC32IsIEEE) {
  // The well-known check value of CRC-32/IEEE over "123456789".
  const std::string check = "123456789";
  EXPECT_EQ(CRC32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
  // The trailer CB F4 39 26 has the high byte first, which a check of the number alone would not
  // show.
  auto framed = WithCRC(Bytes(check.begin(), check.end()), true);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->data, Concat({Bytes(check.begin(), check.end()), Hex("CB F4 39 26")}));
  EXPECT_EQ(framed->p1, 0x01);
  EXPECT_EQ(framed->p2, 0x02);
}

}  // namespace
}  // namespace mizo::secureelement::apdu
