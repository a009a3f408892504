/*
 * Fills a Report from a card in one pass. Run resets the report, opens a session, hands it to
 * Inspect and closes it again; Inspect sends the read commands in order and copies each answer
 * into the report before sending the next. A failure therefore returns early and leaves the
 * earlier answers in place. Success is set as the very last step.
 */
#include "internal/inspection/inspection.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "internal/base/format.h"
#include "internal/card/session.h"
#include "internal/secureelement/service.h"

namespace mizo::inspection {

namespace {

// Goes through a BIGNUM because a serial may be longer than any built-in integer: the ten bytes
// 0123456789ABCDEF0123 give 5373003642731685151011. Returns an empty string if OpenSSL cannot
// convert it.
std::string SerialDecimal(const X509& cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(&cert), nullptr), BN_free);
  if (!bn) return {};
  char* text = BN_bn2dec(bn.get());
  if (text == nullptr) return {};
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

base::Result<void> Inspect(const base::Context& ctx, card::Session& session, Report& r) {
  const secureelement::Service se;
  r.ATR = base::HexLower(session.Snapshot().ATRBytes);

  const secureelement::CapabilityProfile profile = MIZO_TRY(se.SelectAndVersion(ctx, session));
  r.SEVersion = profile.Version.String();
  r.Capabilities = {
      .PINEncoding = profile.PinEncoding,
      .PINTriesLeft = profile.SupportsPinTriesLeft,
      .LastSignedInvoice = profile.SupportsLastSignedInvoice,
      .CertParams = profile.SupportsCertParams,
      .CRC = profile.SupportsCRC,
      .PKIAppletAID = base::HexLower(profile.PKIAppletAID),
      .SignResponseVariants = std::vector<int>(EncryptedDataLengths.begin(), EncryptedDataLengths.end()),
  };

  // The profile comes from the version just read and decides which optional commands are sent; an
  // older applet is not asked for what it lacks.
  if (profile.SupportsCertParams) {
    secureelement::CertParamsInfo params = MIZO_TRY(se.CertParams(ctx, session));
    r.Identity.CertParamsUID = params.UID;
  }
  if (profile.SupportsPinTriesLeft) r.PIN.TriesLeft = MIZO_TRY(se.PINTriesLeft(ctx, session));

  secureelement::SEIdentity id = MIZO_TRY(se.Certificate(ctx, session));
  r.Identity.UID = id.UID;
  r.Identity.UIDSource = "certificate SERIALNUMBER";
  r.Identity.Resolved = true;

  r.Certificate.Subject = secureelement::DistinguishedName(X509_get_subject_name(id.Certificate.get()));
  r.Certificate.Issuer = secureelement::DistinguishedName(X509_get_issuer_name(id.Certificate.get()));
  r.Certificate.SerialNumber = SerialDecimal(*id.Certificate);
  r.Certificate.NotBefore = id.NotBefore;
  r.Certificate.NotAfter = id.NotAfter;
  // Asks for a new snapshot after the certificate command, rather than using the one that gave the
  // ATR.
  r.Certificate.State = std::string(card::String(session.Snapshot().CertificateState));

  if (profile.SupportsCertParams) {
    // Compared only if GET CERT PARAMS was sent; otherwise the empty CertParamsUID would count as
    // a mismatch. By now the certificate fields are filled, so a mismatch still leaves them to be
    // printed.
    r.Identity.UIDMatch = r.Identity.CertParamsUID == r.Identity.UID;
    if (!*r.Identity.UIDMatch) {
      return base::Fail(base::New("critical identity mismatch: certificate UID and CertParams UID differ"));
    }
  }
  r.Success = true;
  return base::Ok();
}

}  // namespace

base::Result<void> Run(const base::Context& ctx, const std::shared_ptr<card::Transport>& transport,
                       std::string_view transport_name, Report* report) {
  Report& r = *report;
  // Clears whatever an earlier run left, Error included. The fields set next do not need a
  // session, so they are there even if opening it fails.
  r = Report{};
  r.Transport = std::string(transport_name);
  r.Reader = transport->ReaderName();
  r.ReadOnly = true;
  r.Certificate.TIN = std::string(NotYetResolved);
  r.Certificate.TaxCoreConfiguration = std::string(NotYetResolved);
  // Read once the session has connected: a PC/SC reader knows its protocol
  // only from then on.
  auto session_result = card::NewSession(ctx, 1, transport);
  // Comes before MIZO_TRY, so the protocol is recorded even when the session could not be opened.
  if (auto* reporter = dynamic_cast<card::ProtocolReporter*>(transport.get())) r.Protocol = reporter->Protocol();
  std::shared_ptr<card::Session> session = MIZO_TRY(std::move(session_result));
  // Kept in a variable, not passed through MIZO_TRY, so that a failure still reaches Close.
  auto result = Inspect(ctx, *session, r);
  // Released even when ctx has ended, so the reader is not left held; a
  // failure to release changes nothing of what was learnt.
  (void)session->Close(base::Context(), false);
  return result;
}

}  // namespace mizo::inspection
