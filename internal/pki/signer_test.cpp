/*
 * Tests CardSigner on a test card: refusals at creation and at signing, the log lines, the
 * commands sent, the timeout and concurrent use. Each test starts with Bind, which leaves a
 * service with a bound certificate, a cached PIN and an emptied list of sent commands. What
 * TakeSent returns afterwards is therefore the signer's doing, and an empty list shows that a
 * refusal came before any card traffic.
 */
#include "internal/pki/signer.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/card/errors.h"
#include "internal/pki/fixture_test.h"
#include "internal/secureelement/certificate.h"
#include "testing/certificates.h"

namespace mizo::pki {
namespace {

using mizo::testing::Hex;

Bytes Digest(std::string_view text) {
  Bytes d(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

class PKISigner : public PKIFixture {
 public:
  // A runtime's service with its certificate read and the PIN cached.
  void Bind(testing::PKICardOptions options = {}) {
    Open(std::move(options));
    service_ = New(session_, RuntimeConfig());
    auto info = service_->CertificateInfo(base::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    cert_ = info->Certificate;
    service_->SetSessionPIN(kPIN);
    // Drops the commands of the certificate read, so that the tests see only later ones.
    TakeSent();
  }

  std::shared_ptr<Service> service_;
  X509Certificate cert_;
};

TEST_F(PKISigner, Creation) {
  Bind();
  auto signer = NewCardSigner(service_, cert_, std::chrono::seconds(8));
  ASSERT_TRUE(signer.has_value()) << signer.error().Message();
  EXPECT_EQ((*signer)->Timeout(), base::Duration(std::chrono::seconds(8)));
  EXPECT_EQ(EVP_PKEY_eq((*signer)->Public().get(), card_->KeyPair().get()), 1);
  EXPECT_EQ((*signer)->SignCalls(), 0u);
  // Zero and negative timeouts both fall back to 5 seconds.
  EXPECT_EQ((*NewCardSigner(service_, cert_, base::Duration(0)))->Timeout(), base::Duration(std::chrono::seconds(5)));
  EXPECT_EQ((*NewCardSigner(service_, cert_, -std::chrono::seconds(1)))->Timeout(),
            base::Duration(std::chrono::seconds(5)));

  EXPECT_EQ(NewCardSigner(nullptr, cert_, {}).error().Message(), "PKI signer requires service and certificate");
  EXPECT_EQ(NewCardSigner(service_, nullptr, {}).error().Message(), "PKI signer requires service and certificate");

  // An elliptic-curve certificate.
  auto ec_der = mizo::testing::MakeCertificate({});
  ASSERT_TRUE(ec_der.has_value());
  auto ec = secureelement::ParseCertificateDER(*ec_der);
  ASSERT_TRUE(ec.has_value());
  // This certificate is not bound either, yet the error names the key type, because the key is
  // checked before the binding.
  auto refused = NewCardSigner(service_, *ec, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "PKI_UNSUPPORTED_ALGORITHM: certificate public key is EC");

  // An RSA certificate other than the one read from the card.
  auto other_card = testing::PKICard::New({.taxcore_url = "https://other.test/", .key = key_});
  ASSERT_TRUE(other_card.has_value());
  // The refusal is about the binding, so this certificate has passed the RSA check: a usable key
  // type is not enough.
  auto unbound = NewCardSigner(service_, (*other_card)->Cert(), {});
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().Message(), "PKI_SESSION_INVALID: PKI certificate is not bound to active CardSession");

  // Before CertificateInfo ran.
  auto fresh = New(session_, RuntimeConfig());
  // The certificate is bound in service_, but a second service on the same session does not know
  // it. The binding belongs to the service that read the certificate.
  EXPECT_EQ(NewCardSigner(fresh, cert_, {}).error().Message(),
            "PKI_SESSION_INVALID: PKI certificate is not bound to active CardSession");
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKISigner, RefusalsBeforeTheCard) {
  Bind();
  auto signer = *NewCardSigner(service_, cert_, {});
  struct Case {
    const char* name;
    Bytes digest;
    std::optional<SignerOpts> opts;
    std::string want;
  };
  // The SHA-384 and MD5+SHA-1 digests have the right length for their hash, 48 and 36 bytes, and
  // still get the hash error, since the hash is tested before the size. The 20-byte case uses the
  // default options to get as far as the size check.
  const Case cases[] = {
      {"no options", Digest("x"), std::nullopt, "PKI_UNSUPPORTED_ALGORITHM: missing signer options"},
      {"RSA-PSS", Digest("x"), SignerOpts{.Hash = NID_sha256, .PSS = true},
       "PKI_UNSUPPORTED_ALGORITHM: RSA-PSS is not qualified for GIDS prototype"},
      {"SHA-384", Bytes(48), SignerOpts{.Hash = NID_sha384},
       "PKI_UNSUPPORTED_ALGORITHM: only RSA PKCS#1 v1.5 SHA-256 is qualified"},
      {"MD5+SHA-1", Bytes(36), SignerOpts{.Hash = NID_md5_sha1},
       "PKI_UNSUPPORTED_ALGORITHM: only RSA PKCS#1 v1.5 SHA-256 is qualified"},
      {"20-byte digest", Bytes(20), SignerOpts{}, "PKI_UNSUPPORTED_ALGORITHM: digest size 20, want 32"},
  };
  for (const Case& c : cases) {
    auto r = signer->Sign(c.digest, c.opts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The counter goes up and the first line is logged only after the last check, so five refusals
  // leave no trace.
  EXPECT_EQ(signer->SignCalls(), 0u);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKISigner, SignsAndLogsEachCall) {
  Bind();
  auto signer = *NewCardSigner(service_, cert_, {});
  const Bytes digest = Digest("MIZO REAL PKI QUALIFICATION");
  auto sig = signer->Sign(digest, SignerOpts{});
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  // 256 bytes is the signature length of a 2048-bit RSA key.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(VerifySignature(signer->Public().get(), digest, *sig));
  EXPECT_EQ(signer->SignCalls(), 1u);

  // The card refuses the second one.
  ThenAnswer(3, 0x6A80);
  auto failed = signer->Sign(digest, SignerOpts{});
  ASSERT_FALSE(failed.has_value());
  // The card's refusal arrives as the inner error. The outer kind says that the outcome of the
  // signature is uncertain, and Sign passes both on unchanged.
  EXPECT_EQ(failed.error().Message(),
            "PKI_AMBIGUOUS_SIGN: PKI_PROTOCOL_ERROR: secure element PKI failed: SW=6A80 (incorrect command data)");
  // A failed signature counts too, because the counter goes up before the service is called.
  EXPECT_EQ(signer->SignCalls(), 2u);

  const auto lines = LogLines();
  // Each of the two calls writes one line before the card work and one with its outcome.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" INFO PKI_CARD_SIGN call=1 reason=\"TaxCore mTLS/token\" uid=TEST0001\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO PKI_CARD_SIGN_OK call=1 bytes=256\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" INFO PKI_CARD_SIGN call=2 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" WARN PKI_CARD_SIGN_FAILED call=2 error=\"PKI_AMBIGUOUS_SIGN: "), std::string::npos)
      << lines[3];
}

TEST_F(PKISigner, NeedsThePIN) {
  Bind();
  // Undoes the PIN that Bind cached. The signer can still be made, since creation looks only at
  // the certificate and the session.
  service_->ClearAuth();
  auto signer = *NewCardSigner(service_, cert_, {});
  auto r = signer->Sign(Digest("x"), SignerOpts{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::PinRequired));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(LogOf("PKI_PIN_NOT_ESTABLISHED").size(), 1u);

  // A signer made before the PIN works once the PIN arrives.
  service_->SetSessionPIN(kPIN);
  EXPECT_TRUE(signer->Sign(Digest("x"), SignerOpts{}).has_value());
}

TEST_F(PKISigner, ClosedSessionRefusesQuietly) {
  Bind();
  auto signer = *NewCardSigner(service_, cert_, {});
  ASSERT_TRUE(session_->Close(base::Background(), false).has_value());
  auto r = signer->Sign(Digest("x"), SignerOpts{});
  ASSERT_FALSE(r.has_value());
  // The bare kind, without "CardSession changed", shows that the session id still matched and that
  // the binding check refused.
  EXPECT_EQ(r.error().Message(), "PKI_SESSION_INVALID");
  EXPECT_EQ(signer->SignCalls(), 0u);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PKISigner, TimeoutBoundsTheGateWait) {
  Bind();
  auto signer = *NewCardSigner(service_, cert_, std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  // The signature is asked for on the very thread that holds the gate, so the gate cannot come
  // free while Sign waits, and only the 100 ms deadline can end the call.
  auto held = gate_->DoAtomic(base::Background(), "AMOUNT STATUS", [&]() -> base::Result<void> {
    auto r = signer->Sign(Digest("x"), SignerOpts{});
    EXPECT_FALSE(r.has_value());
    // An ASSERT macro returns void and cannot be used in a lambda that returns a Result, so this
    // test guards the access to the error.
    if (!r) {
      // The kind is AmbiguousSign even though nothing was sent, as the last check of the test
      // shows. The deadline can still be found as the cause.
      EXPECT_TRUE(IsKind(r.error(), ErrorKind::AmbiguousSign));
      EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
    }
    return base::Ok();
  });
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(TakeSent().empty());
}

// Signatures from several threads run one whole card operation at a time.
TEST_F(PKISigner, ConcurrentSignsAreSerialised) {
  Bind();
  // The time starts to run in Sign, before the service is called, so a call queued behind other
  // threads spends part of it waiting. 30 seconds leaves room for that queue.
  auto signer = *NewCardSigner(service_, cert_, std::chrono::seconds(30));
  constexpr int kThreads = 6;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each call signs a different text, from "0-0" to "5-3", so a signature handed to the
        // wrong thread would fail to verify.
        const Bytes digest = Digest(fmt::format("{}-{}", t, i));
        auto sig = signer->Sign(digest, SignerOpts{});
        if (!sig || !VerifySignature(signer->Public().get(), digest, *sig)) ++failures;
      }
    });
  }
  // Meanwhile the operator's PIN arrives again and others read the holder.
  for (int i = 0; i < 20; ++i) {
    service_->SetSessionPIN(kPIN);
    (void)gate_->Holder();
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(signer->SignCalls(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(card_->Signatures(), kThreads * kEach);
  // The card saw whole runs, never interleaved.
  const std::vector<Bytes> sent = TakeSent();
  // 6 threads with 4 signatures each make 24 runs of 5 commands, 120 in all.
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach * 5));
  for (std::size_t i = 0; i < sent.size(); i += 5) {
    EXPECT_EQ(sent[i], SelectPKICommand()) << i;
    EXPECT_EQ(sent[i + 1], VerifyCommand(kPIN)) << i;
    EXPECT_EQ(sent[i + 2], MSECommand()) << i;
    // Only the instruction byte is compared: the data depends on the digest, and the order in
    // which the threads get their turn is not fixed.
    EXPECT_EQ(sent[i + 3][1], 0x2A) << i;
    EXPECT_EQ(sent[i + 4], SelectSECommand()) << i;
  }
}

}  // namespace
}  // namespace mizo::pki
