/*
 * Checks the PKI applet's command builders against exact bytes, and against exact refusal texts
 * for inputs they will not encode. The builders run while the table is being initialised, so a row
 * already holds a finished result and the loop only compares. No card or transport takes part.
 */
#include "internal/pki/apdu/apdu.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scripted_transport.h"

namespace mizo::pki::apdu {
namespace {

using mizo::testing::Hex;

// Byte i is (i * 7 + 3) mod 256, giving 3, 10, 17 and so on. Neighbouring bytes differ, so a
// shifted or dropped byte shows up in the comparison.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every builder against its byte form, or against its refusal.
TEST(PKIAPDU, Builders) {
  const Bytes aid = Hex("A0 00 00 03 97 42 54 46 59 00 09");
  // 51 bytes is the size of a SHA-256 DigestInfo (19 bytes of prefix and 32 of hash) and appears
  // as the length byte 33 in the wanted command.
  const Bytes digest_info = Pattern(51);
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    Bytes want;           // when ok
    std::string refusal;  // when not
  };
  // The signature rows straddle the one-byte length limit: 255 still fits as FF, 256 must be
  // refused. The PIN with a two-byte character is four bytes long, so it gets past the length
  // check and must fail on the digit check.
  const Case cases[] = {
      {"select", Select(aid), Concat({Hex("00 A4 04 00 0B"), aid}), ""},
      {"select short AID", Select(Bytes(aid.begin(), aid.end() - 1)), {}, "PKI applet AID length 10, want 11"},
      {"select long AID", Select(Pattern(12)), {}, "PKI applet AID length 12, want 11"},
      {"get data", GetData(0xA010, 0xDF24), Hex("00 CB A0 10 04 5C 02 DF 24 00"), ""},
      {"default certificate", TaxCoreCertificate(), Hex("00 CB A0 10 07 5C 00 02 DF 02 04 00 00"), ""},
      {"verify", VerifyPIN("4821"), Hex("00 20 00 80 04 34 38 32 31"), ""},
      {"verify five digits", VerifyPIN("48210"), {}, "PKI PIN must contain exactly four digits"},
      {"verify three digits", VerifyPIN("482"), {}, "PKI PIN must contain exactly four digits"},
      {"verify empty", VerifyPIN(""), {}, "PKI PIN must contain exactly four digits"},
      {"verify letter", VerifyPIN("48a1"), {}, "PKI PIN must be decimal digits"},
      {"verify two-byte character", VerifyPIN("4\xC3\xA9" "1"), {}, "PKI PIN must be decimal digits"},
      {"pin status", VerifyPINStatus(), Hex("00 20 00 80"), ""},
      {"mse 1024", ManageSecurityEnvironmentRSA(0x81, 1024), Hex("00 22 41 B6 06 80 01 56 84 01 81"), ""},
      {"mse 2048", ManageSecurityEnvironmentRSA(0x81, 2048), Hex("00 22 41 B6 06 80 01 57 84 01 81"), ""},
      {"mse 3072", ManageSecurityEnvironmentRSA(0x82, 3072), Hex("00 22 41 B6 06 80 01 58 84 01 82"), ""},
      {"mse 4096", ManageSecurityEnvironmentRSA(0x81, 4096), Hex("00 22 41 B6 06 80 01 59 84 01 81"), ""},
      {"mse 1536", ManageSecurityEnvironmentRSA(0x81, 1536), {}, "unsupported GIDS RSA size 1536"},
      {"mse 0", ManageSecurityEnvironmentRSA(0x81, 0), {}, "unsupported GIDS RSA size 0"},
      {"pso digest info", ComputeDigitalSignature(digest_info),
       Concat({Hex("00 2A 9E 9A 33"), digest_info, Hex("00")}), ""},
      {"pso 255 bytes", ComputeDigitalSignature(Pattern(255)), Concat({Hex("00 2A 9E 9A FF"), Pattern(255), Hex("00")}),
       ""},
      {"pso empty", ComputeDigitalSignature({}), {}, "GIDS signature input length 0"},
      {"pso 256 bytes", ComputeDigitalSignature(Pattern(256)), {}, "GIDS signature input length 256"},
  };
  for (const Case& c : cases) {
    // An empty refusal marks a row that must succeed; the assertion then stops the test before a
    // failed result is dereferenced.
    if (c.refusal.empty()) {
      ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().Message();
      EXPECT_EQ(*c.got, c.want) << c.name;
    } else {
      ASSERT_FALSE(c.got.has_value()) << c.name;
      EXPECT_EQ(c.got.error().Message(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace mizo::pki::apdu
