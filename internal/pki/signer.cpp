/*
 * Turns a SHA-256 digest into a card signature through a signer tied to one card session.
 * NewCardSigner checks the key type and the certificate's binding, then records the service's
 * session id. Sign checks the session and the binding again on each call, because either can
 * change while the signer lives, and only then wraps the digest and hands it to the service.
 */
#include "internal/pki/signer.h"

#include <openssl/err.h>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace mizo::pki {

namespace {

constexpr std::size_t kSHA256Size = 32;
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);

// The DER DigestInfo prefix of SHA-256 (PKCS#1, RFC 8017).
constexpr std::uint8_t kSHA256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Gives 19 prefix bytes and 32 digest bytes, 51 in all. The length is not checked here: the prefix
// fits a 32-byte digest only, so Sign must test the size first.
Bytes DigestInfo(std::span<const std::uint8_t> digest) {
  Bytes out(std::begin(kSHA256DigestInfoPrefix), std::end(kSHA256DigestInfoPrefix));
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace

base::Result<std::shared_ptr<CardSigner>> NewCardSigner(std::shared_ptr<Service> service, X509Certificate cert,
                                                        base::Duration timeout) {
  if (!service || !cert) return base::Fail(base::New("PKI signer requires service and certificate"));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // The key is borrowed from the certificate and must not be freed here. Keys restricted to
  // RSA-PSS have an id of their own in OpenSSL and are refused too.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* type = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
    // A public key that fails to decode leaves entries in this thread's OpenSSL error queue, where
    // a later reader would take them for its own.
    ERR_clear_error();
    return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm,
                                fmt::format("certificate public key is {}", type != nullptr ? type : "unknown")));
  }
  MIZO_TRY_VOID(service->ValidateCertificateBinding(cert.get()));
  // Read before the constructor call below, whose arguments move service away in no fixed order.
  const std::uint64_t session_id = service->SessionID();
  if (timeout <= base::Duration(0)) timeout = kDefaultTimeout;
  return std::shared_ptr<CardSigner>(new CardSigner(session_id, std::move(service), std::move(cert), timeout));
}

CardSigner::CardSigner(std::uint64_t session_id, std::shared_ptr<Service> service, X509Certificate cert,
                       base::Duration timeout)
    : session_id_(session_id), service_(std::move(service)), cert_(std::move(cert)), timeout_(timeout) {}

// Takes a reference of its own, which the deleter gives back, so the key may outlive the signer.
// The result is null when the key cannot be had.
std::shared_ptr<EVP_PKEY> CardSigner::Public() const {
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

base::Result<Bytes> CardSigner::Sign(std::span<const std::uint8_t> digest, std::optional<SignerOpts> opts) {
  if (!opts) return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, "missing signer options"));
  if (opts->PSS) return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, "RSA-PSS is not qualified for GIDS prototype"));
  if (opts->Hash != NID_sha256) {
    return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, "only RSA PKCS#1 v1.5 SHA-256 is qualified"));
  }
  // Tested before the binding, so that a changed session is reported as such.
  if (service_->SessionID() != session_id_) {
    return base::Fail(MakeError(ErrorKind::SessionInvalid, "CardSession changed"));
  }
  MIZO_TRY_VOID(service_->ValidateCertificateBinding(cert_.get()));
  if (digest.size() != kSHA256Size) {
    return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm,
                                fmt::format("digest size {}, want {}", digest.size(), kSHA256Size)));
  }
  const Bytes digest_info = DigestInfo(digest);

  // The TLS layer's own deadline is not passed on: the card gets the
  // signer's time, which covers the wait for the gate.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout_.ToChrono());
  // Each call keeps its own number, so its log lines can be paired when several threads sign at
  // once.
  const std::uint64_t call = ++sign_calls_;
  auto log = base::DefaultLogger();
  log->Info("PKI_CARD_SIGN", {{"call", call}, {"reason", "TaxCore mTLS/token"}, {"uid", service_->SessionUID()}});
  auto signature = service_->SignPKCS1v15DigestInfo(ctx, digest_info);
  cancel();
  if (!signature) {
    log->Warn("PKI_CARD_SIGN_FAILED", {{"call", call}, {"error", signature.error()}});
    return signature;
  }
  log->Info("PKI_CARD_SIGN_OK", {{"call", call}, {"bytes", signature->size()}});
  return signature;
}

}  // namespace mizo::pki
