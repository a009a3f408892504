// The card's key as the private key of the TLS client that talks to TaxCore.
//
// CardSigner answers the TLS layer's request for a signature by having the
// card's PKI applet sign (RSA PKCS#1 v1.5 over a SHA-256 digest: one card
// operation per full handshake), and refuses everything else the card
// cannot do (RSA-PSS, other hashes) before any card traffic. It belongs to
// the card session of its service: it is made only for the certificate that
// CertificateInfo bound in that session, and refuses once the session is
// gone or has changed. It holds no PIN: the service's cached PIN is sent
// with each signature, so a signer made before the operator entered the PIN
// works as soon as the PIN is cached.
//
// The signer writes "PKI_CARD_SIGN", "PKI_CARD_SIGN_OK" and
// "PKI_CARD_SIGN_FAILED" to the diagnostic log for each signature sent to
// the card; refusals before the card are not logged and not counted.
//
// Thread safety: Sign may run on several threads at once (TLS handshakes of
// different tasks); the card work is serialised by the service's lock,
// waited for without limit, while the signer's timeout bounds the gate wait
// and the card exchanges that follow. Everything else is immutable but the
// atomic counter.
#pragma once

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/pki/service.h"

namespace mizo::pki {

// What the TLS layer asks for.
struct SignerOpts {
  int Hash = NID_sha256;  // OpenSSL's NID of the hash that made the digest
  bool PSS = false;       // RSA-PSS asked for
};

class CardSigner {
 public:
  CardSigner(const CardSigner&) = delete;
  CardSigner& operator=(const CardSigner&) = delete;

  // The certificate's public key.
  std::shared_ptr<EVP_PKEY> Public() const;
  const X509Certificate& Certificate() const { return cert_; }

  // The card's PKCS#1 v1.5 signature of a 32-byte SHA-256 digest. Refused
  // with PKI_UNSUPPORTED_ALGORITHM without options ("missing signer
  // options"), for RSA-PSS ("RSA-PSS is not qualified for GIDS prototype"),
  // for other hashes ("only RSA PKCS#1 v1.5 SHA-256 is qualified") and for
  // another digest size ("digest size %d, want 32"); PKI_SESSION_INVALID
  // when the service's session changed ("CardSession changed") or the
  // binding no longer holds. Errors of the card signature are returned as
  // they are (PKI_PIN_REQUIRED when no PIN is established, ...).
  base::Result<Bytes> Sign(std::span<const std::uint8_t> digest, std::optional<SignerOpts> opts);

  // Signatures started on the card so far.
  std::uint64_t SignCalls() const { return sign_calls_.load(); }
  // The bound of each signature.
  base::Duration Timeout() const { return timeout_; }

 private:
  friend base::Result<std::shared_ptr<CardSigner>> NewCardSigner(std::shared_ptr<Service>, X509Certificate,
                                                                  base::Duration);
  CardSigner(std::uint64_t session_id, std::shared_ptr<Service> service, X509Certificate cert,
             base::Duration timeout);

  const std::uint64_t session_id_;
  const std::shared_ptr<Service> service_;
  const X509Certificate cert_;
  const base::Duration timeout_;
  std::atomic<std::uint64_t> sign_calls_{0};
};

// A signer for cert on service; timeout bounds each signature (5 s when not
// positive). Refused: without service or certificate ("PKI signer requires
// service and certificate"), for a key that is not RSA
// (PKI_UNSUPPORTED_ALGORITHM "certificate public key is <type>"), and for a
// certificate that CertificateInfo did not bind in the current session.
base::Result<std::shared_ptr<CardSigner>> NewCardSigner(std::shared_ptr<Service> service, X509Certificate cert,
                                                        base::Duration timeout);

}  // namespace mizo::pki
