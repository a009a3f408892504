/*
 * Runs the service against a simulated card and compares the exact commands sent, the error kinds
 * and texts, and what stays behind in the PIN guard, the cached PIN and the certificate binding.
 * Open gives each scenario a card and a session, New builds a service on that session, and
 * ThenAnswer or ThenFail overrides one coming command, counted from 0 at the moment of the call.
 * TakeSent returns the commands since its last call and clears them, so a forgotten call shifts
 * the next comparison. A service has to be rebuilt after every Open because it stays tied to its
 * old session, while the guard's stored state survives Open within one test.
 */
#include "internal/pki/service.h"

#include <openssl/sha.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/card/errors.h"
#include "internal/pki/certurl.h"
#include "internal/pki/fixture_test.h"
#include "internal/pki/signer.h"
#include "internal/secureelement/status.h"
#include "testing/test_ca.h"

namespace mizo::pki {
namespace {

using mizo::testing::Hex;

// Builds a 51-byte DER DigestInfo for SHA-256: a fixed 19-byte header followed by the 32-byte
// digest. The outer length byte 0x31 (49) covers the 15-byte algorithm part, the 2-byte
// octet-string header and the digest, so another hash would need another header and not just
// another digest call.
Bytes DigestInfoOf(std::string_view text) {
  Bytes di = Hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  di.insert(di.end(), std::begin(digest), std::end(digest));
  return di;
}

// Drops the value type of a result, so that calls returning different types fit in one table. A
// success turns into a default Error, whose text then has to differ from the expected one for the
// comparison to catch it.
template <typename T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Finds the PKI error in err and returns its kind. A missing PKI error is reported by the
// expectation itself, so the ProtocolError fallback can't make a test pass that expects just that
// kind. EXPECT is used because ASSERT needs a function returning void.
ErrorKind KindOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  EXPECT_NE(e, nullptr) << err.Message();
  return e != nullptr ? e->Kind : ErrorKind::ProtocolError;
}

using PKIService = PKIFixture;

TEST_F(PKIService, CertificateInfoReadsAndBinds) {
  struct Case {
    const char* name;
    bool compressed;
    Object locator;
    Bytes request;
  };
  // The first two rows leave both identifiers at 0, so Object::Valid() is false and the default
  // request goes out. The third sets both, which switches the request to GET DATA for that file
  // and tag; the simulated card is opened with the same pair so that it can answer.
  const Case cases[] = {
      {"compressed container", true, {}, apdu::TaxCoreCertificate()},
      {"plain container", false, {}, apdu::TaxCoreCertificate()},
      {"located object", true, {.FileID = 0xA010, .DataObjectID = 0xDF24}, apdu::GetData(0xA010, 0xDF24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open({.compressed = c.compressed, .file_id = c.locator.FileID, .data_object_id = c.locator.DataObjectID});
    Config cfg = RuntimeConfig();
    cfg.Certificate = c.locator;
    auto svc = New(session_, cfg);

    auto info = svc->CertificateInfo(base::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    // Compressed or plain, the DER must equal the card's original bytes, which shows that
    // unwrapping and inflating are finished before the result is handed out.
    EXPECT_EQ(info->DER, card_->CertificateDER());
    EXPECT_EQ(info->UID, kUID);
    EXPECT_EQ(X509_cmp(info->Certificate.get(), card_->Cert().get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(info->PublicKey.get(), card_->KeyPair().get()), 1);
    EXPECT_TRUE(info->NotBefore.Before(info->NotAfter));
    auto [url, tin] = TaxCoreURLFromCertificate(*info->Certificate);
    EXPECT_EQ(url, "https://sandbox.taxcore.test/");
    EXPECT_EQ(tin, "100000001");
    // The whole list is compared, so a repeated or additional command fails as surely as a missing
    // one.
    EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), c.request, SelectSECommand()}));
    // An empty holder shows that the gate was given back at the end of the run.
    EXPECT_EQ(gate_->Holder(), "");

    // The signer can be made for exactly this certificate now.
    EXPECT_TRUE(svc->ValidateCertificateBinding(info->Certificate.get()).has_value());
  }
}

TEST_F(PKIService, CertificateInfoFailures) {
  Open();
  auto svc = New(session_, RuntimeConfig());

  // The card refuses the request: the mapped error, unchanged.
  ThenAnswer(1, 0x6A88);
  // Index 1 lets SELECT PKI through and refuses the certificate request. The refusal is already a
  // PKI error, so it keeps its own kind and isn't wrapped as CertificateNotFound; the APDUError
  // stays reachable inside it.
  auto refused = svc->CertificateInfo(base::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::ProtocolError);
  EXPECT_NE(base::As<secureelement::APDUError>(refused.error()), nullptr);

  // No DF24 object: the container's error inside PKI_CERTIFICATE_NOT_FOUND,
  // and nothing more is sent (no restoring SELECT SE after a failed body).
  TakeSent();
  ThenAnswer(1, 0x9000, Hex("53 02 01 02"));
  auto absent = svc->CertificateInfo(base::Background());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "PKI_CERTIFICATE_NOT_FOUND: DF24 certificate object not found");
  // SELECT PKI and the certificate request, nothing else.
  EXPECT_EQ(TakeSent().size(), 2u);

  // Not a certificate.
  ThenAnswer(1, 0x9000, Hex("DF 24 04 30 02 05 00"));
  // The answer is a well-formed DF24 object of 4 bytes, so it gets past the container lookup that
  // failed above and breaks only when the content is parsed as X.509.
  auto garbage = svc->CertificateInfo(base::Background());
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(KindOf(garbage.error()), ErrorKind::CertificateNotFound);
  EXPECT_TRUE(garbage.error().Message().starts_with("PKI_CERTIFICATE_NOT_FOUND: x509: ")) << garbage.error().Message();

  // A gate wait that ends with its context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The outer run holds the gate until the lambda returns, so the inner call can't get it and
  // leaves its wait only through ctx. With a context that never ends it would wait for its own
  // caller.
  auto waited = gate_->DoAtomic(base::Background(), "SIGN INVOICE", [&]() -> base::Result<void> {
    auto r = svc->CertificateInfo(ctx);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // Context errors aren't PKI errors, so this one is wrapped too, and Canceled has to stay
      // findable underneath.
      EXPECT_EQ(KindOf(r.error()), ErrorKind::CertificateNotFound);
      EXPECT_TRUE(base::Is(r.error(), base::Canceled));
    }
    return base::Ok();
  });
  ASSERT_TRUE(waited.has_value());

  // Nothing above bound a certificate.
  EXPECT_FALSE(svc->ValidateCertificateBinding(card_->Cert().get()).has_value());
}

TEST_F(PKIService, CertificateIdentity) {
  // A certificate of another card is refused and leaves the binding alone.
  Open({}, "OTHER001");
  // The session reports OTHER001 while the certificate on the card carries TEST0001.
  auto svc = New(session_, RuntimeConfig());
  auto info = svc->CertificateInfo(base::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), R"(PKI_IDENTITY_MISMATCH: SE UID "OTHER001" != PKI certificate UID "TEST0001")");
  auto bound = svc->ValidateCertificateBinding(card_->Cert().get());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(), "PKI_SESSION_INVALID: PKI certificate is not bound to active CardSession");

  // A certificate without a card UID passes, with an empty UID.
  Open({.uid = ""});
  // Open made a new session, so the old service can't be used for it.
  svc = New(session_, RuntimeConfig());
  info = svc->CertificateInfo(base::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->UID, "");

  // Before the secure element told the UID, there is nothing to compare.
  Open({}, "");
  svc = New(session_, RuntimeConfig());
  info = svc->CertificateInfo(base::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  // The UID comes from the certificate and is filled in even though the session had none to
  // compare it with.
  EXPECT_EQ(info->UID, kUID);
}

TEST_F(PKIService, ClosedSessionSendsNothing) {
  Open();
  auto svc = New(session_, RuntimeConfig());
  // Binding and PIN are set up first, so the failures below can come only from the closed session
  // and not from a missing binding or PIN.
  ASSERT_TRUE(svc->CertificateInfo(base::Background()).has_value());
  svc->SetSessionPIN(kPIN);
  ASSERT_TRUE(session_->Close(base::Background(), false).has_value());
  // Drops what the certificate read and the close sent, so the check after the table sees only the
  // calls in it.
  TakeSent();

  const base::Context bg;
  const std::vector<std::pair<const char*, base::Error>> results = {
      {"Select", ErrOf(svc->Select(bg))},
      {"CertificateInfo", ErrOf(svc->CertificateInfo(bg))},
      {"VerifyPIN", ErrOf(svc->VerifyPIN(bg, kPIN))},
      {"PINStatus", ErrOf(svc->PINStatus(bg))},
      {"Sign", ErrOf(svc->SignPKCS1v15DigestInfo(bg, DigestInfoOf("x")))},
      {"ReturnToSecureElement", ErrOf(svc->ReturnToSecureElement(bg))},
      {"binding", ErrOf(svc->ValidateCertificateBinding(card_->Cert().get()))},
  };
  // The bare text matters for the binding entry: an open session without a binding gives the same
  // kind with a "not bound" cause, so the session is checked before the binding.
  for (const auto& [name, err] : results) EXPECT_EQ(err.Message(), "PKI_SESSION_INVALID") << name;
  EXPECT_TRUE(TakeSent().empty());
  // A signature on a closed session reports the session alone and doesn't tell the user to enter a
  // PIN.
  EXPECT_TRUE(LogOf("PKI_PIN_NOT_ESTABLISHED").empty());

  // A service without a session behaves the same.
  auto none = New(nullptr, RuntimeConfig());
  EXPECT_EQ(none->Select(bg).error().Message(), "PKI_SESSION_INVALID");
  EXPECT_EQ(none->SessionID(), 0u);
  EXPECT_EQ(none->SessionUID(), "");
}

TEST_F(PKIService, VerifyPIN) {
  Open();
  auto svc = New(session_, RuntimeConfig());
  ASSERT_TRUE(svc->VerifyPIN(base::Background(), kPIN).has_value());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), VerifyCommand(kPIN), SelectSECommand()}));
  auto state = policy_->Store.Load(kUID);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  // The whole State is compared, so an Ambiguous flag left set would fail here as well.
  EXPECT_EQ(*state, (pin::State{.LastTriesLeft = 5}));

  // The PIN is cached: a signature goes out.
  EXPECT_TRUE(svc->SignPKCS1v15DigestInfo(base::Background(), DigestInfoOf("x")).has_value());
}

TEST_F(PKIService, VerifyPINRefusedBeforeTheCard) {
  struct Case {
    const char* name;
    std::string session_uid;
    bool with_policy;
    std::string pin;
    std::string want;
  };
  // Both missing preconditions share one text. The PIN rows reach different checks: "43210" fails
  // on its length, while "43a1" has four characters, passes the length check and fails on the
  // letter.
  const Case cases[] = {
      {"card UID not resolved", "", true, std::string(kPIN),
       "PKI_PIN_REQUIRED: PKI VERIFY requires shared PinPolicy and resolved card UID"},
      {"no PIN guard", std::string(kUID), false, std::string(kPIN),
       "PKI_PIN_REQUIRED: PKI VERIFY requires shared PinPolicy and resolved card UID"},
      {"five digits", std::string(kUID), true, "43210", "PKI PIN must contain exactly four digits"},
      {"letter", std::string(kUID), true, "43a1", "PKI PIN must be decimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open({}, c.session_uid);
    Config cfg = RuntimeConfig();
    if (!c.with_policy) cfg.PinPolicy = nullptr;
    auto svc = New(session_, cfg);
    auto r = svc->VerifyPIN(base::Background(), c.pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(TakeSent().empty());
    // An attempt refused before VERIFY mustn't leave a guard record, since the card never judged
    // that PIN.
    EXPECT_FALSE(GuardFileExists());
  }

  // The guard's refusal is returned as it is.
  Open();
  ASSERT_TRUE(policy_->Store.Save(kUID, {.Ambiguous = true}).has_value());
  auto svc = New(session_, RuntimeConfig());
  // The PIN also has a wrong form, on purpose: getting the guard's error instead of the digit
  // error proves that the guard is asked before the form is checked.
  auto r = svc->VerifyPIN(base::Background(), "43210");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), pin::ErrPriorAmbiguous)) << r.error().Message();
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKIService, VerifyPINOutcomesReachTheGuard) {
  // Rejected by the card: the guard remembers the PIN, which is then
  // refused without reaching the card.
  Open();
  auto svc = New(session_, RuntimeConfig());
  ThenAnswer(1, 0x63C2);
  // SELECT PKI is answered normally and VERIFY gets 63C2.
  auto rejected = svc->VerifyPIN(base::Background(), "1111");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().Message(), "PKI_PIN_REJECTED");
  // There is no closing SELECT SE, because a failed body ends the run.
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), VerifyCommand("1111")}));
  auto again = svc->VerifyPIN(base::Background(), "1111");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), pin::ErrCandidateRejected));
  EXPECT_TRUE(TakeSent().empty());
  // The rejected PIN wasn't cached, so signing has nothing to send.
  auto no_pin = svc->SignPKCS1v15DigestInfo(base::Background(), DigestInfoOf("x"));
  ASSERT_FALSE(no_pin.has_value());
  EXPECT_EQ(KindOf(no_pin.error()), ErrorKind::PinRequired);

  // A VERIFY lost in the transport is ambiguous for the guard, which then
  // refuses every PIN, the right one included.
  Open();
  // The guard still remembers the rejected "1111" here, but that blocks only this one PIN; kPIN is
  // let through to the card.
  svc = New(session_, RuntimeConfig());
  ThenFail(1, base::New("reader unplugged"));
  auto lost = svc->VerifyPIN(base::Background(), kPIN);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(KindOf(lost.error()), ErrorKind::TransportError);
  EXPECT_TRUE(card::IsAmbiguous(lost.error()));
  auto state = policy_->Store.Load(kUID);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Ambiguous);
  // The transport failure ended the session, and this error hides the guard's refusal because the
  // session is checked first. The guard's answer shows only after a new Open.
  EXPECT_EQ(svc->VerifyPIN(base::Background(), kPIN).error().Message(), "PKI_SESSION_INVALID");
  Open();
  svc = New(session_, RuntimeConfig());
  EXPECT_TRUE(base::Is(svc->VerifyPIN(base::Background(), kPIN).error(), pin::ErrPriorAmbiguous));
}

TEST_F(PKIService, VerifyPINFailuresBeforeVerifyLeaveTheGuardAlone) {
  // SELECT PKI refused.
  Open();
  auto svc = New(session_, RuntimeConfig());
  ThenAnswer(0, 0x6A82);
  // Index 0 refuses SELECT PKI, so VERIFY is never sent and the guard has no outcome to record.
  auto unavailable = svc->VerifyPIN(base::Background(), kPIN);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Message(), "PKI_APPLET_UNAVAILABLE");
  EXPECT_FALSE(GuardFileExists());

  // The gate wait ended by its context: nothing sent, nothing recorded.
  TakeSent();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto held = gate_->DoAtomic(base::Background(), "SIGN INVOICE", [&]() -> base::Result<void> {
    // The outer run keeps the gate, so this call waits until the 50 ms of ctx are over. The
    // deadline must reach the caller through the error chain, because nothing was sent that could
    // be in doubt.
    auto r = svc->VerifyPIN(ctx, kPIN);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
    }
    return base::Ok();
  });
  cancel();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_FALSE(GuardFileExists());

  // A PIN verified, then a failed restoring SELECT SE: the guard learns the
  // success, the caller the failure, and no PIN stays cached.
  ThenAnswer(2, 0x6A82);
  // Index 2 is the closing SELECT SE, after SELECT PKI and an accepted VERIFY. The guard must
  // record the success even though the call fails, or its state would disagree with the card's.
  auto restore = svc->VerifyPIN(base::Background(), kPIN);
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().Message(), "PKI_APPLET_UNAVAILABLE");
  auto state = policy_->Store.Load(kUID);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (pin::State{.LastTriesLeft = 5}));
  EXPECT_EQ(KindOf(svc->SignPKCS1v15DigestInfo(base::Background(), DigestInfoOf("x")).error()),
            ErrorKind::PinRequired);
}

TEST_F(PKIService, PINStatus) {
  struct Case {
    std::uint16_t sw;
    PKIPINStatus want;
    std::string error;
  };
  // The low digit of 63Cx is the number of tries: 63C3 gives 3. 63C0 gives a known 0 but leaves
  // Blocked false, which only 6310 and 6983 set. 6301 means not verified with no count, so
  // TriesLeftKnown stays false and the 0 in TriesLeft says nothing. The neighbouring 6302 is an
  // error.
  const Case cases[] = {
      {0x9000, {.Authenticated = true}, ""},
      {0x6301, {}, ""},
      {0x63C0, {.TriesLeft = 0, .TriesLeftKnown = true}, ""},
      {0x63C3, {.TriesLeft = 3, .TriesLeftKnown = true}, ""},
      {0x6310, {.Blocked = true}, ""},
      {0x6983, {.Blocked = true}, ""},
      {0x6D00, {}, "PKI_UNSUPPORTED_ALGORITHM"},
      {0x6E00, {}, "PKI_UNSUPPORTED_ALGORITHM"},
      {0x6302, {}, "PKI_PIN_REJECTED"},
      {0x6A82, {}, "PKI_APPLET_UNAVAILABLE"},
      {0x6A88, {}, "PKI_PROTOCOL_ERROR: secure element PKI failed: SW=6A88 (unknown secure element status)"},
  };
  Open();
  auto svc = New(session_, RuntimeConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.sw);
    ThenAnswer(1, c.sw);
    // The status word is judged after the run, unlike in the other operations: even a word that
    // ends as an error, such as 6A82, doesn't stop the run before the secure-element applet is
    // selected again.
    auto got = svc->PINStatus(base::Background());
    // The restoring SELECT SE follows whatever the word.
    EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), apdu::VerifyPINStatus(), SelectSECommand()}));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->TriesLeft, c.want.TriesLeft);
      EXPECT_EQ(got->TriesLeftKnown, c.want.TriesLeftKnown);
      EXPECT_EQ(got->Authenticated, c.want.Authenticated);
      EXPECT_EQ(got->Blocked, c.want.Blocked);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The test card itself.
  auto status = svc->PINStatus(base::Background());
  // The scripted answers are used up, so this one is the simulated card's own.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->TriesLeft, 3);
  EXPECT_TRUE(status->TriesLeftKnown);
}

TEST_F(PKIService, SignsWithTheCachedPIN) {
  Open();
  auto svc = New(session_, RuntimeConfig());
  svc->SetSessionPIN(kPIN);
  const Bytes di = DigestInfoOf("MIZO REAL PKI QUALIFICATION");
  auto sig = svc->SignPKCS1v15DigestInfo(base::Background(), di);
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  // 2048 bits / 8 = 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  // Only the last 32 bytes of di are the digest; the 19 bytes before them are the DigestInfo
  // header.
  EXPECT_TRUE(VerifySignature(card_->KeyPair().get(), std::span(di).last(32), *sig));
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), VerifyCommand(kPIN), MSECommand(),
                                           *apdu::ComputeDigitalSignature(di), SelectSECommand()}));

  // An applet switch in between changes nothing: VERIFY goes with every
  // signature.
  ASSERT_TRUE(svc->ReturnToSecureElement(base::Background()).has_value());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectSECommand()}));
  EXPECT_TRUE(svc->SignPKCS1v15DigestInfo(base::Background(), di).has_value());
  // Two calls, two signatures: the card signed once for each and nothing was repeated.
  EXPECT_EQ(card_->Signatures(), 2);
}

TEST_F(PKIService, SignWithoutPINSendsNothing) {
  Open();
  auto svc = New(session_, RuntimeConfig());
  const Bytes di = DigestInfoOf("x");
  const std::string cause = "PKI_PIN_REQUIRED: PKI PIN not established for the active CardSession";

  auto before = svc->SignPKCS1v15DigestInfo(base::Background(), di);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), cause);
  EXPECT_TRUE(TakeSent().empty());
  const auto logged = LogOf("PKI_PIN_NOT_ESTABLISHED");
  // Must stop the test here on a mismatch, because logged[0] is read next.
  ASSERT_EQ(logged.size(), 1u);
  // Searched for inside the line rather than compared whole, since other text comes before the
  // level. The wording is pinned because it tells the user to enter the PIN.
  EXPECT_NE(logged[0].find(" WARN PKI_PIN_NOT_ESTABLISHED detail=\"PKI potpis odbijen: PIN nije premošćen na PKI "
                           "potpisnik za aktivnu sesiju kartice (unesite PIN)\""),
            std::string::npos)
      << logged[0];

  // After ClearAuth, and with an empty PIN, the same.
  svc->SetSessionPIN(kPIN);
  svc->ClearAuth();
  EXPECT_EQ(svc->SignPKCS1v15DigestInfo(base::Background(), di).error().Message(), cause);
  // An empty string is how the service stores "no PIN", so this behaves like ClearAuth and no
  // empty VERIFY goes out.
  svc->SetSessionPIN("");
  EXPECT_EQ(svc->SignPKCS1v15DigestInfo(base::Background(), di).error().Message(), cause);
  EXPECT_TRUE(TakeSent().empty());
  // One warning for each refused signature: before any PIN, after ClearAuth and after the empty
  // PIN.
  EXPECT_EQ(LogOf("PKI_PIN_NOT_ESTABLISHED").size(), 3u);

  // A VERIFY refused inside a signature forgets the PIN.
  svc->SetSessionPIN("1111");
  // SetSessionPIN bypasses the guard, so the wrong PIN reaches the card, which rejects it by
  // itself. Forgetting it afterwards keeps the next signature from spending another try on it.
  auto rejected = svc->SignPKCS1v15DigestInfo(base::Background(), di);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().Message(), "PKI_PIN_REJECTED");
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), VerifyCommand("1111")}));
  EXPECT_EQ(svc->SignPKCS1v15DigestInfo(base::Background(), di).error().Message(), cause);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKIService, SignFailures) {
  const Bytes di = DigestInfoOf("x");
  struct Case {
    const char* name;
    int bits;
    std::uint8_t key_ref;
    std::string cached_pin;
    std::function<void(PKIFixture&)> script;
    ErrorKind kind;
    std::string text;      // the whole text, when not empty
    std::size_t sent;      // commands sent
    bool pin_kept;         // the PIN is still cached afterwards
  };
  // One error object shared by the rows and the final block, where base::Is looks for this same
  // error in the chain.
  const base::Error lost = base::New("reader unplugged");
  // A failing command ends the run, so sent is its index plus 1: a lost PSO has index 3 and gives
  // 4. Configuration and PIN form are checked before the run, hence 0 sent and the PIN kept. Only
  // a failed VERIFY drops the PIN. The short signature has 5 sent and no AMBIGUOUS_SIGN, because
  // its length (255 instead of 2048 / 8 = 256) is checked after a complete run. A refused closing
  // SELECT SE is ambiguous although the card has already signed.
  const Case cases[] = {
      {"no key reference", 2048, 0, std::string(kPIN), nullptr, ErrorKind::KeyNotFound,
       "PKI_KEY_NOT_FOUND: signing key locator is not qualified", 0, true},
      {"no key size", 0, 0x81, std::string(kPIN), nullptr, ErrorKind::KeyNotFound,
       "PKI_KEY_NOT_FOUND: signing key locator is not qualified", 0, true},
      {"unsupported key size", 1536, 0x81, std::string(kPIN), nullptr, ErrorKind::UnsupportedAlgorithm,
       "PKI_UNSUPPORTED_ALGORITHM: unsupported GIDS RSA size 1536", 0, true},
      {"cached PIN of the wrong form", 2048, 0x81, "12345", nullptr, ErrorKind::PinRejected,
       "PKI_PIN_REJECTED: PKI PIN must contain exactly four digits", 0, true},
      {"short signature", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(3, 0x9000, Bytes(255, 1)); },
       ErrorKind::ProtocolError, "PKI_PROTOCOL_ERROR: signature length 255, want 256", 5, true},
      {"VERIFY lost", 2048, 0x81, std::string(kPIN), [&](PKIFixture& f) { f.ThenFail(1, lost); },
       ErrorKind::TransportError, "", 2, false},
      {"VERIFY blocked", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(1, 0x6983); },
       ErrorKind::PinBlocked, "PKI_PIN_BLOCKED", 2, false},
      {"SELECT PKI refused", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(0, 0x6A82); },
       ErrorKind::AmbiguousSign, "PKI_AMBIGUOUS_SIGN: PKI_APPLET_UNAVAILABLE", 1, true},
      {"MSE refused as unsupported", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(2, 0x6D00); },
       ErrorKind::UnsupportedAlgorithm, "PKI_UNSUPPORTED_ALGORITHM", 3, true},
      {"PSO lost", 2048, 0x81, std::string(kPIN), [&](PKIFixture& f) { f.ThenFail(3, lost); },
       ErrorKind::AmbiguousSign, "", 4, true},
      {"PSO refused", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(3, 0x6982); },
       ErrorKind::AmbiguousSign, "", 4, true},
      {"restoring SELECT SE refused", 2048, 0x81, std::string(kPIN), [](PKIFixture& f) { f.ThenAnswer(4, 0x6A82); },
       ErrorKind::AmbiguousSign, "PKI_AMBIGUOUS_SIGN: PKI_APPLET_UNAVAILABLE", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row, since the lost commands leave the previous one unusable.
    Open();
    Config cfg = RuntimeConfig();
    cfg.SigningKeyBits = c.bits;
    cfg.SigningKeyRef = c.key_ref;
    auto svc = New(session_, cfg);
    svc->SetSessionPIN(c.cached_pin);
    // Rows without a script hold an empty std::function, and calling that would throw.
    if (c.script) c.script(*this);
    auto r = svc->SignPKCS1v15DigestInfo(base::Background(), di);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()), c.kind) << r.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    EXPECT_EQ(TakeSent().size(), c.sent);
    // Whether the PIN is still cached shows in the next attempt's error.
    if (session_->Snapshot().TransportState == card::TransportState::Connected) {
      // A lost command fails the session, and the next attempt would then report the session
      // whatever the PIN, so pin_kept is compared only while the session is connected. A signature
      // or an error other than PinRequired counts as kept.
      auto next = svc->SignPKCS1v15DigestInfo(base::Background(), di);
      const bool pin_required = !next && IsKind(next.error(), ErrorKind::PinRequired);
      EXPECT_EQ(!pin_required, c.pin_kept) << (next ? "signed" : next.error().Message());
    }
  }

  // A lost PSO is ambiguous all the way down.
  Open();
  auto svc = New(session_, RuntimeConfig());
  svc->SetSessionPIN(kPIN);
  ThenFail(3, lost);
  auto r = svc->SignPKCS1v15DigestInfo(base::Background(), di);
  ASSERT_FALSE(r.has_value());
  // Wrapping as AMBIGUOUS_SIGN must hide neither the transport's own ambiguity nor its cause from
  // callers that inspect the chain.
  EXPECT_TRUE(card::IsAmbiguous(r.error()));
  EXPECT_TRUE(base::Is(r.error(), lost));
  // From here on this session refuses every card operation; recovery takes a new session and a new
  // service.
  EXPECT_EQ(session_->Snapshot().TransportState, card::TransportState::Failed);
}

TEST_F(PKIService, SignGateWaitEndedIsAmbiguous) {
  Open();
  auto svc = New(session_, RuntimeConfig());
  // Without a cached PIN the call would be refused before it ever waited for the gate.
  svc->SetSessionPIN(kPIN);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto held = gate_->DoAtomic(base::Background(), "AMOUNT STATUS", [&]() -> base::Result<void> {
    auto r = svc->SignPKCS1v15DigestInfo(ctx, DigestInfoOf("x"));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // Any failure of the run that isn't a PIN or algorithm refusal gets this kind, even a gate
      // wait that ended with nothing sent. Callers therefore can't conclude from the kind alone
      // that the card was reached.
      EXPECT_EQ(r.error().Message(), "PKI_AMBIGUOUS_SIGN: context deadline exceeded");
      EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
    }
    return base::Ok();
  });
  cancel();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKIService, SelectAndReturn) {
  Open();
  Config cfg = RuntimeConfig();
  auto svc = New(session_, cfg);
  ASSERT_TRUE(svc->Select(base::Background()).has_value());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand(), SelectSECommand()}));
  // SELECT SE goes once, restoring or not.
  ASSERT_TRUE(svc->ReturnToSecureElement(base::Background()).has_value());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectSECommand()}));

  // 6A88 has no PKI kind of its own, unlike 6A82 (applet unavailable), so it becomes a protocol
  // error that carries the APDUError with its command label and status word.
  ThenAnswer(0, 0x6A88);
  auto refused = svc->Select(base::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::ProtocolError);
  const auto* apdu = base::As<secureelement::APDUError>(refused.error());
  ASSERT_NE(apdu, nullptr);
  EXPECT_EQ(apdu->Command, "PKI");
  EXPECT_EQ(static_cast<std::uint16_t>(apdu->SW), 0x6A88);
  EXPECT_EQ(refused.error().Message(),
            "PKI_PROTOCOL_ERROR: secure element PKI failed: SW=6A88 (unknown secure element status)");

  // An answer shorter than a status word.
  wire_->Push({.answer = Hex("90")});
  // One byte arrives where a status word needs two. This is an error of the answer and not of the
  // transport, so the session stays usable for the calls below.
  auto cut = svc->Select(base::Background());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "PKI_PROTOCOL_ERROR: secure element protocol: APDU response shorter than status word");
  TakeSent();

  // Without restoring, only the PKI applet is selected.
  cfg.RestoreSEAfter = false;
  // The service keeps its own constant copy of the configuration, so changing cfg takes effect
  // only in a newly built one.
  svc = New(session_, cfg);
  ASSERT_TRUE(svc->Select(base::Background()).has_value());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{SelectPKICommand()}));
}

}  // namespace
}  // namespace mizo::pki
