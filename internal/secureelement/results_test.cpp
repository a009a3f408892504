/*
 * Checks the answer parsers on synthetic bytes, covering accepted layouts, lengths just off the
 * accepted ones and damaged checksums. SignAnswer builds a recognisable sign result and WithCRC
 * appends a checksum, so the same body can be tried in both forms. ProblemOf reduces an error to
 * its problem text for comparison.
 */
#include "internal/secureelement/results.h"

#include <gtest/gtest.h>

#include "internal/secureelement/apdu/apdu.h"
#include "testing/scripted_transport.h"

namespace mizo::secureelement {
namespace {

using mizo::testing::Hex;

std::string ProblemOf(const base::Error& err) {
  auto* p = base::As<ProtocolError>(err);
  // An error of another kind yields a text naming it, so the comparison fails readably instead of
  // dereferencing null.
  return p ? p->Problem : "<not a ProtocolError: " + err.Message() + ">";
}

// A sign result of n bytes with counters tx and total; each other byte holds
// its index so that slices can be recognised.
Bytes SignAnswer(std::size_t n, std::uint32_t tx, std::uint32_t total) {
  Bytes b(n);
  // The index wraps at 256, so byte 256 holds 0 again.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 4; ++i) {
    // Big-endian: the shifts run 24, 16, 8, 0.
    b[57 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tx >> (24 - 8 * i));
    b[61 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  }
  return b;
}

Bytes WithCRC(Bytes b) {
  // The checksum is taken before anything is appended, so it covers the body alone.
  const std::uint32_t c = apdu::CRC32(b);
  for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(c >> shift));
  return b;
}

TEST(SEResults, ParseResponse) {
  auto r = ParseResponse(Hex("01 02 6A 88"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, Hex("01 02"));
  EXPECT_EQ(r->SW, 0x6A88);

  auto only_sw = ParseResponse(Hex("90 00"));
  ASSERT_TRUE(only_sw);
  EXPECT_TRUE(only_sw->Data.empty());
  EXPECT_EQ(only_sw->SW, SWSuccess);

  // The two lengths too short to hold a status word.
  for (const Bytes& short_answer : {Bytes{}, Hex("90")}) {
    auto bad = ParseResponse(short_answer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "secure element protocol: APDU response shorter than status word");
  }
}

TEST(SEResults, SignInvoiceLayouts) {
  for (std::size_t n : {577u, 833u}) {
    const Bytes answer = SignAnswer(n, 0x01020304, 0x0A0B0C0D);
    for (bool crc : {false, true}) {
      auto r = ParseSignInvoiceResponse(crc ? WithCRC(answer) : answer, crc);
      ASSERT_TRUE(r) << n << " crc=" << crc << ": " << r.error().Message();
      EXPECT_EQ(r->TransactionCounter, 0x01020304u);
      EXPECT_EQ(r->TotalCounter, 0x0A0B0C0Du);
      // 321 is the 65-byte header plus the 256-byte signature, leaving 256 or 512.
      EXPECT_EQ(r->InternalDataLength, static_cast<int>(n - 321));
      EXPECT_EQ(r->EncryptedInternalData, Bytes(answer.begin() + 65, answer.end() - 256));
      EXPECT_EQ(r->Signature, Bytes(answer.end() - 256, answer.end()));
    }
  }
}

TEST(SEResults, SignInvoiceRefusals) {
  struct Case {
    const char* name;
    Bytes data;
    bool crc;
    std::string problem;
  };
  Bytes bad_crc = WithCRC(SignAnswer(577, 1, 1));
  // One flipped bit in the checksum's last byte; the body stays intact.
  bad_crc.back() ^= 0x01;
  // The last case carries a valid checksum over a body of the wrong size, so it gets through the
  // CRC check and is refused for its length, counted without the 4 CRC bytes.
  const Case cases[] = {
      {"578 bytes", SignAnswer(578, 1, 1), false, "sign response length 578, want 577 or 833"},
      {"empty", {}, false, "sign response length 0, want 577 or 833"},
      // Without the flag the 4 CRC bytes count as data.
      {"CRC not asked", WithCRC(SignAnswer(577, 1, 1)), false, "sign response length 581, want 577 or 833"},
      {"3 bytes with CRC", Hex("01 02 03"), true, "sign invoice CRC response shorter than checksum"},
      {"CRC mismatch", bad_crc, true, "sign invoice CRC mismatch"},
      {"CRC of 578", WithCRC(SignAnswer(578, 1, 1)), true, "sign response length 578, want 577 or 833"},
  };
  for (const Case& c : cases) {
    auto r = ParseSignInvoiceResponse(c.data, c.crc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(ProblemOf(r.error()), c.problem) << c.name;
  }
}

TEST(SEResults, AmountStatus) {
  // The seventh byte, 0x64, ends the amount, 100; the last two, 03 E8, end the limit, 1000.
  auto r = ParseAmountStatus(Hex("00 00 00 00 00 00 64 00 00 00 00 00 03 E8"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Amount, 100u);
  EXPECT_EQ(r->Limit, 1000u);
  // Seven FF bytes are the largest amount, 2^56 - 1. In the limit, 01 has five bytes after it,
  // hence 1 << 40.
  auto max = ParseAmountStatus(Hex("FF FF FF FF FF FF FF 00 01 00 00 00 00 00"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Amount, 0xFFFFFFFFFFFFFFull);
  EXPECT_EQ(max->Limit, std::uint64_t{1} << 40);
  for (std::size_t n : {0u, 13u, 15u}) {
    auto bad = ParseAmountStatus(Bytes(n, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(ProblemOf(bad.error()), fmt::format("amount status length {}, want 14", n));
  }
}

TEST(SEResults, AuditStart) {
  Bytes request(260);
  // Values that vary along the request would expose shifted or reordered bytes.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 3);
  EXPECT_EQ(*ParseAuditStartResult(request, false), request);
  EXPECT_EQ(*ParseAuditStartResult(WithCRC(request), true), request);

  EXPECT_EQ(ProblemOf(ParseAuditStartResult(Bytes(259, 0), false).error()),
            "start audit response length 259, want 260");
  EXPECT_EQ(ProblemOf(ParseAuditStartResult(Hex("00"), true).error()),
            "start audit CRC response shorter than checksum");
  Bytes bad = WithCRC(request);
  // Here the body is damaged and the checksum kept, the reverse of the sign invoice case.
  bad[0] ^= 0xFF;
  EXPECT_EQ(ProblemOf(ParseAuditStartResult(bad, true).error()), "start audit CRC mismatch");
}

}  // namespace
}  // namespace mizo::secureelement
