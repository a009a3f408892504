// The card's PKI applet (GIDS kind): its certificate, its PIN and RSA
// signatures with the card's private key, which never leaves the card.
//
// Service is the only path to the applet. It works on one card session for
// its whole life; once that session is closed (card removed, transport
// failure) every card operation fails with PKI_SESSION_INVALID before
// anything is sent, and the owner builds a new Service for the next session.
//
// Every card operation is one unbroken run of APDUs inside a session
// transaction, under the card gate when one is configured (holder labels
// "PKI SELECT", "PKI CERT", "PKI VERIFY", "PKI PIN STATUS", "PKI SIGN",
// "SELECT SE"), and with RestoreSEAfter it ends by selecting the
// secure-element applet again. Nothing is ever sent twice.
//
// The cached PIN: VerifyPIN (through the PIN retry guard) or SetSessionPIN
// caches the PKI PIN for the current card session; every signature sends
// VERIFY with it in the same transaction as MSE SET and PSO, so the applet's
// own verified state is never relied on. The certificate binding: a
// successful CertificateInfo records which certificate (and public key) the
// card showed in which session; the card signer only works for that one.
//
// Thread safety: every method may be called from any thread. Lock order,
// outermost first: the service lock, the card gate, the session lock.
// VerifyPIN and SignPKCS1v15DigestInfo hold the service lock for their whole
// run (gate wait included), so they never interleave and SetSessionPIN or
// ClearAuth wait for a run in progress; CertificateInfo takes it only to
// store the binding; Select, PINStatus and ReturnToSecureElement take none.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/card/transport.h"
#include "internal/pin/policy.h"
#include "internal/pki/errors.h"
#include "internal/pki/tlv.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/certificate.h"

namespace mizo::pki {

using X509Certificate = secureelement::X509Certificate;

// Where the certificate lies on the card. Set only when both identifiers
// are non-zero; otherwise the applet's default certificate request is used.
struct Object {
  std::uint16_t FileID = 0;        // elementary file
  std::uint16_t DataObjectID = 0;  // data-object tag
  bool Valid() const { return FileID != 0 && DataObjectID != 0; }
};

struct Config {
  // Only PKIAppletAID (11 bytes) is used.
  secureelement::CapabilityProfile Profile;
  Object Certificate;
  // Reference of the private key on the card; 0: not configured.
  std::uint8_t SigningKeyRef = 0;
  // RSA key size: 1024, 2048, 3072 or 4096; 0: not configured.
  int SigningKeyBits = 0;
  // The PIN retry guard of VerifyPIN; may be null (VerifyPIN then refuses).
  std::shared_ptr<const pin::Policy> PinPolicy;
  // Kept for callers that set it; it changes nothing: every signature
  // re-verifies the PIN whatever applet switches came before.
  bool SEAuthSurvivesAppletSwitch = false;
  // End every card operation but the secure-element selection itself by
  // selecting the secure-element applet again.
  bool RestoreSEAfter = false;
  // The process's card gate; may be null (card work then runs at once).
  std::shared_ptr<card::Gate> Gate;
};

struct CertificateInfo {
  X509Certificate Certificate;  // parsed
  Bytes DER;                    // exactly as taken from the card (unwrapped, inflated)
  std::string UID;              // the card UID the certificate carries; "" when none can be read
  base::Time NotBefore;
  base::Time NotAfter;
  std::shared_ptr<EVP_PKEY> PublicKey;
};

struct PKIPINStatus {
  std::uint8_t TriesLeft = 0;
  bool TriesLeftKnown = false;  // TriesLeft came from the card
  bool Authenticated = false;   // the applet has the PIN verified
  bool Blocked = false;
};

class Service {
 public:
  using Ctx = base::Context;

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SELECT of the PKI applet by the profile's AID.
  base::Result<void> Select(const Ctx& ctx);

  // Reads the certificate (SELECT, GET DATA, unwrapping or the DF24
  // container), parses it and checks its UID against the session's
  // (PKI_IDENTITY_MISMATCH; a certificate without a readable UID passes);
  // on success binds it to the current session, replacing an earlier
  // binding. Failures that are not themselves PKI errors become
  // PKI_CERTIFICATE_NOT_FOUND around their cause.
  base::Result<pki::CertificateInfo> CertificateInfo(const Ctx& ctx);

  // Verifies the PKI PIN once: needs the PIN guard and a resolved card UID
  // (PKI_PIN_REQUIRED otherwise), asks the guard (its refusal is returned as
  // it is), refuses a PIN that is not four digits with the builder's plain
  // error, then sends SELECT and VERIFY. The guard records the VERIFY's
  // outcome when, and only when, the VERIFY command was sent. Success caches
  // the PIN for the session; any failure from the card run on forgets it.
  base::Result<void> VerifyPIN(const Ctx& ctx, std::string_view pin);

  // The applet's PIN state without sending a PIN.
  base::Result<PKIPINStatus> PINStatus(const Ctx& ctx);

  // RSA PKCS#1 v1.5 signature of a complete DER DigestInfo, in one run of
  // SELECT, VERIFY (cached PIN), MSE SET and PSO. Without an established PIN
  // nothing is sent: a PKI_PIN_NOT_ESTABLISHED warning goes to the
  // diagnostic log and the result is PKI_PIN_REQUIRED. A failed VERIFY
  // forgets the PIN and is returned as it is; PIN and algorithm refusals
  // pass through; any other failure of the run is PKI_AMBIGUOUS_SIGN (the
  // card may have signed). The signature is SigningKeyBits / 8 bytes long.
  base::Result<Bytes> SignPKCS1v15DigestInfo(const Ctx& ctx, std::span<const std::uint8_t> digest_info);

  // SELECT of the secure-element applet (sent once, also with RestoreSEAfter).
  base::Result<void> ReturnToSecureElement(const Ctx& ctx);

  // Forgets the cached PIN; no card traffic.
  void ClearAuth();
  // Caches pin for the current session without card traffic or form check;
  // an empty pin leaves none.
  void SetSessionPIN(std::string_view pin);

  // For the card signer: whether cert is the certificate that CertificateInfo
  // bound in the current session (PKI_SESSION_INVALID "PKI certificate is
  // not bound to active CardSession" otherwise).
  base::Result<void> ValidateCertificateBinding(const X509* cert);
  // The card session's number and card UID (0 and "" without a session).
  std::uint64_t SessionID() const;
  std::string SessionUID() const;

 private:
  friend std::shared_ptr<Service> New(std::shared_ptr<card::Session> session, Config cfg);
  using Body = std::function<base::Result<void>(card::Transaction&)>;

  struct Binding {
    std::uint64_t session_id = 0;
    std::array<std::uint8_t, 32> certificate_fingerprint{};
    std::array<std::uint8_t, 32> public_key_fingerprint{};
  };

  Service(std::shared_ptr<card::Session> session, Config cfg);

  // PKI_SESSION_INVALID unless the session exists and is connected.
  base::Result<void> Valid() const;
  // One card operation under the gate and inside a session transaction.
  base::Result<void> Atomic(const Ctx& ctx, std::string_view label, const Body& body);
  base::Result<void> SelectPKI(const Ctx& ctx, card::Transaction& tx) const;
  card::SessionSnapshot Snapshot() const;
  void ForgetPIN();  // caller holds mu_

  const std::shared_ptr<card::Session> session_;  // may be null
  const Config cfg_;

  mutable std::mutex mu_;
  std::optional<Binding> binding_;     // guarded by mu_
  std::string auth_pin_;               // guarded by mu_; empty: no PIN
  std::uint64_t auth_session_id_ = 0;  // guarded by mu_
};

// A service for session (which may be null) with cfg.
std::shared_ptr<Service> New(std::shared_ptr<card::Session> session, Config cfg);

}  // namespace mizo::pki
