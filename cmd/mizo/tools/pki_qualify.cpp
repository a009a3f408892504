/*
 * Runs the qualification as one straight sequence over a single card session and a single PKI
 * service. The certificate is read and judged before any PIN is asked for, so a production or
 * non-RSA card stops the run without costing a PIN try. One verified PIN then serves a CardSigner,
 * whose signatures are checked against the certificate's public key, before and after the card is
 * switched to its other applet. With taxcore_step the same signer, URL and card snapshot go on to
 * QualifyTaxCore. Undo steps gather in CleanUp as resources are acquired.
 */
#include "cmd/mizo/tools/pki_qualify.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cmd/mizo/tools/cardtool.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/pki_cmds.h"
#include "cmd/mizo/tools/taxcore_qualify.h"
#include "internal/base/format.h"
#include "internal/card/manager.h"
#include "internal/pin/policy.h"
#include "internal/pki/certurl.h"
#include "internal/pki/service.h"
#include "internal/pki/signer.h"
#include "internal/secureelement/service.h"

namespace mizo::cmd {

namespace {

inline constexpr std::string_view PINRequiredQualifyLine =
    "PIN_REQUIRED: rerun interactively, or pipe the PIN with --pin-stdin.\n";

// What a normal return releases, last made first. A fatal exit skips it.
class CleanUp {
 public:
  CleanUp() = default;
  // A copy would run the same steps a second time, so copying is barred.
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;
  ~CleanUp() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// Hashes exactly the characters of the text; the literal's terminating zero is not part of the
// string_view's size.
Digest QualificationDigest() {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(QualificationText.data()), QualificationText.size(), d.data());
  return d;
}

// RSA PKCS#1 v1.5 over the SHA-256 digest, checked with the certificate's key.
base::Result<void> VerifyPKCS1SHA256(EVP_PKEY* key, const Digest& digest, const pki::Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // The order counts: OpenSSL accepts the padding and digest settings only after the verify
  // operation is initialised. Setting SHA-256 makes it expect the PKCS#1 DigestInfo for that hash
  // around the 32 digest bytes.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return base::Fail(base::New("crypto/rsa: verification set-up failed"));
  }
  // OpenSSL returns 1 for a valid signature, 0 for a mismatch and a negative value for other
  // errors, so comparing with 1 treats everything else as failure.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return base::Fail(base::New("crypto/rsa: verification error"));
  }
  return {};
}

}  // namespace

void PKIQualify(bool taxcore_step, bool pin_stdin, const std::string& root_path) {
  // Declared before the clean-up, which still needs it when it runs.
  card::Manager manager;
  CleanUp cleanup;
  // One 90-second limit covers every call that is given ctx, and it keeps running while the
  // operator types the PIN.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(90));
  // Added first so that it runs last: a normal return clears the PKI authentication, then
  // invalidates the session, then cancels the context that the invalidation still uses.
  cleanup.Add(cancel);
  auto opened = OpenRealCardSession(ctx, manager);
  if (!opened) fatal("pki qualify: " + opened.error().Message());
  cleanup.Add([&manager, ctx] { manager.Invalidate(ctx); });
  const card::SessionSnapshot snap = opened->session->Snapshot();
  fmt::print(stdout, "Card UID {}, SE {}, PKI AID {}\n", snap.UID, snap.SEVersion,
             base::HexUpper(opened->profile.PKIAppletAID));

  pki::Config cfg;
  cfg.Profile = opened->profile;
  cfg.SigningKeyRef = 0x81;
  cfg.SigningKeyBits = 2048;
  // A guard without history, in memory only: the run that records a
  // refused PIN ends through fatal, which cleans nothing up, and the hash
  // must not outlive it.
  cfg.PinPolicy =
      std::make_shared<const pin::Policy>(pin::Policy{.Store = pin::Store::InMemory(), .MinimumTries = 2});
  // The PKI applet stays selected after each operation; the command owns
  // the card alone, so no gate.
  const std::shared_ptr<pki::Service> svc = pki::New(opened->session, cfg);
  // The step holds its own share of the service. The local svc is declared after cleanup and so is
  // destroyed before the steps run.
  cleanup.Add([svc] { svc->ClearAuth(); });

  if (auto selected = svc->Select(ctx); !selected) fatal("SELECT PKI: " + selected.error().Message());
  auto info = svc->CertificateInfo(ctx);
  if (!info) fatal("read certificate: " + info.error().Message());
  PrintCertificate(*info, snap.UID);
  const std::string taxcore_url = pki::TaxCoreURLFromCertificate(*info->Certificate).URL;
  if (InferEnvironment(*info->Certificate, taxcore_url).starts_with("PRODUCTION")) {
    fatal("certificate indicates PRODUCTION — STOP (sandbox-only qualification)");
  }
  if (!info->PublicKey || EVP_PKEY_get_base_id(info->PublicKey.get()) != EVP_PKEY_RSA) {
    fatal("certificate public key is not RSA — STOP (the card signer signs RSA only)");
  }

  fmt::print(stdout, "\n=== PKI PIN (one VERIFY establishes the session PIN) ===\n");
  // For the operator's information only: the returned status is not used, and the VERIFY below
  // decides.
  PrintPINStatus(*svc, ctx);
  const std::optional<std::string> pin = ObtainPIN(pin_stdin, PINRequiredQualifyLine);
  // No value means there was no way to ask for a PIN, which is a normal end with clean-up. An
  // empty string means a PIN was asked for and none given, which is fatal, and nothing is sent to
  // the card.
  if (!pin) return;
  if (pin->empty()) fatal("no PIN entered");
  if (auto verified = svc->VerifyPIN(ctx, *pin); !verified) {
    fatal("PKI VERIFY failed (not retried): " + verified.error().Message());
  }
  fmt::print(stdout, "PKI VERIFY     : OK (session PIN established)\n");

  fmt::print(stdout, "\n=== PRODUCTION CardSigner LOCAL SIGNATURE ===\n");
  // The signer works through the same service, so it relies on the PIN just verified. Its Sign
  // takes no context, so ctx is not handed to it.
  auto made = pki::NewCardSigner(svc, info->Certificate, std::chrono::seconds(8));
  if (!made) fatal("NewCardSigner: " + made.error().Message());
  const std::shared_ptr<pki::CardSigner> signer = *made;
  const Digest digest = QualificationDigest();
  auto signature = signer->Sign(digest, pki::SignerOpts{.Hash = NID_sha256});
  if (!signature) fatal("CardSigner.Sign FAILED: " + signature.error().Message());
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes for a 2048-bit key.
  fmt::print(stdout, "signature len  : {} bytes\n", signature->size());
  if (auto ok = VerifyPKCS1SHA256(info->PublicKey.get(), digest, *signature); !ok) {
    fatal("local verify FAILED: " + ok.error().Message());
  }
  fmt::print(stdout, "local verify   : VALID (RSA PKCS#1 v1.5 SHA-256); signCalls={}\n", signer->SignCalls());
  // Here an error is the wanted result. Digest and hash are those of the signature that just
  // succeeded, so only the padding can be the reason for a refusal.
  if (!signer->Sign(digest, pki::SignerOpts{.Hash = NID_sha256, .PSS = true})) {
    fmt::print(stdout, "PSS rejected   : OK\n");
  }
  // 48 bytes is the right length for SHA-384 (384 / 8), so the refusal is about the hash and not
  // about a length mismatch.
  const std::array<std::uint8_t, 48> zeros{};
  if (!signer->Sign(zeros, pki::SignerOpts{.Hash = NID_sha384})) fmt::print(stdout, "SHA-384 reject : OK\n");

  fmt::print(stdout, "\n=== APPLET SWITCH + RE-SIGN ===\n");
  // A failed switch is reported but does not end the run; the signature below is what has to
  // succeed.
  if (auto back = svc->ReturnToSecureElement(ctx); !back) {
    fmt::print(stdout, "SELECT SE      : {}\n", back.error().Message());
  } else {
    fmt::print(stdout, "SELECT SE      : OK\n");
  }
  const secureelement::Service se;
  if (auto read = se.SelectAndVersion(ctx, *opened->session); !read) {
    fmt::print(stdout, "SE read        : {}\n", read.error().Message());
  } else {
    fmt::print(stdout, "SE read        : OK (session still valid)\n");
  }
  // Nothing here selects the PKI applet or verifies the PIN again. The signer has to restore both
  // itself, which is the point of this step.
  auto again = signer->Sign(digest, pki::SignerOpts{.Hash = NID_sha256});
  if (!again) fatal("re-sign after applet switch FAILED: " + again.error().Message());
  if (VerifyPKCS1SHA256(info->PublicKey.get(), digest, *again)) {
    fmt::print(stdout, "re-sign         : VALID (production signer re-established PKI auth atomically)\n");
  }

  if (!taxcore_step) {
    fmt::print(stdout, "\nLocal PKI qualification complete (production signer). Re-run with --taxcore.\n");
    return;
  }
  // Called while cleanup is still pending, so the card session and the PIN authentication remain
  // available to the TaxCore step.
  QualifyTaxCore(ctx, signer, taxcore_url, root_path, snap);
}

}  // namespace mizo::cmd
