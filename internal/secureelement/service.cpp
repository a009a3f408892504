/*
 * Gives each applet operation the same path: the apdu builders make the command bytes, Exchange
 * sends them through the session and takes off the status word, and the method checks length and
 * ranges before it returns data or records it in the session. SelectAndVersion yields the
 * capability profile that several other operations take as an argument to choose an encoding or
 * refuse a command locally. VerifyPIN bypasses Exchange, because it has to turn each kind of
 * outcome into a PIN state. The three audit commands pass their exchange failures through
 * StateChanging, which separates a refusal by the card from an unknown outcome.
 */
#include "internal/secureelement/service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/card/errors.h"
#include "internal/secureelement/apdu/apdu.h"

namespace mizo::secureelement {

namespace {

// Inclusive upper bound for a count the card reports: 0 and 5 are accepted, 6 is a ProtocolError.
constexpr std::uint8_t kMaxPinTries = 5;

// One exchange: status word 9000 gives the data, any other word an
// APDUError with the label, a too-short answer its ProtocolError.
base::Result<Bytes> Exchange(const base::Context& ctx, card::Session& s, std::string_view label,
                             std::span<const std::uint8_t> command) {
  Bytes answer = MIZO_TRY(s.Transmit(ctx, command));
  Response r = MIZO_TRY(ParseResponse(answer));
  if (r.SW != SWSuccess) return base::Fail(base::Make<APDUError>(std::string(label), r.SW));
  // r.Data is a member, not a local variable, so without std::move the return would copy the
  // bytes.
  return std::move(r.Data);
}

// Failures of a state-changing command: the card's refusal stays what it is;
// anything else may have left the command executed.
base::Error StateChanging(std::string_view label, const base::Error& err) {
  // An APDUError means a complete status word arrived, so the outcome is known. A START AUDIT
  // answered with 6306 passes through here, while the single byte 90 fails in ParseResponse and is
  // wrapped below as ambiguous.
  if (base::As<APDUError>(err) != nullptr) return err;
  return base::Make<AmbiguousCommandError>(std::string(label), err);
}

// Runs before the exchange in every operation with a crc flag, so an unsupported CRC form never
// reaches the card. With crc false any profile passes.
base::Result<void> CheckCRC(bool crc, const CapabilityProfile& profile) {
  if (crc && !profile.SupportsCRC) {
    return base::Fail(base::Errorf("CRC unsupported by SE {}", profile.Version.String()));
  }
  return base::Ok();
}

// Reads eight bytes, most significant first; the caller must guarantee that off + 8 lies within b.
// Bytes 00 00 00 00 00 00 01 F4 give 500. The shifts are done unsigned, and a set top bit becomes
// a negative number in the final cast.
std::int64_t I64(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[off + i];
  return static_cast<std::int64_t>(v);
}

card::CertificateState StateAt(const base::Time& now, const base::Time& not_before, const base::Time& not_after) {
  if (now.Before(not_before)) return card::CertificateState::NotYetValid;
  if (now.After(not_after)) return card::CertificateState::Expired;
  return card::CertificateState::Valid;
}

// n is the modulus, most significant byte first. Every OpenSSL step is chained with &&, so the
// first failure skips the rest and all of them end in the same error. The builder refers to bn_n
// and bn_e until OSSL_PARAM_BLD_to_param has run, so both must stay alive that long.
base::Result<std::shared_ptr<EVP_PKEY>> RSAPublicKey(std::span<const std::uint8_t> n, std::uint32_t e) {
  using BN = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  BN bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
  BN bn_e(BN_new(), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  EVP_PKEY* key = nullptr;
  bool ok = bn_n && bn_e && bld && BN_set_word(bn_e.get(), e) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1;
  if (ok) {
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    ok = params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
         EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  }
  if (!ok || key == nullptr) {
    // OpenSSL keeps its errors in a per-thread queue; entries left here could be mistaken for the
    // failure of a later, unrelated call on this thread.
    ERR_clear_error();
    return base::Fail(base::New("TaxCore public key: cannot build RSA key"));
  }
  // From here the shared_ptr owns the key and frees it with EVP_PKEY_free; until this point key is
  // a plain pointer without an owner.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

base::Result<void> Service::SelectSecureElement(const Ctx& ctx, Session& s) const {
  MIZO_TRY(Exchange(ctx, s, "SELECT SE", apdu::SelectSecureElement()));
  return base::Ok();
}

base::Result<CapabilityProfile> Service::SelectAndVersion(const Ctx& ctx, Session& s) const {
  Bytes selected = MIZO_TRY(Exchange(ctx, s, "SELECT SE", apdu::SelectSecureElement()));
  // Checked before GET SE VERSION goes out, so a card that answers SELECT with data sees no second
  // command.
  if (!selected.empty()) return base::Fail(MakeProtocolError("SELECT SE returned unexpected response data"));
  Bytes data = MIZO_TRY(Exchange(ctx, s, "GET SE VERSION", apdu::GetVersion()));
  secureelement::Version v = MIZO_TRY(ParseVersion(data));
  // Reached only after ParseVersion succeeded, so a failed call leaves the session's earlier
  // version text in place.
  s.SetSEVersion(v.String());
  return Capabilities(v);
}

// Every step that can fail comes before SetCertificate, so a bad taxpayer field or date leaves no
// half-filled certificate in the session.
base::Result<SEIdentity> Service::Certificate(const Ctx& ctx, Session& s) const {
  Bytes der = MIZO_TRY(Exchange(ctx, s, "EXPORT CERTIFICATE", apdu::ExportCertificate()));
  auto cert = ParseCertificateDER(der);
  if (!cert) return base::Fail(base::Wrapf("secure element certificate: {}", cert.error()));
  Taxpayer t = MIZO_TRY(ExtractTaxpayer(**cert));
  auto not_before = NotBefore(**cert);
  if (!not_before) return base::Fail(base::Wrapf("secure element certificate: {}", not_before.error()));
  auto not_after = NotAfter(**cert);
  if (!not_after) return base::Fail(base::Wrapf("secure element certificate: {}", not_after.error()));

  card::CertificateFields f;
  f.UID = t.UID;
  f.TIN = t.TIN;
  f.BusinessName = t.BusinessName;
  f.LocationName = t.LocationName;
  f.Address = t.Address;
  f.City = t.City;
  f.District = t.District;
  f.Country = t.Country;
  f.NotBefore = *not_before;
  f.NotAfter = *not_after;
  // Judged by the local clock at the moment of reading. An expired or not yet valid certificate is
  // recorded as such and does not make the call fail.
  f.CertificateState = StateAt(base::Now(), f.NotBefore, f.NotAfter);
  s.SetCertificate(f);
  return SEIdentity{t.UID, t.TIN, f.NotBefore, f.NotAfter, *cert};
}

base::Result<CertParamsInfo> Service::CertParams(const Ctx& ctx, Session& s) const {
  Bytes data = MIZO_TRY(Exchange(ctx, s, "GET CERT PARAMS", apdu::GetCertParams()));
  // 24 bytes are 8 for the UID and two 8-byte times; the fixed offsets below rely on this check.
  if (data.size() != 24) return base::Fail(MakeProtocolError(fmt::format("cert params length {}, want 24", data.size())));
  for (std::size_t i = 0; i < 8; ++i) {
    // The range 0x21 to 0x7E leaves out the space (0x20) and DEL (0x7F), so a UID padded with
    // blanks is refused.
    if (data[i] < 0x21 || data[i] > 0x7E) {
      return base::Fail(
          base::Make<InvalidIdentityError>("certificate parameter UID must be 8 printable ASCII bytes"));
    }
  }
  // The times are milliseconds since the Unix epoch: 1700000000000 at offset 8 becomes
  // 2023-11-14T22:13:20Z.
  return CertParamsInfo{std::string(data.begin(), data.begin() + 8), base::UnixMilli(I64(data, 8)).UTC(),
                        base::UnixMilli(I64(data, 16)).UTC()};
}

// The certificate is read first and has already filled the session when the UIDs are compared, so
// after a mismatch its fields remain there beside the state Mismatch. Without SupportsCertParams
// the certificate alone is enough for Resolved.
base::Result<SEIdentity> Service::ResolveIdentity(const Ctx& ctx, Session& s, const CapabilityProfile& profile) const {
  SEIdentity id = MIZO_TRY(Certificate(ctx, s));
  if (profile.SupportsCertParams) {
    CertParamsInfo params = MIZO_TRY(CertParams(ctx, s));
    if (params.UID != id.UID) {
      s.SetIdentityState(card::IdentityState::Mismatch);
      return base::Fail(base::Errorf("secure element identity mismatch: certificate UID {} != CertParams UID {}",
                                     base::Quote(id.UID), base::Quote(params.UID)));
    }
  }
  s.SetIdentityState(card::IdentityState::Resolved);
  return id;
}

base::Result<std::uint8_t> Service::PINTriesLeft(const Ctx& ctx, Session& s) const {
  Bytes data = MIZO_TRY(Exchange(ctx, s, "GET PIN TRIES LEFT", apdu::GetPINTriesLeft()));
  if (data.size() != 1) return base::Fail(MakeProtocolError(fmt::format("PIN tries response length {}, want 1", data.size())));
  if (data[0] > kMaxPinTries) {
    return base::Fail(MakeProtocolError(fmt::format("PIN tries value {}, want 0..{}", data[0], kMaxPinTries)));
  }
  s.SetPinTriesLeft(data[0]);
  return data[0];
}

base::Result<std::shared_ptr<EVP_PKEY>> Service::TaxCorePublicKey(const Ctx& ctx, Session& s) const {
  Bytes data = MIZO_TRY(Exchange(ctx, s, "EXPORT TAXCORE PUBLIC KEY", apdu::ExportTaxCorePublicKey()));
  if (data.size() != 259) return base::Fail(base::Errorf("TaxCore public key length {}, want 259", data.size()));
  // The exponent follows the 256 modulus bytes, most significant byte first: 01 00 01 gives 65536
  // + 0 + 1 = 65537.
  const std::uint32_t e = (std::uint32_t{data[256]} << 16) | (std::uint32_t{data[257]} << 8) | data[258];
  if (e <= 2 || e % 2 == 0) return base::Fail(base::New("TaxCore public exponent is invalid"));
  return RSAPublicKey(std::span(data).first(256), e);
}

base::Result<void> Service::VerifyPIN(const Ctx& ctx, Session& s, std::string_view pin,
                                      const CapabilityProfile& profile) const {
  // The PIN's form is checked before the session's PIN state changes, so a
  // malformed PIN leaves that state as it was.
  Bytes command = MIZO_TRY(apdu::VerifyPIN(pin, profile.PinEncoding == PinEncodingASCII));
  s.SetPinState(card::PinState::Verifying);
  // Sent without Exchange, which would return a lost transmission and a short answer through the
  // same error path; only the first becomes Ambiguous here.
  auto answer = s.Transmit(ctx, command);
  if (!answer) {
    // The card may have counted the attempt.
    s.SetPinState(card::PinState::Ambiguous);
    return base::Fail(base::Make<card::AmbiguousError>(answer.error()));
  }
  // An answer too short for a status word returns here with its ProtocolError, and the state
  // remains Verifying.
  Response r = MIZO_TRY(ParseResponse(*answer));
  if (r.SW == SWSuccess) {
    s.SetPinState(card::PinState::Verified);
    return base::Ok();
  }
  // 6310 and 6983 count as blocked. 63C2, which still reports tries, falls to Rejected like every
  // other word.
  s.SetPinState(r.SW == 0x6310 || r.SW == 0x6983 ? card::PinState::Blocked : card::PinState::Rejected);
  return base::Fail(base::Make<APDUError>("VERIFY PIN", r.SW));
}

base::Result<AmountStatusResult> Service::AmountStatus(const Ctx& ctx, Session& s) const {
  Bytes data = MIZO_TRY(Exchange(ctx, s, "AMOUNT STATUS", apdu::AmountStatus()));
  return ParseAmountStatus(data);
}

base::Result<SignInvoiceResult> Service::LastSignedInvoice(const Ctx& ctx, Session& s, bool crc,
                                                           const CapabilityProfile& profile) const {
  // Tested before the CRC form, so a profile that lacks both reports the missing command.
  if (!profile.SupportsLastSignedInvoice) {
    return base::Fail(base::Errorf("Get Last Signed Invoice unsupported by SE {}", profile.Version.String()));
  }
  MIZO_TRY_VOID(CheckCRC(crc, profile));
  Bytes data = MIZO_TRY(Exchange(ctx, s, "GET LAST SIGNED INVOICE", apdu::GetLastSignedInvoice(crc)));
  // The same crc value must go to the builder and the parser, since the CRC form of the answer
  // carries four more bytes.
  return ParseSignInvoiceResponse(data, crc);
}

base::Result<Bytes> Service::StartAudit(const Ctx& ctx, Session& s, bool crc, const CapabilityProfile& profile) const {
  MIZO_TRY_VOID(CheckCRC(crc, profile));
  auto data = Exchange(ctx, s, "START AUDIT", apdu::StartAudit(crc));
  // MIZO_TRY would return the error as it is; it has to be reclassified first.
  if (!data) return base::Fail(StateChanging("START AUDIT", data.error()));
  // The card has already answered 9000 here, so a body of the wrong length is a plain parse error
  // and not an ambiguous outcome.
  return ParseAuditStartResult(*data, crc);
}

base::Result<void> Service::EndAudit(const Ctx& ctx, Session& s, std::span<const std::uint8_t> proof, bool crc,
                                     const CapabilityProfile& profile) const {
  MIZO_TRY_VOID(CheckCRC(crc, profile));
  // A proof of the wrong length fails while the command is built, outside StateChanging, because
  // nothing was sent and the outcome is certain.
  Bytes command = MIZO_TRY(apdu::EndAudit(proof, crc));
  auto data = Exchange(ctx, s, "END AUDIT", command);
  if (!data) return base::Fail(StateChanging("END AUDIT", data.error()));
  return base::Ok();
}

base::Result<void> Service::ForwardSecureElementDirective(const Ctx& ctx, Session& s,
                                                          std::span<const std::uint8_t> directive, bool crc,
                                                          const CapabilityProfile& profile) const {
  MIZO_TRY_VOID(CheckCRC(crc, profile));
  // As in EndAudit, a directive of the wrong length ends here with the builder's own error and no
  // exchange.
  Bytes command = MIZO_TRY(apdu::ForwardSecureElementDirective(directive, crc));
  auto data = Exchange(ctx, s, "FORWARD SECURE ELEMENT DIRECTIVE", command);
  if (!data) return base::Fail(StateChanging("FORWARD SECURE ELEMENT DIRECTIVE", data.error()));
  return base::Ok();
}

}  // namespace mizo::secureelement
