/*
 * Exercises the service at two levels. The SEService tests run it on a scripted transport, where a
 * queue of answers is consumed in order and an entry may also state the exact command bytes it
 * expects; they pin down status words, malformed answers, local refusals and lost transmissions.
 * The SESimulatedCard tests open a session through the manager on a simulated card and follow
 * state across several commands, such as tries, counters and the last invoice. Both read the
 * effects on the session from its snapshot. A transport failure closes the session, so tests that
 * provoke one do so after the exchanges that need it open.
 */
#include "internal/secureelement/service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <gtest/gtest.h>

#include "internal/card/dev_transport.h"
#include "internal/card/errors.h"
#include "internal/card/manager.h"
#include "internal/secureelement/apdu/apdu.h"
#include "testing/scripted_transport.h"

namespace mizo::secureelement {
namespace {

using card::PinState;
using mizo::testing::Hex;
using mizo::testing::ScriptedTransport;

// Three capability levels used below: 3.1.0 sends PIN digits as raw values and lacks Get Last
// Signed Invoice, 3.2.4 has ASCII PINs and that command but no CRC forms, and 3.2.12 has the CRC
// forms too.
const CapabilityProfile kV3_1_0 = Capabilities({3, 1, 0});
const CapabilityProfile kV3_2_4 = Capabilities({3, 2, 4});
const CapabilityProfile kV3_2_12 = Capabilities({3, 2, 12});

// Gives 0 for an error that holds no APDUError, so a comparison with a real status word then fails
// instead of dereferencing null.
std::uint16_t SWOf(const base::Error& err) {
  auto* e = base::As<APDUError>(err);
  return e ? static_cast<std::uint16_t>(e->SW) : 0;
}

// The service on a scripted card.
class SEService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = card::NewSession(ctx_, 1, card_);
    ASSERT_TRUE(s);
    session_ = *s;
  }
  // Counts the commands that reached the transport; an unchanged count shows that a refusal
  // happened locally.
  std::size_t Sent() const { return card_->Sent().size(); }
  card::SessionSnapshot Snap() const { return session_->Snapshot(); }

  base::Context ctx_;
  // Shared with the session, so a test can go on queueing answers after the session was created.
  std::shared_ptr<ScriptedTransport> card_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<card::Session> session_;
  Service se_;
};

TEST_F(SEService, SelectSecureElement) {
  // The last two bytes are the status word, which leaves 6F 10 as data. SelectAndVersion would
  // refuse this same answer.
  card_->Push({.expect = apdu::SelectSecureElement(), .answer = Hex("6F 10 9000")});
  EXPECT_TRUE(se_.SelectSecureElement(ctx_, *session_));  // data is allowed here
  card_->AnswerSW(0x6A82);
  auto r = se_.SelectSecureElement(ctx_, *session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secure element SELECT SE failed: SW=6A82 (applet not found)");
  // A refusal by status word is a completed exchange, so the session stays open.
  EXPECT_EQ(Snap().TransportState, card::TransportState::Connected);
}

TEST_F(SEService, SelectAndVersion) {
  card_->Push({.expect = apdu::SelectSecureElement(), .answer = Hex("9000")});
  // Three 4-byte numbers, most significant byte first: 3, 2 and 5, stored as the text 3.2.5.
  card_->Push({.expect = apdu::GetVersion(), .answer = Hex("00000003 00000002 00000005 9000")});
  auto p = se_.SelectAndVersion(ctx_, *session_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, Capabilities({3, 2, 5}));
  EXPECT_EQ(Snap().SEVersion, "3.2.5");
}

// All cases share one session and one queue. Each case pushes exactly as many answers as the call
// consumes, one if SELECT fails and two if the version step does; a leftover answer would shift
// every later case.
TEST_F(SEService, SelectAndVersionFailures) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    std::string text;
  };
  const Case cases[] = {
      {"SELECT with data", {Hex("01 9000")},
       "secure element protocol: SELECT SE returned unexpected response data"},
      {"SELECT refused", {Hex("6A82")}, "secure element SELECT SE failed: SW=6A82 (applet not found)"},
      {"short version", {Hex("9000"), Hex("00000003 00000002 0000 9000")},
       "secure element: version response length 10, want 12"},
      {"version refused", {Hex("9000"), Hex("6D00")},
       "secure element GET SE VERSION failed: SW=6D00 (instruction unsupported)"},
      {"one-byte answer", {Hex("90")}, "secure element protocol: APDU response shorter than status word"},
  };
  for (const Case& c : cases) {
    for (const Bytes& a : c.answers) card_->Push({.answer = a});
    auto p = se_.SelectAndVersion(ctx_, *session_);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.text) << c.name;
    // Still empty after each case, because the version is stored only once it has been parsed.
    EXPECT_EQ(Snap().SEVersion, "") << c.name;
  }
  EXPECT_EQ(Snap().TransportState, card::TransportState::Connected);
}

TEST_F(SEService, TransportFailureIsReturnedUnchanged) {
  auto cause = base::New("reader gone");
  card_->Fail(cause);
  auto p = se_.SelectAndVersion(ctx_, *session_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), cause);
  EXPECT_EQ(Snap().TransportState, card::TransportState::Failed);
  // The first failure closed the session, so this call gets ErrCardRemoved without reaching the
  // transport and the count of sent commands stays at 1.
  auto again = se_.AmountStatus(ctx_, *session_);
  EXPECT_TRUE(base::Is(again.error(), card::ErrCardRemoved));
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(SEService, PINTriesLeft) {
  card_->Push({.expect = apdu::GetPINTriesLeft(), .answer = Hex("03 9000")});
  EXPECT_EQ(*se_.PINTriesLeft(ctx_, *session_), 3);
  EXPECT_EQ(Snap().PinTriesLeft, 3);

  // Both answers carry 9000, so the failures come from the value and length checks: 6 is one above
  // the limit, and two bytes are one too many.
  card_->Answer(Hex("06"), 0x9000).Answer(Hex("01 02"), 0x9000);
  auto six = se_.PINTriesLeft(ctx_, *session_);
  EXPECT_EQ(six.error().Message(), "secure element protocol: PIN tries value 6, want 0..5");
  auto two = se_.PINTriesLeft(ctx_, *session_);
  EXPECT_EQ(two.error().Message(), "secure element protocol: PIN tries response length 2, want 1");
  EXPECT_EQ(Snap().PinTriesLeft, 3);  // unchanged by bad answers
}

// Each exponent is appended to the same modulus to make the 259-byte answer. The accepted ones are
// also read back from the finished key, which shows that the modulus kept its byte order and full
// length.
TEST_F(SEService, TaxCorePublicKeyExponents) {
  Bytes modulus(256);
  // The values wrap past 0xFF and differ from byte to byte, so a shifted or reversed modulus would
  // not compare equal. The first byte, 0xC1, has its top bit set, which makes the length exactly
  // 2048 bits.
  for (std::size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<std::uint8_t>(0xC1 + i);
  struct Case {
    Bytes exponent;
    bool ok;
  };
  // In decimal: 65537 and 3 pass; 2 and 65536 are even, and 1 and 0 are below the minimum.
  const Case cases[] = {
      {Hex("010001"), true}, {Hex("000003"), true}, {Hex("000002"), false}, {Hex("010000"), false},
      {Hex("000001"), false}, {Hex("000000"), false},
  };
  for (const Case& c : cases) {
    Bytes data = modulus;
    data.insert(data.end(), c.exponent.begin(), c.exponent.end());
    card_->Push({.expect = apdu::ExportTaxCorePublicKey(), .answer = [&] {
                   Bytes a = data;
                   a.insert(a.end(), {0x90, 0x00});
                   return a;
                 }()});
    auto key = se_.TaxCorePublicKey(ctx_, *session_);
    if (!c.ok) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), "TaxCore public exponent is invalid");
      continue;
    }
    ASSERT_TRUE(key) << key.error().Message();
    // With a null pointer passed in, EVP_PKEY_get_bn_param allocates the number, so the test has
    // to free it. BN_bn2binpad always writes the full 256 bytes, even for a number with leading
    // zeros.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes got(256);
    BN_bn2binpad(n, got.data(), 256);
    BN_free(n);
    EXPECT_EQ(got, modulus);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  }
  // 258 bytes are a modulus with a 2-byte exponent; the length check refuses them before the
  // exponent is looked at.
  card_->Answer(Bytes(258, 1), 0x9000);
  EXPECT_EQ(se_.TaxCorePublicKey(ctx_, *session_).error().Message(), "TaxCore public key length 258, want 259");
}

TEST_F(SEService, VerifyPINStatusWords) {
  struct Case {
    std::uint16_t sw;
    PinState state;
  };
  // 63C2 and 6302 both give Rejected; only 6310 and 6983 give Blocked.
  const Case cases[] = {
      {0x9000, PinState::Verified}, {0x6302, PinState::Rejected}, {0x63C2, PinState::Rejected},
      {0x6303, PinState::Rejected}, {0x6310, PinState::Blocked},  {0x6983, PinState::Blocked},
  };
  for (const Case& c : cases) {
    // After the length byte 04 come the ASCII digits 31 to 34 of PIN 1234. The status is printed
    // as four hex digits, so 0x6302 becomes the two answer bytes 63 02.
    card_->Push({.expect = Hex("88 11 00 00 04 31 32 33 34"), .answer = Hex(fmt::format("{:04X}", c.sw))});
    // Sent again even after a blocking word, since the service itself keeps no retry guard; each
    // answer overwrites the state left by the one before.
    auto r = se_.VerifyPIN(ctx_, *session_, "1234", kV3_2_12);
    EXPECT_EQ(Snap().PinState, c.state) << std::hex << c.sw;
    if (c.sw == 0x9000) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(base::As<APDUError>(r.error())->Command, "VERIFY PIN");
    EXPECT_EQ(SWOf(r.error()), c.sw);
  }
  // The tries that 63C2 reports reach the caller.
  card_->AnswerSW(0x63C2);
  auto r = se_.VerifyPIN(ctx_, *session_, "1234", kV3_2_12);
  // The count is the last hex digit of the status word: 63C2 leaves 2 tries.
  EXPECT_EQ(base::As<APDUError>(r.error())->SW.PINRetriesRemaining(), std::optional<std::uint8_t>(2));
}

// The same PIN in both encodings: digit 8 is sent as 08 under 3.1.0 and as 38, its ASCII code,
// under 3.2.4. The wrong form would fail against the expected bytes.
TEST_F(SEService, VerifyPINEncodingFollowsProfile) {
  card_->Push({.expect = Hex("88 11 00 00 04 08 00 06 07"), .answer = Hex("9000")});
  EXPECT_TRUE(se_.VerifyPIN(ctx_, *session_, "8067", kV3_1_0));
  card_->Push({.expect = Hex("88 11 00 00 04 38 30 36 37"), .answer = Hex("9000")});
  EXPECT_TRUE(se_.VerifyPIN(ctx_, *session_, "8067", kV3_2_4));
}

TEST_F(SEService, VerifyPINMalformedLeavesState) {
  // Starts from Verified so that a change would show: a PIN that got past the form check would
  // move the state to Verifying at least.
  session_->SetPinState(PinState::Verified);
  for (const char* pin : {"123", "12345", "12a4", ""}) {
    auto r = se_.VerifyPIN(ctx_, *session_, pin, kV3_2_12);
    ASSERT_FALSE(r) << pin;
    EXPECT_EQ(Snap().PinState, PinState::Verified) << pin;
  }
  EXPECT_EQ(se_.VerifyPIN(ctx_, *session_, "123", kV3_2_12).error().Message(), "PIN must contain exactly four digits");
  EXPECT_EQ(se_.VerifyPIN(ctx_, *session_, "12a4", kV3_2_12).error().Message(), "PIN must be decimal digits");
  // Covers all six calls above: none of the malformed PINs reached the card.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(SEService, VerifyPINTransportFailureIsAmbiguous) {
  auto cause = base::New("reader pulled");
  card_->Fail(cause);
  auto r = se_.VerifyPIN(ctx_, *session_, "1234", kV3_2_12);
  ASSERT_FALSE(r);
  EXPECT_TRUE(card::IsAmbiguous(r.error()));
  // The message does not name the cause, so the next line looks for it in the error chain, where
  // AmbiguousError keeps it.
  EXPECT_EQ(r.error().Message(), "card: APDU outcome ambiguous");
  EXPECT_TRUE(base::Is(r.error(), cause));
  EXPECT_EQ(Snap().PinState, PinState::Ambiguous);
  EXPECT_EQ(Snap().TransportState, card::TransportState::Failed);
}

// Here the transport worked but returned one byte, less than a status word. That is a
// ProtocolError and not an ambiguous outcome, and no later step moves the state on from Verifying.
TEST_F(SEService, VerifyPINShortAnswerStaysVerifying) {
  card_->Push({.answer = Hex("63")});
  auto r = se_.VerifyPIN(ctx_, *session_, "1234", kV3_2_12);
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<ProtocolError>(r.error()), nullptr);
  EXPECT_FALSE(card::IsAmbiguous(r.error()));
  EXPECT_EQ(Snap().PinState, PinState::Verifying);
}

TEST_F(SEService, AmountStatus) {
  // Two 7-byte numbers, most significant byte first: 0x64 is 100 and 0x3E8 is 1000. Together they
  // make the 14 bytes that the parser requires.
  card_->Push({.expect = apdu::AmountStatus(), .answer = Hex("00000000000064 000000000003E8 9000")});
  auto r = se_.AmountStatus(ctx_, *session_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Amount, 100u);
  EXPECT_EQ(r->Limit, 1000u);
  card_->Answer(Bytes(13, 0), 0x9000);
  EXPECT_EQ(se_.AmountStatus(ctx_, *session_).error().Message(),
            "secure element protocol: amount status length 13, want 14");
}

// Two separate gates: 3.1.0 fails on the command itself, while 3.2.4 has the command and fails
// only because crc is set. Both stop before the transport.
TEST_F(SEService, LastSignedInvoiceRefusedByProfile) {
  auto old = se_.LastSignedInvoice(ctx_, *session_, false, kV3_1_0);
  EXPECT_EQ(old.error().Message(), "Get Last Signed Invoice unsupported by SE 3.1.0");
  auto crc = se_.LastSignedInvoice(ctx_, *session_, true, kV3_2_4);
  EXPECT_EQ(crc.error().Message(), "CRC unsupported by SE 3.2.4");
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(SEService, LastSignedInvoiceWithCRC) {
  // A sign result of 577 bytes, zero except for the lowest byte of each counter: offset 60 for the
  // transaction counter and 64 for the total.
  Bytes result(577, 0);
  result[60] = 9;
  result[64] = 10;
  const std::uint32_t c = apdu::CRC32(result);
  Bytes answer = result;
  // The checksum covers the 577 result bytes without the status word and follows them with its
  // most significant byte first, so the whole answer is 577 + 4 + 2 = 583 bytes.
  for (int shift : {24, 16, 8, 0}) answer.push_back(static_cast<std::uint8_t>(c >> shift));
  answer.insert(answer.end(), {0x90, 0x00});
  card_->Push({.expect = Hex("88 15 01 02 00 00 00"), .answer = answer});
  auto r = se_.LastSignedInvoice(ctx_, *session_, true, Capabilities({3, 2, 5}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TransactionCounter, 9u);
  EXPECT_EQ(r->TotalCounter, 10u);
}

TEST_F(SEService, StartAudit) {
  auto cause = base::New("reader gone");
  // Three answers for the three calls that follow: a refusal, a success with one byte too few, and
  // a reply shorter than a status word. Only the last leaves the outcome unknown.
  card_->AnswerSW(0x6306).Answer(Bytes(259, 0), 0x9000).Push({.answer = Hex("90")});
  auto refused = se_.StartAudit(ctx_, *session_, false, kV3_2_12);
  EXPECT_EQ(SWOf(refused.error()), 0x6306);
  EXPECT_EQ(base::As<AmbiguousCommandError>(refused.error()), nullptr);
  auto short_data = se_.StartAudit(ctx_, *session_, false, kV3_2_12);
  EXPECT_EQ(short_data.error().Message(), "secure element protocol: start audit response length 259, want 260");
  EXPECT_EQ(base::As<AmbiguousCommandError>(short_data.error()), nullptr);
  auto one_byte = se_.StartAudit(ctx_, *session_, false, kV3_2_12);
  ASSERT_NE(base::As<AmbiguousCommandError>(one_byte.error()), nullptr);
  // The ambiguous error wraps the original one, so both types can be found in the same chain.
  EXPECT_NE(base::As<ProtocolError>(one_byte.error()), nullptr);

  // Queued after the other exchanges, because it closes the session.
  card_->Fail(cause);
  auto failed = se_.StartAudit(ctx_, *session_, false, kV3_2_12);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "secure element START AUDIT outcome is ambiguous; do not retry");
  EXPECT_EQ(base::As<AmbiguousCommandError>(failed.error())->Command, "START AUDIT");
  EXPECT_TRUE(base::Is(failed.error(), cause));

  // The session is closed by now, yet the CRC message still comes back: the profile is checked
  // before anything is sent.
  EXPECT_EQ(se_.StartAudit(ctx_, *session_, true, kV3_2_4).error().Message(), "CRC unsupported by SE 3.2.4");
}

TEST_F(SEService, EndAuditAndDirective) {
  const Bytes proof(256, 0x11);
  const Bytes directive(512, 0x22);
  // The builder returns a Result; the dereference takes the command bytes, which the scripted
  // transport compares with what EndAudit sends.
  card_->Push({.expect = *apdu::EndAudit(proof, false), .answer = Hex("9000")});
  EXPECT_TRUE(se_.EndAudit(ctx_, *session_, proof, false, kV3_2_12));
  card_->Push({.expect = *apdu::ForwardSecureElementDirective(directive, true), .answer = Hex("9000")});
  EXPECT_TRUE(se_.ForwardSecureElementDirective(ctx_, *session_, directive, true, kV3_2_12));

  // Refused before sending.
  EXPECT_EQ(se_.EndAudit(ctx_, *session_, Bytes(255, 0), false, kV3_2_12).error().Message(),
            "audit proof length 255, want 256");
  // The 256-byte proof serves as a directive that is too short, since 512 bytes are required.
  EXPECT_EQ(se_.ForwardSecureElementDirective(ctx_, *session_, proof, false, kV3_2_12).error().Message(),
            "directive length 256, want 512");
  EXPECT_EQ(se_.EndAudit(ctx_, *session_, proof, true, kV3_2_4).error().Message(), "CRC unsupported by SE 3.2.4");
  // Only the two successful commands were sent; the three refusals added nothing.
  EXPECT_EQ(Sent(), 2u);

  // The refusal is used up by EndAudit and the failure by the directive. The order matters, as the
  // failure closes the session.
  card_->AnswerSW(0x6306).Fail(base::New("gone"));
  EXPECT_EQ(SWOf(se_.EndAudit(ctx_, *session_, proof, false, kV3_2_12).error()), 0x6306);
  auto amb = se_.ForwardSecureElementDirective(ctx_, *session_, directive, false, kV3_2_12);
  ASSERT_NE(base::As<AmbiguousCommandError>(amb.error()), nullptr);
  EXPECT_EQ(amb.error().Message(),
            "secure element FORWARD SECURE ELEMENT DIRECTIVE outcome is ambiguous; do not retry");
}

TEST_F(SEService, ResolveIdentityMismatch) {
  auto dev = card::NewDevTransport();
  ASSERT_TRUE(dev);
  // With a backing transport, an entry marked forward is answered by the simulated card, so a real
  // certificate can be combined with scripted parameters.
  card_->SetBacking(*dev);
  ASSERT_TRUE((*dev)->Connect(ctx_));
  // The certificate from the simulated card, parameters naming another UID.
  card_->Push({.expect = apdu::ExportCertificate(), .forward = true});
  card_->Push({.expect = apdu::GetCertParams(), .answer = [] {
                 Bytes a{'O', 'T', 'H', 'E', 'R', '0', '0', '1'};
                 // Zeroes for both times are enough: they parse as the epoch, and ResolveIdentity
                 // compares only the UIDs.
                 a.resize(24, 0);
                 a.insert(a.end(), {0x90, 0x00});
                 return a;
               }()});
  auto id = se_.ResolveIdentity(ctx_, *session_, kV3_2_12);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "secure element identity mismatch: certificate UID \"TEST0001\" != CertParams UID \"OTHER001\"");
  EXPECT_EQ(Snap().IdentityState, card::IdentityState::Mismatch);
  EXPECT_EQ(Snap().UID, "TEST0001");  // the certificate was read
}

TEST_F(SEService, CertParams) {
  Bytes a{'A', 'B', 'C', 'D', '1', '2', '3', '4'};
  for (std::uint64_t ms : {std::uint64_t{1700000000000}, std::uint64_t{1800000000123}}) {
    // Writes each time as eight bytes, most significant first, the order in which CertParams reads
    // them. The second value ends in 123 ms, which shows that fractions of a second survive.
    for (int shift = 56; shift >= 0; shift -= 8) a.push_back(static_cast<std::uint8_t>(ms >> shift));
  }
  a.insert(a.end(), {0x90, 0x00});
  card_->Push({.expect = apdu::GetCertParams(), .answer = a});
  auto p = se_.CertParams(ctx_, *session_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->UID, "ABCD1234");
  EXPECT_EQ(p->NotBefore.FormatRFC3339Nano(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(p->NotAfter.FormatRFC3339Nano(), "2027-01-15T08:00:00.123Z");

  // The third UID byte is 0x20, a space, just below the accepted range; the length is right, so
  // only the character check can fail.
  Bytes blank = Hex("41 42 20 44 31 32 33 34");
  blank.resize(24, 0);
  // The second answer is 23 bytes of the letter A. All are printable, so it fails on length alone.
  card_->Answer(blank, 0x9000).Answer(Bytes(23, 0x41), 0x9000);
  auto bad = se_.CertParams(ctx_, *session_);
  ASSERT_NE(base::As<InvalidIdentityError>(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Message(),
            "secure element invalid identity: certificate parameter UID must be 8 printable ASCII bytes");
  EXPECT_EQ(se_.CertParams(ctx_, *session_).error().Message(),
            "secure element protocol: cert params length 23, want 24");
  EXPECT_EQ(Snap().UID, "");  // CertParams writes nothing
}

// The whole road on the simulated card.
class SESimulatedCard : public ::testing::Test {
 protected:
  // Selects the applet and reads the version first, since the tests need the profile to call most
  // operations.
  void SetUp() override {
    auto dev = card::NewDevTransport();
    ASSERT_TRUE(dev) << dev.error().Message();
    auto s = manager_.Open(ctx_, *dev);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    auto p = se_.SelectAndVersion(ctx_, *session_);
    ASSERT_TRUE(p) << p.error().Message();
    profile_ = *p;
  }

  base::Context ctx_;
  card::Manager manager_;
  std::shared_ptr<card::Session> session_;
  CapabilityProfile profile_;
  Service se_;
};

TEST_F(SESimulatedCard, VersionAndIdentity) {
  EXPECT_EQ(profile_.Version.String(), "3.2.12");
  CapabilityProfile band = Capabilities({3, 2, 8});  // the band from 3.2.8 on
  // Capabilities also records the version it was given, so the two profiles could not be equal
  // until 3.2.8 is replaced by the card's own version. After that the comparison covers just the
  // capabilities.
  band.Version = profile_.Version;
  EXPECT_EQ(profile_, band);
  EXPECT_EQ(profile_.PinEncoding, "ASCII");
  EXPECT_TRUE(profile_.SupportsCertParams && profile_.SupportsCRC && profile_.SupportsLastSignedInvoice);

  auto id = se_.ResolveIdentity(ctx_, *session_, profile_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->UID, "TEST0001");
  EXPECT_EQ(id->TIN, "100000001");
  ASSERT_NE(id->Certificate, nullptr);
  const base::Time now = base::Now();
  EXPECT_TRUE(id->NotBefore.Before(now));
  // The certificate has to remain valid for more than 364 days from now, so a short-lived one
  // would fail here.
  EXPECT_TRUE(id->NotAfter.After(now.Add(base::Duration(std::chrono::hours(24 * 364)))));

  auto snap = session_->Snapshot();
  EXPECT_EQ(snap.ID, 1u);
  EXPECT_EQ(snap.SEVersion, "3.2.12");
  EXPECT_EQ(snap.IdentityState, card::IdentityState::Resolved);
  EXPECT_EQ(snap.CertificateState, card::CertificateState::Valid);
  EXPECT_EQ(snap.UID, "TEST0001");
  EXPECT_EQ(snap.TIN, "100000001");
  EXPECT_EQ(snap.BusinessName, "MIZO Test doo");
  EXPECT_EQ(snap.LocationName, "Test Prodavnica");
  EXPECT_EQ(snap.Address, "Test ulica 1");
  EXPECT_EQ(snap.City, "Beograd");
  EXPECT_EQ(snap.District, "Beograd");
  EXPECT_EQ(snap.Country, "RS");
  EXPECT_EQ(snap.CertificateNotBefore, id->NotBefore);

  auto key = se_.TaxCorePublicKey(ctx_, *session_);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  auto amounts = se_.AmountStatus(ctx_, *session_);
  ASSERT_TRUE(amounts);
  EXPECT_EQ(amounts->Amount, 0u);
  // The operand is widened first, because shifting a 32-bit int by 40 would be undefined; the
  // limit is 1099511627776.
  EXPECT_EQ(amounts->Limit, std::uint64_t{1} << 40);
}

TEST_F(SESimulatedCard, WrongPINsBlock) {
  EXPECT_EQ(*se_.PINTriesLeft(ctx_, *session_), 5);
  // Five wrong PINs use up the five tries: the first four answers are 6302, the fifth is 6310 and
  // blocks the PIN.
  const std::pair<std::uint16_t, PinState> walk[] = {
      {0x6302, PinState::Rejected}, {0x6302, PinState::Rejected}, {0x6302, PinState::Rejected},
      {0x6302, PinState::Rejected}, {0x6310, PinState::Blocked},
  };
  for (auto [sw, state] : walk) {
    auto r = se_.VerifyPIN(ctx_, *session_, "1111", profile_);
    EXPECT_EQ(SWOf(r.error()), sw);
    EXPECT_EQ(session_->Snapshot().PinState, state);
  }
  EXPECT_EQ(*se_.PINTriesLeft(ctx_, *session_), 0);
  // 8067 is the PIN that the simulated card accepts in the signing test; once blocked, the card
  // refuses it as well.
  EXPECT_EQ(SWOf(se_.VerifyPIN(ctx_, *session_, "8067", profile_).error()), 0x6310);
  EXPECT_EQ(session_->Snapshot().PinState, PinState::Blocked);
  // The 0 was stored by the PINTriesLeft call above; VerifyPIN does not write this field.
  EXPECT_EQ(session_->Snapshot().PinTriesLeft, 0);
}

TEST_F(SESimulatedCard, SignAndLastSignedInvoice) {
  auto none = se_.LastSignedInvoice(ctx_, *session_, false, profile_);
  ASSERT_FALSE(none);
  EXPECT_EQ(SWOf(none.error()), 0x6A88);  // "no invoice"
  EXPECT_EQ(base::As<APDUError>(none.error())->Command, "GET LAST SIGNED INVOICE");

  // The service has no signing operation, so the test builds the command itself and sends it
  // through the session. The same bytes are used before and after the PIN is verified.
  const Bytes sign = *apdu::SignInvoice(Bytes(100, 0x5A), false);
  auto refused = ParseResponse(*session_->Transmit(ctx_, sign));
  // Without a verified PIN the card refuses to sign.
  EXPECT_EQ(refused->SW, 0x6301);

  ASSERT_TRUE(se_.VerifyPIN(ctx_, *session_, "8067", profile_));
  EXPECT_EQ(*se_.PINTriesLeft(ctx_, *session_), 5);
  // The same request is signed twice; both counters must go up by one each time, and the last
  // invoice must follow the newest signature.
  for (std::uint32_t counter : {1u, 2u}) {
    auto answer = ParseResponse(*session_->Transmit(ctx_, sign));
    ASSERT_EQ(answer->SW, SWSuccess);
    auto result = ParseSignInvoiceResponse(answer->Data, false);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->TransactionCounter, counter);
    EXPECT_EQ(result->TotalCounter, counter);
    EXPECT_EQ(result->InternalDataLength, 256);
    // The simulated card fills the result from the byte's offset and the counter. Offset 65 with
    // counter 1 gives (455 + 1) % 256 = 200, and with counter 2 it gives 201, so a field cut at
    // the wrong offset would show.
    EXPECT_EQ(result->EncryptedInternalData[0], (7 * 65 + counter) % 256);
    // Offset 576 is the last byte of the 577-byte result: (4032 + 1) % 256 = 193 for counter 1.
    EXPECT_EQ(result->Signature.back(), (7 * 576 + counter) % 256);

    auto last = se_.LastSignedInvoice(ctx_, *session_, false, profile_);
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_EQ(last->TotalCounter, counter);
    EXPECT_EQ(last->Signature, result->Signature);
  }
}

TEST_F(SESimulatedCard, AuditCommands) {
  auto request = se_.StartAudit(ctx_, *session_, false, profile_);
  ASSERT_TRUE(request) << request.error().Message();
  // The simulated card returns 260 zero bytes, exactly the length that the parser requires.
  EXPECT_EQ(*request, Bytes(260, 0));
  EXPECT_TRUE(se_.EndAudit(ctx_, *session_, Bytes(256, 1), false, profile_));
  // The simulated card has no directive command: a transport error, so the
  // outcome is ambiguous and the session is closed.
  auto directive = se_.ForwardSecureElementDirective(ctx_, *session_, Bytes(512, 0), false, profile_);
  ASSERT_NE(base::As<AmbiguousCommandError>(directive.error()), nullptr);
  // Err holds the transport's own error, so the cause stays readable behind the fixed message of
  // the ambiguous error.
  EXPECT_EQ(base::As<AmbiguousCommandError>(directive.error())->Err.Message(), "fake: unsupported APDU 8840");
  EXPECT_EQ(session_->Snapshot().TransportState, card::TransportState::Failed);
}

}  // namespace
}  // namespace mizo::secureelement
