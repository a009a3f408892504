/*
 * Builds certificates from specs, parses them and checks the extracted fields, error texts and
 * decoded strings, mostly from tables of cases. CardSpec gives a complete card certificate that
 * tests adjust, and Make turns a spec into a parsed one. The fixture at the end goes one level up:
 * it serves a certificate as a scripted card answer and checks what the Service returns and what
 * it leaves in the session's snapshot.
 */
#include "internal/secureelement/certificate.h"

#include <openssl/asn1.h>
#include <gtest/gtest.h>

#include "internal/card/session.h"
#include "internal/secureelement/service.h"
#include "testing/certificates.h"
#include "testing/scripted_transport.h"

namespace mizo::secureelement {
namespace {

using mizo::testing::BMP;
using mizo::testing::CertificateSpec;
using mizo::testing::Hex;
using mizo::testing::SubjectAttribute;

constexpr const char* kSerial = "2.5.4.5";
// This usage and kTINExt belong together: its fourth-last and third-last arcs, 5 and 2, followed
// by 6, form the extension's identifier. Changing one without the other makes the TIN empty.
constexpr const char* kTINUsage = "1.3.6.1.4.1.49952.5.2.3.3";
constexpr const char* kTINExt = "1.3.6.1.4.1.49952.5.2.6";

SubjectAttribute Printable(const char* oid, std::string v) { return {oid, V_ASN1_PRINTABLESTRING, std::move(v)}; }
SubjectAttribute UTF8(const char* oid, std::string v) { return {oid, V_ASN1_UTF8STRING, std::move(v)}; }

// A card certificate: the taxpayer's subject, the TaxCore usage and the TIN
// extension, each replaceable.
CertificateSpec CardSpec(std::string uid = "TEST0001") {
  CertificateSpec s;
  // The blanks around the organization name are deliberate input for the trimming check in
  // TaxpayerFields.
  s.subject = {UTF8("2.5.4.3", "Test Card"),
               UTF8("2.5.4.10", "  Prodavnica doo "),
               UTF8("2.5.4.11", "Radnja 1"),
               UTF8("2.5.4.9", "Ulica 2"),
               UTF8("2.5.4.7", "Novi Sad"),
               UTF8("2.5.4.8", "Vojvodina"),
               Printable("2.5.4.6", "RS"),
               Printable(kSerial, std::move(uid))};
  s.ext_key_usage = {kTINUsage};
  // Tag 0x13 is PrintableString and 09 its length; the nine digits read "100000001".
  s.extensions = {{kTINExt, Hex("13 09 313030303030303031")}};
  return s;
}

X509Certificate Make(const CertificateSpec& spec) {
  auto der = mizo::testing::MakeCertificate(spec);
  // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(der) << der.error().Message();
  auto cert = ParseCertificateDER(*der);
  EXPECT_TRUE(cert) << cert.error().Message();
  return *cert;
}

TEST(SECertificate, TaxpayerFields) {
  // The certificate is a temporary that ends with this statement; the result stays valid because
  // Taxpayer holds its own strings.
  auto t = ExtractTaxpayer(*Make(CardSpec()));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, (Taxpayer{"TEST0001", "100000001", "Prodavnica doo", "Radnja 1", "Ulica 2", "Novi Sad", "Vojvodina",
                          "RS"}));

  // Missing attributes are empty; the first of repeated ones counts.
  CertificateSpec sparse;
  // With no key usage there is no identifier to look for, so the TIN is empty without being an
  // error.
  sparse.subject = {Printable(kSerial, "AB12CD34"), UTF8("2.5.4.10", "First"), UTF8("2.5.4.10", "Second")};
  auto s = ExtractTaxpayer(*Make(sparse));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Taxpayer{"AB12CD34", "", "First", "", "", "", "", ""}));
}

TEST(SECertificate, UIDRules) {
  struct Case {
    const char* name;
    std::vector<SubjectAttribute> subject;
    std::string want;  // the UID, or the error text
    bool ok;
  };
  const std::string canonical = "certificate SERIALNUMBER must be canonical 8-character ASCII UID";
  // The last three refusals are all exactly 8 bytes long, so they get past the length check and
  // reach the later ones. In the non-ASCII case the letter takes two bytes in UTF-8: 4 + 2 + 2.
  const Case cases[] = {
      {"plain", {Printable(kSerial, "TEST0001")}, "TEST0001", true},
      {"blanks around", {Printable(kSerial, "  TEST0001 ")}, "TEST0001", true},
      {"BMPString", {{kSerial, V_ASN1_BMPSTRING, BMP("BMP00001")}}, "BMP00001", true},
      {"first of two", {Printable(kSerial, "FIRST001"), Printable(kSerial, "SECOND01")}, "FIRST001", true},
      {"7 characters", {Printable(kSerial, "TEST001")}, canonical, false},
      {"9 characters", {Printable(kSerial, "TEST00001")}, canonical, false},
      {"none", {UTF8("2.5.4.3", "TEST0001")}, canonical, false},
      {"blank inside", {Printable(kSerial, "TEST 001")}, "certificate UID is not printable ASCII", false},
      {"non-ASCII", {UTF8(kSerial, "TEST\u016101")}, "certificate UID is not printable ASCII", false},
      {"slash", {Printable(kSerial, "TEST/001")}, "certificate UID must not contain \"/\"", false},
  };
  // Each case goes through both ExtractIdentity and ExtractTaxpayer, which must agree on the UID
  // and on the error text.
  for (const Case& c : cases) {
    CertificateSpec spec;
    spec.subject = c.subject;
    auto cert = Make(spec);
    auto uid = ExtractIdentity(*cert);
    auto taxpayer = ExtractTaxpayer(*cert);
    if (c.ok) {
      ASSERT_TRUE(uid) << c.name << ": " << uid.error().Message();
      EXPECT_EQ(*uid, c.want) << c.name;
      EXPECT_EQ(taxpayer->UID, c.want) << c.name;
    } else {
      ASSERT_FALSE(uid) << c.name;
      EXPECT_EQ(uid.error().Message(), c.want) << c.name;
      ASSERT_FALSE(taxpayer) << c.name;
      EXPECT_EQ(taxpayer.error().Message(), c.want) << c.name;
    }
  }
}

TEST(SECertificate, TINFromUsageAndExtension) {
  struct Case {
    const char* name;
    std::vector<std::string> usage;
    std::vector<mizo::testing::RawExtension> extensions;
    std::string want;
  };
  const Case cases[] = {
      {"PrintableString", {kTINUsage}, {{kTINExt, Hex("13 09 313030303030303031")}}, "100000001"},
      {"UTF8String with blanks", {kTINUsage}, {{kTINExt, Hex("0C 05 2031323320")}}, "123"},
      {"BMPString", {kTINUsage}, {{kTINExt, Hex("1E 06 003100320033")}}, "123"},
      {"OCTET STRING of digits", {kTINUsage}, {{kTINExt, Hex("04 03 343536")}}, "456"},
      {"usage after a known one", {"1.3.6.1.5.5.7.3.2", kTINUsage}, {{kTINExt, Hex("13 01 37")}}, "7"},
      {"other arcs", {"1.3.6.1.4.1.49952.7.1.3.3"}, {{"1.3.6.1.4.1.49952.7.1.6", Hex("13 01 38")}}, "8"},
      {"no usage", {}, {{kTINExt, Hex("13 01 39")}}, ""},
      {"usage of 8 arcs", {"1.3.6.1.4.1.49952.5"}, {{"1.3.6.1.4.1.49952.1.49952.6", Hex("13 01 39")}}, ""},
      {"usage outside the arc", {"1.3.6.1.4.1.49953.5.2.3.3"}, {{kTINExt, Hex("13 01 39")}}, ""},
      {"no extension", {kTINUsage}, {}, ""},
  };
  for (const Case& c : cases) {
    CertificateSpec spec;
    spec.subject = {Printable(kSerial, "TEST0001")};
    spec.ext_key_usage = c.usage;
    spec.extensions = c.extensions;
    auto t = ExtractTaxpayer(*Make(spec));
    // A missing TIN is not a failure: extraction succeeds in the cases that want "" as well.
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->TIN, c.want) << c.name;
  }
}

TEST(SECertificate, DecodeStringExtension) {
  struct Case {
    const char* name;
    Bytes der;
    std::string want;
  };
  // The UTF-8 case ends in a blank that trimming removes. In the fallback cases the tag and length
  // bytes are below 0x20 and vanish: 13 05 41 42 claims five content bytes but has two, and "AB"
  // is left. The @ is outside PrintableString's alphabet, so that value also arrives through the
  // fallback, unchanged.
  const Case cases[] = {
      {"PrintableString", Hex("13 03 41 42 43"), "ABC"},
      {"IA5String", Hex("16 03 61 40 62"), "a@b"},
      {"NumericString", Hex("12 03 31 20 32"), "1 2"},
      {"T61String", Hex("14 02 41 42"), "AB"},
      {"GeneralString", Hex("1B 02 41 42"), "AB"},
      {"UTF8String", Hex("0C 04 C5 A1 2E 20"), "\u0161."},
      {"BMPString with terminator", Hex("1E 06 0161 0041 0000"), "\u0161A"},
      {"BMPString surrogate pair", Hex("1E 04 D83D DE00"), "\U0001F600"},
      {"BMPString lone surrogate", Hex("1E 02 D83D"), "\uFFFD"},
      // Not one of the string types, or broken: the printable bytes remain.
      {"OCTET STRING", Hex("04 04 31 32 33 34"), "1234"},
      {"PrintableString with @", Hex("13 03 61 40 62"), "a@b"},
      {"length past the end", Hex("13 05 41 42"), "AB"},
      {"BMPString of odd length", Hex("1E 03 00 41 00"), "A"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeStringExtension(c.der), c.want) << c.name;
}

TEST(SECertificate, ParseRefusesMalformedDER) {
  auto der = mizo::testing::MakeCertificate(CardSpec());
  ASSERT_TRUE(der);
  EXPECT_TRUE(ParseCertificateDER(*der));
  Bytes trailing = *der;
  // The certificate itself still parses; the one extra byte is found only by comparing where the
  // parser stopped with the end of the input.
  trailing.push_back(0);
  EXPECT_EQ(ParseCertificateDER(trailing).error().Message(), "x509: trailing data");
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but not a certificate.
  EXPECT_FALSE(ParseCertificateDER(Hex("30 03 02 01 01")));
  EXPECT_FALSE(ParseCertificateDER(Bytes{}));
}

// Certificate and ResolveIdentity of the service, on scripted card answers.
class SECertificateReading : public ::testing::Test {
 protected:
  // Scripts the certificate as a card answer with status 0x9000 and opens a session on the same
  // transport.
  std::shared_ptr<card::Session> Session(const CertificateSpec& spec) {
    auto der = mizo::testing::MakeCertificate(spec);
    EXPECT_TRUE(der);
    transport_->Answer(*der, 0x9000);
    auto s = card::NewSession(ctx_, 1, transport_);
    EXPECT_TRUE(s);
    return *s;
  }

  base::Context ctx_;
  // Shared with the session, so a test can still count the commands sent after the service has
  // run.
  std::shared_ptr<mizo::testing::ScriptedTransport> transport_ = std::make_shared<mizo::testing::ScriptedTransport>();
  Service se_;
};

TEST_F(SECertificateReading, ExpiredCertificateStillResolves) {
  CertificateSpec spec = CardSpec();
  // Both ends of the validity period lie in the past, 30 days and one day ago.
  spec.not_before_seconds = -30L * 86400;
  spec.not_after_seconds = -86400;
  auto s = Session(spec);
  auto id = se_.ResolveIdentity(ctx_, *s, Capabilities({3, 2, 7}));  // no cross-check
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->UID, "TEST0001");
  EXPECT_EQ(transport_->Sent().size(), 1u);  // no GET CERT PARAMS
  auto snap = s->Snapshot();
  // Expiry is recorded as a state of the certificate; it does not keep the identity from being
  // resolved.
  EXPECT_EQ(snap.CertificateState, card::CertificateState::Expired);
  EXPECT_EQ(snap.IdentityState, card::IdentityState::Resolved);
  EXPECT_EQ(snap.CertificateNotAfter, id->NotAfter);
  EXPECT_TRUE(snap.CertificateNotAfter.Location().IsUTC());
  EXPECT_EQ(snap.BusinessName, "Prodavnica doo");
  EXPECT_EQ(snap.District, "Vojvodina");
}

TEST_F(SECertificateReading, NotYetValid) {
  CertificateSpec spec = CardSpec();
  // The period starts a day from now.
  spec.not_before_seconds = 86400;
  auto s = Session(spec);
  ASSERT_TRUE(se_.Certificate(ctx_, *s));
  EXPECT_EQ(s->Snapshot().CertificateState, card::CertificateState::NotYetValid);
  EXPECT_EQ(s->Snapshot().IdentityState, card::IdentityState::Unresolved);  // Certificate does not touch it
}

TEST_F(SECertificateReading, SlashInUIDSetsNothing) {
  auto s = Session(CardSpec("TEST/001"));
  auto id = se_.ResolveIdentity(ctx_, *s, Capabilities({3, 2, 12}));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "certificate UID must not contain \"/\"");
  // The spec carries a usable TIN and validity dates, yet none of them may reach the snapshot once
  // the UID is refused.
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.UID, "");
  EXPECT_EQ(snap.TIN, "");
  EXPECT_TRUE(snap.CertificateNotAfter.IsZero());
  EXPECT_EQ(snap.IdentityState, card::IdentityState::Unresolved);
  // The refusal comes after a single command, with no further one sent.
  EXPECT_EQ(transport_->Sent().size(), 1u);
}

TEST_F(SECertificateReading, MalformedCertificate) {
  transport_->Answer(Hex("30 03 02 01 01"), 0x9000);
  auto s = card::NewSession(ctx_, 1, transport_);
  auto id = se_.Certificate(ctx_, **s);
  ASSERT_FALSE(id);
  // Only the prefix is compared, because the rest is OpenSSL's own reason text.
  EXPECT_TRUE(id.error().Message().starts_with("secure element certificate: x509: ")) << id.error().Message();
  // Bad certificate bytes are a problem of content, so the session must not count them as a lost
  // connection.
  EXPECT_EQ((*s)->Snapshot().TransportState, card::TransportState::Connected);
}

}  // namespace
}  // namespace mizo::secureelement
