/*
 * Runs the PKI applet's operations on a card session: reading the certificate, verifying the PIN,
 * asking for its status and signing. Public operations that reach the card first check the
 * session, then hand a body to Atomic, which runs it as one gated transaction and can reselect the
 * secure element afterwards. Two pieces of state guarded by mu_ link the calls: the PIN kept for
 * signing and the fingerprints of the last certificate read. Both are tied to a session ID, so a
 * new session needs a PIN and a certificate read of its own.
 */
#include "internal/pki/service.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/card/errors.h"
#include "internal/pki/apdu/apdu.h"
#include "internal/secureelement/apdu/apdu.h"
#include "internal/secureelement/results.h"

namespace mizo::pki {

namespace {

constexpr std::uint16_t kSuccess = 0x9000;

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint SHA256Of(std::span<const std::uint8_t> data) {
  Fingerprint out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The answer of one command: a transport failure is PKI_TRANSPORT_ERROR
// around card::AmbiguousError (the card may have acted), an answer shorter
// than a status word PKI_PROTOCOL_ERROR.
base::Result<secureelement::Response> Send(const base::Context& ctx, card::Transaction& tx,
                                           std::span<const std::uint8_t> command) {
  auto answer = tx.Transmit(ctx, command);
  if (!answer) return base::Fail(MakeError(ErrorKind::TransportError, base::Make<card::AmbiguousError>(answer.error())));
  auto r = secureelement::ParseResponse(*answer);
  if (!r) return base::Fail(MakeError(ErrorKind::ProtocolError, r.error()));
  return std::move(*r);
}

// One exchange that must answer 9000; its data.
base::Result<Bytes> ExchangeData(const base::Context& ctx, card::Transaction& tx,
                                 std::span<const std::uint8_t> command) {
  secureelement::Response r = MIZO_TRY(Send(ctx, tx, command));
  if (r.SW != kSuccess) return base::Fail(MapStatus(r.SW));
  return std::move(r.Data);
}

base::Result<void> Exchange(const base::Context& ctx, card::Transaction& tx, std::span<const std::uint8_t> command) {
  MIZO_TRY(ExchangeData(ctx, tx, command));
  return base::Ok();
}

// The DER SubjectPublicKeyInfo of a certificate's key.
base::Result<Bytes> EncodePublicKey(const X509& cert) {
  // The key is borrowed from the certificate and must not be freed, whereas the DER buffer is
  // allocated by OpenSSL and is released below.
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  unsigned char* der = nullptr;
  const int len = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
  if (len <= 0) {
    ERR_clear_error();
    return base::Fail(base::New("x509: cannot encode certificate public key"));
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The certificate's DER. For a certificate parsed from DER this is the
// bytes it was parsed from; the binding computes both of its sides here so
// that they always agree.
Bytes EncodeCertificate(const X509& cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(&cert, &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Decides which failures of a signing run keep their kind: those that ask the caller for a PIN or
// report an unsupported command. Others, including errors without an Error record, are wrapped as
// AmbiguousSign.
bool PassesThroughSign(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  if (e == nullptr) return false;
  switch (e->Kind) {
    case ErrorKind::PinRequired:
    case ErrorKind::PinRejected:
    case ErrorKind::PinBlocked:
    case ErrorKind::UnsupportedAlgorithm:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<Service> New(std::shared_ptr<card::Session> session, Config cfg) {
  return std::shared_ptr<Service>(new Service(std::move(session), std::move(cfg)));
}

Service::Service(std::shared_ptr<card::Session> session, Config cfg)
    : session_(std::move(session)), cfg_(std::move(cfg)) {}

card::SessionSnapshot Service::Snapshot() const {
  // An absent session reads as an empty snapshot, which lets SetSessionPIN work without calling
  // Valid.
  if (!session_) return {};
  return session_->Snapshot();
}

base::Result<void> Service::Valid() const {
  // Looks at the session's recorded state and sends nothing. Atomic uses session_ unchecked, so
  // its callers must come through here first.
  if (!session_ || session_->Snapshot().TransportState != card::TransportState::Connected) {
    return base::Fail(MakeError(ErrorKind::SessionInvalid));
  }
  return base::Ok();
}

std::uint64_t Service::SessionID() const { return session_ ? session_->Snapshot().ID : 0; }

std::string Service::SessionUID() const { return session_ ? session_->Snapshot().UID : std::string(); }

base::Result<void> Service::Atomic(const Ctx& ctx, std::string_view label, const Body& body) {
  // The label also steers behaviour: "SELECT SE" marks the run that already selects the secure
  // element, and renaming it would send that command twice.
  const bool restore = cfg_.RestoreSEAfter && label != "SELECT SE";
  auto run = [&](card::Transaction& tx) -> base::Result<void> {
    // A failing body ends the run here, without the restoring command, and its own error is passed
    // on.
    MIZO_TRY_VOID(body(tx));
    // A failed restore fails the whole run even though the body succeeded: a finished signature,
    // for instance, is then not returned.
    if (restore) return Exchange(ctx, tx, secureelement::apdu::SelectSecureElement());
    return base::Ok();
  };
  return card::DoAtomic(cfg_.Gate.get(), ctx, label, [&] { return session_->WithTransaction(ctx, run); });
}

// Bodies that talk to the applet start with this, because an earlier run may have left the secure
// element selected.
base::Result<void> Service::SelectPKI(const Ctx& ctx, card::Transaction& tx) const {
  Bytes command = MIZO_TRY(apdu::Select(cfg_.Profile.PKIAppletAID));
  return Exchange(ctx, tx, command);
}

// The caller must hold mu_. The bytes are overwritten first because clear() only resets the length
// and may leave them in the buffer.
void Service::ForgetPIN() {
  OPENSSL_cleanse(auth_pin_.data(), auth_pin_.size());
  auth_pin_.clear();
}

base::Result<void> Service::Select(const Ctx& ctx) {
  MIZO_TRY_VOID(Valid());
  return Atomic(ctx, "PKI SELECT", [&](card::Transaction& tx) { return SelectPKI(ctx, tx); });
}

base::Result<void> Service::ReturnToSecureElement(const Ctx& ctx) {
  MIZO_TRY_VOID(Valid());
  return Atomic(ctx, "SELECT SE",
                [&](card::Transaction& tx) { return Exchange(ctx, tx, secureelement::apdu::SelectSecureElement()); });
}

// The card is needed only for fetching the bytes; parsing and checks happen after the transaction.
// The binding is replaced at the very end, so a failure on the way leaves the previous one in
// place.
base::Result<pki::CertificateInfo> Service::CertificateInfo(const Ctx& ctx) {
  MIZO_TRY_VOID(Valid());

  Bytes der;
  auto read = Atomic(ctx, "PKI CERT", [&](card::Transaction& tx) -> base::Result<void> {
    MIZO_TRY_VOID(SelectPKI(ctx, tx));
    // The same flag picks the request and the way its answer is unwrapped; the two must stay
    // paired.
    const bool located = cfg_.Certificate.Valid();
    const Bytes request =
        located ? apdu::GetData(cfg_.Certificate.FileID, cfg_.Certificate.DataObjectID) : apdu::TaxCoreCertificate();
    Bytes answer = MIZO_TRY(ExchangeData(ctx, tx, request));
    auto taken = located ? UnwrapTLV(answer, cfg_.Certificate.DataObjectID) : TaxCoreCertificateDER(answer);
    if (!taken) return base::Fail(taken.error());
    der = std::move(*taken);
    return base::Ok();
  });
  if (!read) {
    // Errors that already carry a PKI kind keep it. Others, such as a failed unwrap without one,
    // become CertificateNotFound.
    if (base::As<Error>(read.error()) != nullptr) return base::Fail(read.error());
    return base::Fail(MakeError(ErrorKind::CertificateNotFound, read.error()));
  }

  auto cert = secureelement::ParseCertificateDER(der);
  if (!cert) return base::Fail(MakeError(ErrorKind::CertificateNotFound, cert.error()));

  const card::SessionSnapshot seen = Snapshot();
  auto uid = secureelement::ExtractIdentity(**cert);
  // The comparison needs a UID on both sides; when either is unknown the read goes on, and a UID
  // that cannot be extracted is returned as an empty string.
  if (!seen.UID.empty() && uid && *uid != seen.UID) {
    return base::Fail(MakeError(ErrorKind::IdentityMismatch,
                                fmt::format("SE UID {} != PKI certificate UID {}", base::Quote(seen.UID),
                                            base::Quote(*uid))));
  }

  pki::CertificateInfo info;
  info.Certificate = *cert;
  info.DER = std::move(der);
  info.UID = uid ? *uid : std::string();
  auto not_before = secureelement::NotBefore(**cert);
  if (!not_before) return base::Fail(MakeError(ErrorKind::CertificateNotFound, not_before.error()));
  auto not_after = secureelement::NotAfter(**cert);
  if (!not_after) return base::Fail(MakeError(ErrorKind::CertificateNotFound, not_after.error()));
  info.NotBefore = *not_before;
  info.NotAfter = *not_after;
  // The certificate owns this key, so an extra reference is taken to balance the EVP_PKEY_free in
  // the shared pointer. The key can then outlive the certificate.
  if (EVP_PKEY* key = X509_get0_pubkey(cert->get()); key != nullptr && EVP_PKEY_up_ref(key) == 1) {
    info.PublicKey = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  ERR_clear_error();

  auto public_key = EncodePublicKey(**cert);
  if (!public_key) return base::Fail(MakeError(ErrorKind::CertificateNotFound, public_key.error()));

  Binding binding;
  binding.certificate_fingerprint = SHA256Of(EncodeCertificate(**cert));
  binding.public_key_fingerprint = SHA256Of(*public_key);
  {
    std::lock_guard lock(mu_);
    binding.session_id = Snapshot().ID;
    binding_ = binding;
  }
  return info;
}

base::Result<void> Service::VerifyPIN(const Ctx& ctx, std::string_view pin) {
  MIZO_TRY_VOID(Valid());
  // Held across the card run, so that no signing or ClearAuth comes between the VERIFY and the
  // storing of its PIN.
  std::lock_guard lock(mu_);
  // One snapshot supplies the UID and try count to both PermitAuto and Record, so the guard judges
  // and records against the same numbers.
  const card::SessionSnapshot seen = Snapshot();
  if (!cfg_.PinPolicy || seen.UID.empty()) {
    return base::Fail(MakeError(ErrorKind::PinRequired, "PKI VERIFY requires shared PinPolicy and resolved card UID"));
  }
  // Asked before anything is sent, so a refusal by the policy never reaches the card.
  MIZO_TRY_VOID(cfg_.PinPolicy->PermitAuto(seen.UID, pin, seen.PinTriesLeft));
  Bytes verify = MIZO_TRY(apdu::VerifyPIN(pin));

  // The guard learns the outcome of the VERIFY command itself, and only when
  // it was sent: a gate wait that ended, a refused SELECT or a removed card
  // says nothing about the PIN.
  std::optional<base::Result<void>> verified;
  auto run = Atomic(ctx, "PKI VERIFY", [&](card::Transaction& tx) -> base::Result<void> {
    MIZO_TRY_VOID(SelectPKI(ctx, tx));
    // Stored before returning because the restore may still fail: with VERIFY answering 9000 and
    // the restore failing, the guard records a success although the run as a whole is an error.
    verified = Exchange(ctx, tx, verify);
    return *verified;
  });
  OPENSSL_cleanse(verify.data(), verify.size());

  base::Result<void> result = run;
  if (verified) {
    auto recorded = cfg_.PinPolicy->Record(seen.UID, pin, seen.PinTriesLeft,
                                           verified->has_value() ? base::Error() : verified->error());
    // An error from the run takes precedence. If only the recording failed, the verification
    // counts as failed too and the PIN is not kept.
    if (result && !recorded) result = recorded;
  }
  if (!result) {
    // This also drops a PIN kept from an earlier success.
    ForgetPIN();
    return result;
  }
  ForgetPIN();
  auth_pin_ = std::string(pin);
  // Uses the ID seen before the run; if the session has changed since, signing finds a mismatch
  // and asks for the PIN again.
  auth_session_id_ = seen.ID;
  return base::Ok();
}

base::Result<PKIPINStatus> Service::PINStatus(const Ctx& ctx) {
  MIZO_TRY_VOID(Valid());
  std::uint16_t sw = 0;
  MIZO_TRY_VOID(Atomic(ctx, "PKI PIN STATUS", [&](card::Transaction& tx) -> base::Result<void> {
    MIZO_TRY_VOID(SelectPKI(ctx, tx));
    // Uses Send, not Exchange, because status words other than 9000 are the information wanted
    // here.
    secureelement::Response r = MIZO_TRY(Send(ctx, tx, apdu::VerifyPINStatus()));
    sw = r.SW;
    return base::Ok();
  }));

  PKIPINStatus status;
  if (sw == kSuccess) {
    status.Authenticated = true;
  } else if (sw == 0x6301) {
    // Not verified; the applet does not tell its tries.
  } else if ((sw & 0xFFF0) == 0x63C0) {
    // The low four bits are the count: 63C3 means 3 tries left.
    status.TriesLeft = static_cast<std::uint8_t>(sw & 0x0F);
    status.TriesLeftKnown = true;
  } else if (sw == 0x6310 || sw == 0x6983) {
    status.Blocked = true;
  } else if (sw == 0x6D00 || sw == 0x6E00) {
    return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm));
  } else {
    return base::Fail(MapStatus(sw));
  }
  return status;
}

// Repeats the whole sequence for each signature: select the applet, verify the kept PIN, set the
// key, sign. Holding mu_ throughout keeps the PIN unchanged while it runs and lets one signature
// proceed at a time.
base::Result<Bytes> Service::SignPKCS1v15DigestInfo(const Ctx& ctx, std::span<const std::uint8_t> digest_info) {
  MIZO_TRY_VOID(Valid());
  std::lock_guard lock(mu_);
  if (cfg_.SigningKeyRef == 0 || cfg_.SigningKeyBits == 0) {
    return base::Fail(MakeError(ErrorKind::KeyNotFound, "signing key locator is not qualified"));
  }
  if (auth_pin_.empty() || auth_session_id_ != Snapshot().ID) {
    ForgetPIN();
    base::DefaultLogger()->Warn(
        "PKI_PIN_NOT_ESTABLISHED",
        {{"detail", "PKI potpis odbijen: PIN nije premošćen na PKI potpisnik za aktivnu sesiju kartice (unesite PIN)"}});
    return base::Fail(MakeError(ErrorKind::PinRequired, "PKI PIN not established for the active CardSession"));
  }

  // The three commands are built before the card is touched, so an unsupported key size or an
  // input of 256 bytes fails with a definite kind instead of an ambiguous one.
  auto verify = apdu::VerifyPIN(auth_pin_);
  if (!verify) return base::Fail(MakeError(ErrorKind::PinRejected, verify.error()));
  auto mse = apdu::ManageSecurityEnvironmentRSA(cfg_.SigningKeyRef, cfg_.SigningKeyBits);
  if (!mse) return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, mse.error()));
  auto pso = apdu::ComputeDigitalSignature(digest_info);
  if (!pso) return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, pso.error()));

  bool verify_failed = false;
  Bytes signature;
  auto run = Atomic(ctx, "PKI SIGN", [&](card::Transaction& tx) -> base::Result<void> {
    MIZO_TRY_VOID(SelectPKI(ctx, tx));
    if (auto v = Exchange(ctx, tx, *verify); !v) {
      // Set for any failure of the VERIFY exchange, transport errors included. It makes the code
      // below forget the PIN, so that the next signature does not send it again.
      verify_failed = true;
      return v;
    }
    MIZO_TRY_VOID(Exchange(ctx, tx, *mse));
    signature = MIZO_TRY(ExchangeData(ctx, tx, *pso));
    return base::Ok();
  });
  OPENSSL_cleanse(verify->data(), verify->size());

  if (!run) {
    if (verify_failed) {
      ForgetPIN();
      return base::Fail(run.error());
    }
    if (PassesThroughSign(run.error())) return base::Fail(run.error());
    // The outermost kind decides in IsKind: a SELECT answered with 6A82 is reported as
    // AmbiguousSign, with AppletUnavailable as its cause.
    return base::Fail(MakeError(ErrorKind::AmbiguousSign, run.error()));
  }
  // An RSA signature is as long as the modulus: 2048 bits give 256 bytes.
  const std::size_t want = static_cast<std::size_t>(cfg_.SigningKeyBits) / 8;
  if (signature.size() != want) {
    return base::Fail(
        MakeError(ErrorKind::ProtocolError, fmt::format("signature length {}, want {}", signature.size(), want)));
  }
  return signature;
}

// Waits for a running verification or signature, since both hold mu_. The certificate binding is
// left alone.
void Service::ClearAuth() {
  std::lock_guard lock(mu_);
  ForgetPIN();
  auth_session_id_ = 0;
}

// Stores the PIN without a card command, a format check or the PinPolicy; its first test is the
// VERIFY inside the next signature.
void Service::SetSessionPIN(std::string_view pin) {
  std::lock_guard lock(mu_);
  ForgetPIN();
  auth_pin_ = std::string(pin);
  auth_session_id_ = Snapshot().ID;
}

base::Result<void> Service::ValidateCertificateBinding(const X509* cert) {
  MIZO_TRY_VOID(Valid());
  if (cert == nullptr) return base::Fail(MakeError(ErrorKind::CertificateNotFound));
  auto public_key = EncodePublicKey(*cert);
  if (!public_key) return base::Fail(MakeError(ErrorKind::ProtocolError, public_key.error()));
  // The fingerprints are computed before the lock is taken and in the same way as in
  // CertificateInfo, so equal certificates give equal values.
  const Fingerprint certificate = SHA256Of(EncodeCertificate(*cert));
  const Fingerprint key = SHA256Of(*public_key);

  std::lock_guard lock(mu_);
  // The empty check comes first because the later terms read the binding. A certificate bound in
  // session 1 is refused in session 2, even when unchanged, until CertificateInfo has run again.
  if (!binding_ || binding_->session_id != Snapshot().ID || binding_->certificate_fingerprint != certificate ||
      binding_->public_key_fingerprint != key) {
    return base::Fail(MakeError(ErrorKind::SessionInvalid, "PKI certificate is not bound to active CardSession"));
  }
  return base::Ok();
}

}  // namespace mizo::pki
