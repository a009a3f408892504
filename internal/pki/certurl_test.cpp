/*
 * Tests the certificate lookup at three levels: certificates generated from a specification, the
 * certificate read from the simulated card, and single extension values without a certificate
 * around them. The table tests compare the base OID as well as the URL and TIN, so a wrong base is
 * told apart from a wrong extension match.
 */
#include "internal/pki/certurl.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <string>

#include "internal/card/dev_transport.h"
#include "internal/secureelement/certificate.h"
#include "testing/certificates.h"
#include "testing/scripted_transport.h"
#include "testing/test_ca.h"

namespace mizo::pki {
namespace {

using mizo::testing::CertificateSpec;
using mizo::testing::DERString;
using mizo::testing::Hex;

// Without its last two arcs this gives 1.3.6.1.4.1.49952.5.2, the base that the extension OIDs in
// the table below are built on.
constexpr const char* kTaxCoreUsage = "1.3.6.1.4.1.49952.5.2.3.3";

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds the certificate as DER and parses it back, so the lookup sees what a parser yields.
// EXPECT is used because gtest's ASSERT macros return without a value, which a function with a
// result cannot do.
secureelement::X509Certificate Make(const CertificateSpec& spec) {
  auto der = mizo::testing::MakeCertificate(spec);
  EXPECT_TRUE(der.has_value()) << der.error().Message();
  auto cert = secureelement::ParseCertificateDER(*der);
  EXPECT_TRUE(cert.has_value()) << cert.error().Message();
  return *cert;
}

TEST(TaxCoreURL, FromCertificates) {
  const std::string url = "https://tap.sandbox.suf.purs.gov.rs/";
  struct Case {
    const char* name;
    CertificateSpec spec;
    std::string base, url, tin;
  };
  // In the row with two usages under the arc, 1.3.6.1.4.1.49952.7.1.3.3 comes first, so the base
  // ends in 7.1 and the URL stored under 5.2.5 must be ignored. The 49953 row has well-placed
  // extensions but a usage one number off the arc, so nothing may be found.
  const Case cases[] = {
      {"URL and TIN",
       {.subject = {}, .ext_key_usage = {"1.3.6.1.5.5.7.3.2", kTaxCoreUsage},
        .extensions = {{"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, url)},
                       {"1.3.6.1.4.1.49952.5.2.6", DERString(V_ASN1_PRINTABLESTRING, "123456789")}}},
       "1.3.6.1.4.1.49952.5.2", url, "123456789"},
      {"TIN only, as the simulated card carries it",
       {.subject = {}, .ext_key_usage = {kTaxCoreUsage},
        .extensions = {{"1.3.6.1.4.1.49952.5.2.6", DERString(V_ASN1_PRINTABLESTRING, "100000001")}}},
       "1.3.6.1.4.1.49952.5.2", "", "100000001"},
      {"URL as bare bytes",
       {.subject = {}, .ext_key_usage = {kTaxCoreUsage}, .extensions = {{"1.3.6.1.4.1.49952.5.2.5", Bytes(url)}}},
       "1.3.6.1.4.1.49952.5.2", url, ""},
      {"first usage under the arc names the base",
       {.subject = {}, .ext_key_usage = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.49952.7.1.3.3", kTaxCoreUsage},
        .extensions = {{"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, "https://wrong/")},
                       {"1.3.6.1.4.1.49952.7.1.5", DERString(V_ASN1_IA5STRING, url)}}},
       "1.3.6.1.4.1.49952.7.1", url, ""},
      {"later extension wins",
       {.subject = {}, .ext_key_usage = {kTaxCoreUsage},
        .extensions = {{"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, "https://first/")},
                       {"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, url)}}},
       "1.3.6.1.4.1.49952.5.2", url, ""},
      {"no usage under the arc",
       {.subject = {}, .ext_key_usage = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.49953.5.2.3.3"},
        .extensions = {{"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, url)},
                       {"1.3.6.1.4.1.49952.5.2.6", DERString(V_ASN1_PRINTABLESTRING, "123456789")}}},
       "", "", ""},
      {"arc itself is not under it",
       {.subject = {}, .ext_key_usage = {"1.3.6.1.4.1.49952"},
        .extensions = {{"1.3.6.1.4.1.5", DERString(V_ASN1_UTF8STRING, url)}}},
       "", "", ""},
      {"no extended key usage",
       {.subject = {}, .ext_key_usage = {}, .extensions = {{"1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, url)}}}, "", "", ""},
  };
  for (const Case& c : cases) {
    auto cert = Make(c.spec);
    ASSERT_TRUE(cert) << c.name;
    EXPECT_EQ(SufBaseOID(*cert), c.base) << c.name;
    // The binding goes by declaration order, URL then TIN. Both are strings, so swapping the
    // fields in TaxCoreEndpoint would still compile here.
    auto [got_url, got_tin] = TaxCoreURLFromCertificate(*cert);
    EXPECT_EQ(got_url, c.url) << c.name;
    EXPECT_EQ(got_tin, c.tin) << c.name;
  }
}

TEST(TaxCoreURL, SimulatedCardCarriesNoURL) {
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  ASSERT_TRUE((*dev)->Connect(base::Background()).has_value());
  // Four header bytes followed by the extended length 00 00 00, which asks for the longest
  // possible answer.
  auto answer = (*dev)->Transmit(base::Background(), Hex("88 04 04 00 00 00 00"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  // Guards the subtraction below: with fewer than two bytes the unsigned size would wrap around to
  // a huge value.
  ASSERT_GE(answer->size(), 2u);
  // Drops the two status bytes at the end, so that the parser gets the certificate alone.
  answer->resize(answer->size() - 2);
  auto cert = secureelement::ParseCertificateDER(*answer);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();

  auto [url, tin] = TaxCoreURLFromCertificate(**cert);
  EXPECT_EQ(url, "");
  EXPECT_EQ(tin, "100000001");
}

TEST(TaxCoreURL, ExtensionString) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    std::string want;
  };
  const std::string long_text(200, 'a');
  // Tag 0C, then 81 for one further length byte, then C8, which is 200. The text is appended at
  // run time; written in the same literal, its first 'a' would be read as part of the hex escape.
  const std::vector<std::uint8_t> long_utf8 = Bytes("\x0C\x81\xC8" + long_text);
  // Literals such as "\xE9" "A" are split for the same reason: the A would extend the escape. The
  // BMPString row holds U+0041 and U+0411, and the latter becomes D0 91 in UTF-8. In the
  // non-minimal row, 81 02 spells a length of 2 that DER requires as plain 02; the truncated row
  // announces 5 bytes and carries 1.
  const Case cases[] = {
      {"UTF8String", Hex("0C 05 68 C3 A9 6C 6C"), "h\xC3\xA9ll"},
      {"PrintableString", Hex("13 03 31 32 33"), "123"},
      {"IA5String", Hex("16 04 61 3A 2F 2F"), "a://"},
      {"NumericString", Hex("12 03 31 20 32"), "1 2"},
      {"T61String as bytes", Hex("14 02 E9 41"), "\xE9" "A"},
      {"BMPString", Hex("1E 04 00 41 04 11"), "A\xD0\x91"},
      {"long form length", long_utf8, long_text},
      {"blanks kept", Hex("0C 03 20 41 20"), " A "},
      {"bytes after the string ignored", Hex("13 02 41 42 FF FF"), "AB"},
      {"empty string gives the raw value", Hex("0C 00"), std::string("\x0C\x00", 2)},
      {"PrintableString with '@' gives the raw value", Hex("13 02 41 40"), "\x13\x02" "A@"},
      {"IA5String with a high byte gives the raw value", Hex("16 01 80"), "\x16\x01\x80"},
      {"invalid UTF-8 gives the raw value", Hex("0C 01 FF"), "\x0C\x01\xFF"},
      {"odd BMPString gives the raw value", Hex("1E 01 41"), "\x1E\x01" "A"},
      {"OCTET STRING gives the raw value", Hex("04 02 31 32"), "\x04\x02" "12"},
      {"non-minimal length gives the raw value", Hex("0C 81 02 41 42"), "\x0C\x81\x02" "AB"},
      {"truncated gives the raw value", Hex("0C 05 41"), "\x0C\x05" "A"},
      {"context tag gives the raw value", Hex("8C 01 41"), "\x8C\x01" "A"},
      {"bare text", Bytes("https://x/"), "https://x/"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionString(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace mizo::pki
