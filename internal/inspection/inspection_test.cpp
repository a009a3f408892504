/*
 * Runs whole inspections against a simulated card, against scripted answers, or against a mix of
 * the two. ScriptedTransport records the commands sent and counts connects and disconnects, so the
 * tests check what reached the card as well as what the report says. Answers built by hand give
 * fixed reports for the golden files and make failures happen at a chosen command. Several tests
 * also print the report, so they cover the text and JSON forms too.
 */
#include "internal/inspection/inspection.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/format.h"
#include "internal/card/dev_transport.h"
#include "internal/card/errors.h"
#include "internal/inspection/format.h"
#include "testing/golden.h"
#include "internal/secureelement/apdu/apdu.h"
#include "testing/scripted_transport.h"

namespace mizo::inspection {
namespace {

namespace apdu = secureelement::apdu;
using card::Bytes;
using mizo::testing::Hex;
using mizo::testing::ScriptedTransport;
// Compares with testdata/NAME.
void ExpectGolden(const std::string& name, const std::string& got) {
  mizo::testing::ExpectGolden(MIZO_INSPECTION_TESTDATA, name, got);
}

// Replaces every occurrence of from in s.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, since an empty string is found at every position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Three four-byte numbers, high byte first: 3, 2, 8 becomes 00000003 00000002 00000008. The status
// word is not included.
Bytes VersionAnswer(int major, int minor, int patch) {
  return Hex(fmt::format("{:08x} {:08x} {:08x}", major, minor, patch));
}

// GET CERT PARAMS data: the UID, then validity in Unix milliseconds.
Bytes CertParamsAnswer(std::string_view uid) {
  Bytes b(uid.begin(), uid.end());
  // The same validity as FixedCertificate: 2024-01-15 08:30:00 and 9999-12-31 23:59:59, both UTC.
  for (std::uint64_t ms : {std::uint64_t{1705307400000}, std::uint64_t{253402300799000}}) {
    // Writes the high byte first, shifting by 56 bits down to 0. With the eight letters of
    // "TEST0001" the answer is 24 bytes long.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(ms >> (8 * i)));
  }
  return b;
}

// data followed by status word 9000.
Bytes Ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

// A card certificate that never changes in what the report shows: fixed
// validity (2024-01-15 08:30:00 to the end of 9999, so VALID from 2024 on),
// a 10-byte serial, a Cyrillic subject and the TaxCore TIN extension.
Bytes FixedCertificate() {
  // The key is new on each call, so the DER bytes differ from run to run. Only the key and the
  // signature change, and the report shows neither.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return {};
  X509_set_version(x.get(), X509_VERSION_3);
  BIGNUM* serial = nullptr;
  // BN_hex2bn allocates the number because serial is null. The next call copies it into the
  // certificate's own serial field, so it is freed here.
  BN_hex2bn(&serial, "0123456789ABCDEF0123");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
  BN_free(serial);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "20240115083000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "99991231235959Z");
  auto add = [](X509_NAME* n, const char* field, const char* value) {
    // The first -1 takes the length from the terminating zero; the second, with the final 0,
    // appends the entry as a new name component. The order of the add calls is thus the order in
    // the name.
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  // Points into the certificate, so adding entries changes it directly and the name must not be
  // freed.
  X509_NAME* subject = X509_get_subject_name(x.get());
  add(subject, "C", "RS");
  add(subject, "L", "Београд");
  add(subject, "O", "Тест доо, Београд");
  add(subject, "serialNumber", "TEST0001");
  add(subject, "CN", "Prodavnica 1");
  X509_NAME* issuer = X509_get_issuer_name(x.get());
  add(issuer, "C", "RS");
  add(issuer, "CN", "Test TaxCore CA");
  X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "1.3.6.1.4.1.49952.5.2.3.3");
  // X509_add_ext stores a copy, so the extension is freed here; -1 appends it.
  X509_add_ext(x.get(), eku, -1);
  X509_EXTENSION_free(eku);
  // Tag 13, length 9, then the nine digits. Run does not read this extension: the report's TIN
  // stays at its preset even with it present.
  const Bytes tin = Hex("13 09 313030303030303031");  // PrintableString "100000001"
  ASN1_OBJECT* tin_oid = OBJ_txt2obj("1.3.6.1.4.1.49952.5.2.6", 1);
  ASN1_OCTET_STRING* tin_value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(tin_value, tin.data(), static_cast<int>(tin.size()));
  X509_EXTENSION* tin_ext = X509_EXTENSION_create_by_OBJ(nullptr, tin_oid, 0, tin_value);
  X509_add_ext(x.get(), tin_ext, -1);
  // The extension holds copies of the OID and the value, and the certificate a copy of the
  // extension, so all three are released.
  X509_EXTENSION_free(tin_ext);
  ASN1_OCTET_STRING_free(tin_value);
  ASN1_OBJECT_free(tin_oid);
  X509_set_pubkey(x.get(), key.get());
  // Signed last, because the signature covers the names, validity, extensions and public key set
  // above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is copied into out and then released.
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Commands a full inspection of a 3.2.8-or-later applet sends, in order.
std::vector<Bytes> FullCommandList() {
  return {apdu::SelectSecureElement(), apdu::GetVersion(), apdu::GetCertParams(), apdu::GetPINTriesLeft(),
          apdu::ExportCertificate()};
}

// GoogleTest builds a new fixture for each test, so card_ has an empty script and report_ is blank
// at the start. A test that calls RunOn repeatedly reuses report_ and relies on Run to reset it.
class Inspection : public ::testing::Test {
 protected:
  base::Result<void> RunOn(std::shared_ptr<card::Transport> t) {
    return inspection::Run(ctx_, t, "SCRIPTED", &report_);
  }

  base::Context ctx_;
  std::shared_ptr<ScriptedTransport> card_ = std::make_shared<ScriptedTransport>();
  Report report_;
};

TEST_F(Inspection, SimulatedCardGolden) {
  // The two clock readings enclose the creation of the card, and so bound the time its certificate
  // is dated from.
  const base::Time before = base::NowUTC();
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev) << dev.error().Message();
  const base::Time after = base::NowUTC();

  auto r = inspection::Run(ctx_, *dev, "FAKE", &report_);
  ASSERT_TRUE(r) << r.error().Message();

  // The simulated card dates its certificate from its creation: one hour
  // back, valid for a year. Check that, then pin the rest of the report.
  const base::Time nb = report_.Certificate.NotBefore;
  const base::Time na = report_.Certificate.NotAfter;
  const base::Duration hour = std::chrono::hours(1);
  const base::Duration second = std::chrono::seconds(1);
  // Certificate times hold whole seconds, so the lower bound is cut to the second: with before at
  // 10:00:00.7 the start may be 09:00:00.
  EXPECT_FALSE(nb.Before(before.Add(-hour).Truncate(second))) << nb;
  EXPECT_FALSE(nb.After(after.Add(-hour))) << nb;
  const base::Duration valid = na.Sub(nb);
  // From one hour back to a year ahead makes 365 * 24 + 1 = 8761 hours; up to a second more is
  // allowed for rounding.
  EXPECT_GE(valid, hour * (365 * 24 + 1));
  EXPECT_LE(valid, hour * (365 * 24 + 1) + second);

  std::string text = Text(report_);
  // The two times change with every run, so they give way to placeholders before the golden
  // comparison. Each form is searched for its own spelling of them: the UTC text here, RFC 3339 in
  // the JSON below.
  text = ReplaceAll(text, nb.UTC().String(), "{NOT_BEFORE}");
  text = ReplaceAll(text, na.UTC().String(), "{NOT_AFTER}");
  std::string json = JSON(report_).value_or("?");
  json = ReplaceAll(json, nb.FormatRFC3339Nano(), "{NOT_BEFORE}");
  json = ReplaceAll(json, na.FormatRFC3339Nano(), "{NOT_AFTER}");
  ExpectGolden("simulated_card.txt", text);
  ExpectGolden("simulated_card.json", json);
}

TEST_F(Inspection, SendsOnlyReadCommandsAndClosesSession) {
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE((*dev)->Connect(ctx_));
  // card_ has no scripted answers here, so the simulated card, connected just above, answers every
  // command while card_ records them.
  card_->SetBacking(*dev);
  ASSERT_TRUE(RunOn(card_));
  // Compares the full list and its order, so one extra command, such as a PIN or a signature,
  // fails the test.
  EXPECT_EQ(card_->Sent(), FullCommandList());
  EXPECT_EQ(card_->ConnectCalls(), 1);
  // Exactly one disconnect shows that Run closed the session it opened.
  EXPECT_EQ(card_->DisconnectCalls(), 1);
  EXPECT_EQ(report_.Reader, "Scripted Reader 00 00");
  EXPECT_EQ(report_.Transport, "SCRIPTED");
}

// A reader that, like a PC/SC one, knows its protocol only once connected.
class ProtocolOnceConnected final : public ScriptedTransport {
 public:
  base::Result<void> Connect(const base::Context& ctx) override {
    auto r = ScriptedTransport::Connect(ctx);
    // Set only after a successful connect; until then Protocol returns an empty string.
    if (r) connected_ = true;
    return r;
  }
  std::string Protocol() override { return connected_ ? "T=1" : ""; }

 private:
  std::atomic<bool> connected_{false};
};

TEST_F(Inspection, ProtocolReadOnceConnected) {
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE((*dev)->Connect(ctx_));
  auto reader = std::make_shared<ProtocolOnceConnected>();
  reader->SetBacking(*dev);
  ASSERT_TRUE(RunOn(reader));
  // Would be empty if Run asked for the protocol before opening the session.
  EXPECT_EQ(report_.Protocol, "T=1");
}

TEST_F(Inspection, FixedCertificateGolden) {
  const Bytes cert = FixedCertificate();
  ASSERT_FALSE(cert.empty());
  card_->SetProtocol("T=0");
  // The answers are used in the order of FullCommandList: SELECT, version, certificate parameters,
  // PIN tries, certificate. The tries byte is 0, which must be reported as a number and not as
  // unsupported.
  card_->AnswerSW(0x9000)
      .Answer(VersionAnswer(3, 2, 8), 0x9000)
      .Answer(CertParamsAnswer("TEST0001"), 0x9000)
      .Answer({0x00}, 0x9000)
      .Answer(cert, 0x9000);
  auto r = RunOn(card_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(card_->Sent(), FullCommandList());
  ExpectGolden("fixed_certificate.txt", Text(report_));
  ExpectGolden("fixed_certificate.json", JSON(report_).value_or("?"));
}

TEST_F(Inspection, OldAppletSkipsOptionalCommands) {
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE((*dev)->Connect(ctx_));
  card_->SetBacking(*dev);  // answers EXPORT CERTIFICATE
  // Version 3.0.9 is below both 3.1.1 and 3.2.8, so neither optional command may be sent. The two
  // scripted answers serve SELECT and the version; the third command falls through to the
  // simulated card.
  card_->AnswerSW(0x9000).Answer(VersionAnswer(3, 0, 9), 0x9000);

  auto r = RunOn(card_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(card_->Sent(), (std::vector<Bytes>{apdu::SelectSecureElement(), apdu::GetVersion(), apdu::ExportCertificate()}));
  const std::string text = Text(report_);
  // The text keeps its lines for what the applet lacks, with an empty value or a word in place of
  // the data.
  for (std::string_view line : {"Version: 3.0.9\n", "PIN encoding: DECIMAL\n", "Get PIN Tries Left: false\n",
                                "Get Cert Params: false\n", "CertParams UID: \n", "UID match: NOT APPLICABLE\n",
                                "Tries left: NOT SUPPORTED\n", "READ-ONLY INSPECTION SUCCESSFUL\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const std::string json = JSON(report_).value_or("?");
  // The closing brace right after uidSource proves that certParamsUid and uidMatch are left out.
  EXPECT_NE(json.find(R"("identity":{"resolved":true,"uid":"TEST0001","uidSource":"certificate SERIALNUMBER"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("pin":{"verified":false,"commandSent":false})"), std::string::npos) << json;
}

TEST_F(Inspection, UIDMismatchFailsAfterFillingTheReport) {
  // Each command succeeds, but the parameters name TEST0002 while the certificate names TEST0001,
  // so only the final comparison fails.
  card_->AnswerSW(0x9000)
      .Answer(VersionAnswer(3, 2, 12), 0x9000)
      .Answer(CertParamsAnswer("TEST0002"), 0x9000)
      .Answer({0x05}, 0x9000)
      .Answer(FixedCertificate(), 0x9000);
  auto r = RunOn(card_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "critical identity mismatch: certificate UID and CertParams UID differ");
  // The comparison comes after everything has been stored, so identity and certificate are
  // complete although Success is false.
  EXPECT_TRUE(report_.Identity.Resolved);
  EXPECT_EQ(report_.Identity.UIDMatch, false);
  EXPECT_FALSE(report_.Success);
  EXPECT_EQ(report_.Certificate.State, "VALID");
  EXPECT_TRUE(Text(report_).ends_with("Overall\n-------\nREAD-ONLY INSPECTION FAILED\n"));
  EXPECT_EQ(card_->DisconnectCalls(), 1);
}

// A card failure part of the way: the report keeps what came before it.
TEST_F(Inspection, CardErrorMidwayGivesPartialReport) {
  const base::Error unplugged = base::New("reader unplugged");
  // steps is the card's script, and sent counts the commands including the one that fails. The two
  // flags say which parts of the report must be filled by then.
  struct Case {
    const char* name;
    std::vector<mizo::testing::ScriptStep> steps;
    std::string error;
    std::size_t sent;
    bool have_version, have_tries;
  };
  // The failures fall on the fifth, fourth and second command. When the reader is lost at the
  // fourth, PIN tries, the version and the CertParams UID are already stored but the tries are
  // not. The version bytes end in 0C, hence 3.2.12 below.
  const std::vector<Case> cases = {
      {"refused certificate",
       {{.answer = Hex("9000")}, {.answer = Hex("00000003 00000002 0000000C 9000")},
        {.answer = Ok(CertParamsAnswer("TEST0001"))}, {.answer = Hex("04 9000")}, {.answer = Hex("6A82")}},
       "secure element EXPORT CERTIFICATE failed: SW=6A82 (applet not found)", 5, true, true},
      {"reader lost at PIN tries",
       {{.answer = Hex("9000")}, {.answer = Hex("00000003 00000002 0000000C 9000")},
        {.answer = Ok(CertParamsAnswer("TEST0001"))}, {.failure = unplugged}},
       "reader unplugged", 4, true, false},
      {"version refused", {{.answer = Hex("9000")}, {.answer = Hex("6D00")}},
       "secure element GET SE VERSION failed: SW=6D00 (instruction unsupported)", 2, false, false},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<ScriptedTransport>();
    for (const auto& step : c.steps) t->Push(step);
    auto r = RunOn(t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(t->Sent().size(), c.sent) << c.name;
    EXPECT_EQ(t->DisconnectCalls(), 1) << c.name;
    EXPECT_FALSE(report_.Success) << c.name;
    // The ATR is there in every case because it comes from the session, before the first command
    // is sent.
    EXPECT_EQ(report_.ATR, "3b80800101") << c.name;
    EXPECT_EQ(report_.SEVersion, c.have_version ? "3.2.12" : "") << c.name;
    // have_version serves here as well: in both cases that get a version, GET CERT PARAMS also
    // succeeds.
    EXPECT_EQ(report_.Identity.CertParamsUID, c.have_version ? "TEST0001" : "") << c.name;
    EXPECT_EQ(report_.PIN.TriesLeft.has_value(), c.have_tries) << c.name;
    // The certificate is the last command and no case gets past it, so identity and certificate
    // state stay empty throughout.
    EXPECT_FALSE(report_.Identity.Resolved) << c.name;
    EXPECT_EQ(report_.Identity.UID, "") << c.name;
    EXPECT_EQ(report_.Certificate.State, "") << c.name;
    EXPECT_TRUE(Text(report_).ends_with("READ-ONLY INSPECTION FAILED\n")) << c.name;
  }
}

TEST_F(Inspection, SessionThatCannotOpen) {
  // Leftovers from a supposed earlier run; neither may appear in the JSON below.
  report_.Error = "stale";
  report_.SEVersion = "9.9.9";
  card_->SetProtocol("T=0");
  card_->FailConnect(base::New("no smart card inserted"));
  auto r = RunOn(card_);
  ASSERT_FALSE(r);
  // The transport's own message comes back behind the prefix "card connect: ".
  EXPECT_EQ(r.error().Message(), "card connect: no smart card inserted");
  EXPECT_TRUE(card_->Sent().empty());
  // Only the transport and reader names, the protocol, the two presets and readOnly are filled.
  // seVersion and error are missing because they are empty, the variants are null, and unset times
  // print as year 1.
  EXPECT_EQ(JSON(report_).value_or("?"),
            R"({"transport":"SCRIPTED","reader":"Scripted Reader 00 00","atr":"","protocol":"T=0",)"
            R"("capabilities":{"pinEncoding":"","pinTriesLeft":false,"lastSignedInvoice":false,"certParams":false,)"
            R"("crc":false,"pkiAppletAid":"","signResponseVariants":null},"identity":{"resolved":false},)"
            R"("certificate":{"notBefore":"0001-01-01T00:00:00Z","notAfter":"0001-01-01T00:00:00Z","state":"",)"
            R"("tin":"NOT YET RESOLVED","taxCoreConfiguration":"NOT YET RESOLVED"},)"
            R"("pin":{"verified":false,"commandSent":false},"readOnly":true,"success":false})");
}

}  // namespace
}  // namespace mizo::inspection
