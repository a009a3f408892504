// The printouts of `pki inspect` from certificates and PIN states made at
// test time. The command itself runs against the vpcd card in
// tools_pcsc_test.cpp.
#include "cmd/mizo/tools/pki_cmds.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/card/session.h"
#include "testing/pki_card.h"
#include "testing/test_ca.h"

namespace mizo::cmd {
namespace {

using mizo::testing::PKICard;
using mizo::testing::PKICardOptions;
using mizo::testing::TestCA;

// One RSA key for every card of this file: making one takes a while.
const mizo::testing::Key& SharedKey() {
  // Generated on the first call and then shared, so the cost is paid once per test process. If
  // generation fails, the key is null and no error is raised here.
  static const mizo::testing::Key key = mizo::testing::NewRSAKey(2048).value_or(nullptr);
  return key;
}

// The certificate info that a PKI service reads from a card made with opts.
pki::CertificateInfo ReadCertificate(PKICardOptions opts) {
  // Replaces whatever key the caller set. opts is a by-value copy, so the caller's own options
  // stay as they were.
  opts.key = SharedKey();
  auto card = PKICard::New(opts);
  EXPECT_TRUE(card) << card.error().Message();
  auto session = card::NewSession(base::Background(), 1, *card);
  EXPECT_TRUE(session) << session.error().Message();
  // The service finds the applet by the AID in its profile, so it must be given the same AID the
  // card was made with.
  pki::Config cfg;
  cfg.Profile.PKIAppletAID = opts.aid;
  auto info = pki::New(*session, cfg)->CertificateInfo(base::Background());
  EXPECT_TRUE(info) << info.error().Message();
  // EXPECT is used above because gtest's ASSERT macros need a function returning void. A failed
  // read therefore gives an empty info, and a caller has to check Certificate before dereferencing
  // it.
  return info ? *info : pki::CertificateInfo{};
}

// Each row shows one rule of the guess. "TaxCore Test CA" wins over a URL that alone would mean
// production, the upper-case SANDBOX host matches after lower-casing, and "Sandbox Root" without a
// URL is still sandbox, because the words are looked for before the URL's presence counts.
TEST(PKIInspect, EnvironmentGuess) {
  struct Case {
    std::string issuer;  // the issuing CA's common name
    std::string url;
    std::string_view want;
  } cases[] = {
      {"TaxCore Test CA", "https://api.taxcore.example.rs/", EnvironmentSandbox},  // the issuer alone
      {"TaxCore Issuing CA", "https://api.taxcore.example.rs/", EnvironmentProduction},
      {"TaxCore Issuing CA", "https://SANDBOX.taxcore.online/", EnvironmentSandbox},
      {"TaxCore Issuing CA", "https://demo.example/", EnvironmentSandbox},
      {"TaxCore Issuing CA", "", EnvironmentUnknown},
      {"Sandbox Root", "", EnvironmentSandbox},
  };
  for (const Case& c : cases) {
    auto ca = TestCA::New(c.issuer);
    ASSERT_TRUE(ca);
    PKICardOptions opts;
    // The options keep a pointer into ca, so ca has to live until the card has been made.
    opts.issuer = &*ca;
    opts.taxcore_url = c.url;
    const pki::CertificateInfo info = ReadCertificate(opts);
    ASSERT_TRUE(info.Certificate);
    // The guess takes the issuer from the certificate but the URL from its argument, so the row's
    // URL is passed here as well as put into the card.
    EXPECT_EQ(InferEnvironment(*info.Certificate, c.url), c.want) << c.issuer << " " << c.url;
  }
}

TEST(PKIInspect, CertificateSection) {
  auto ca = TestCA::New("TaxCore Issuing CA");
  ASSERT_TRUE(ca);
  PKICardOptions opts;
  opts.issuer = &*ca;
  opts.taxcore_url = "https://api.taxcore.example.rs/";
  const pki::CertificateInfo info = ReadCertificate(opts);
  ASSERT_TRUE(info.Certificate);
  // The expected text is split where the "UID match" line belongs, so whole-string equality proves
  // both its position and its absence. RFC 2253 writes a name from its last element to its first,
  // which is why CN ends the subject.
  const std::string head = "\n=== PKI CERTIFICATE (read-only, no PIN) ===\n"
                           "subject        : serialNumber=TEST0001,C=RS,O=MIZO Test doo,CN=TEST MIZO PKI\n"
                           "issuer         : CN=TaxCore Issuing CA\n"
                           "validity       : " + info.NotBefore.FormatRFC3339() + " .. " + info.NotAfter.FormatRFC3339() + "\n"
                           "RSA key size   : 2048 bits\n"
                           "cert UID       : TEST0001\n";
  const std::string tail = "TaxCore URL    : https://api.taxcore.example.rs/\n"
                           "TIN            : 100000001\n"
                           "environment    : PRODUCTION (STOP before network)\n";
  // The expected text uses the same formatter as the code under test, so equality alone would miss
  // a wrong time zone. This checks separately that the time is in UTC.
  EXPECT_TRUE(info.NotBefore.FormatRFC3339().ends_with("Z")) << info.NotBefore.FormatRFC3339();
  EXPECT_EQ(CertificateSection(info, "TEST0001"), head + "UID match      : OK\n" + tail);
  EXPECT_EQ(CertificateSection(info, "TEST0002"), head + tail) << "no line when the UIDs differ";
  EXPECT_EQ(CertificateSection(info, ""), head + tail);

  // No TaxCore URL or TIN, no UID in the certificate.
  PKICardOptions bare;
  bare.issuer = &*ca;
  // The options come with defaults (the section above shows TEST0001 and 100000001 without setting
  // them), so each field has to be cleared.
  bare.taxcore_url.clear();
  bare.tin.clear();
  bare.uid.clear();
  const std::string text = CertificateSection(ReadCertificate(bare), "TEST0001");
  // The run of lines is searched as one piece, which also shows that no "UID match" line stands
  // between the empty certificate UID and the URL.
  EXPECT_NE(text.find("cert UID       : \nTaxCore URL    : \nTIN            : \nenvironment    : UNKNOWN\n"),
            std::string::npos)
      << text;
}

// The ALREADY_VERIFIED row leaves TriesLeft unset and still prints triesLeft=0, so a zero in the
// line does not by itself mean a blocked PIN.
TEST(PKIInspect, PINStatusLine) {
  struct Case {
    base::Result<pki::PKIPINStatus> status;
    std::string want;
  } cases[] = {
      {pki::PKIPINStatus{.TriesLeft = 3, .TriesLeftKnown = true},
       "PIN status     : PIN_REQUIRED (authenticated=false blocked=false triesLeft=3)\n"},
      {pki::PKIPINStatus{.Authenticated = true},
       "PIN status     : ALREADY_VERIFIED (authenticated=true blocked=false triesLeft=0)\n"},
      {pki::PKIPINStatus{.TriesLeft = 0, .TriesLeftKnown = true, .Blocked = true},
       "PIN status     : BLOCKED (authenticated=false blocked=true triesLeft=0)\n"},
      {base::Fail(base::New("PKI_TRANSPORT_ERROR")), "PIN status     : query error — PKI_TRANSPORT_ERROR\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PINStatusLine(c.status), c.want);

  // From the applet: three tries left, nothing verified.
  PKICardOptions opts;
  opts.key = SharedKey();
  auto card = PKICard::New(opts);
  ASSERT_TRUE(card);
  auto session = card::NewSession(base::Background(), 1, *card);
  ASSERT_TRUE(session);
  pki::Config cfg;
  cfg.Profile.PKIAppletAID = opts.aid;
  auto svc = pki::New(*session, cfg);
  EXPECT_EQ(PINStatusLine(svc->PINStatus(base::Background())),
            "PIN status     : PIN_REQUIRED (authenticated=false blocked=false triesLeft=3)\n");
}

}  // namespace
}  // namespace mizo::cmd
