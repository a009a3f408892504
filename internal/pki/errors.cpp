/*
 * Turns failure kinds and card status words into error records and finds the kind again in a
 * chain. MapStatus chooses a kind, MakeError wraps it with an optional cause, and the message puts
 * the kind's text in front of the cause's.
 */
#include "internal/pki/errors.h"

#include "internal/secureelement/status.h"

namespace mizo::pki {

std::string_view String(ErrorKind kind) {
  // With no default branch, compilers can warn when a new kind lacks a text; the return below
  // serves values outside the enumeration.
  switch (kind) {
    case ErrorKind::TransportError: return "PKI_TRANSPORT_ERROR";
    case ErrorKind::ProtocolError: return "PKI_PROTOCOL_ERROR";
    case ErrorKind::PinRequired: return "PKI_PIN_REQUIRED";
    case ErrorKind::PinRejected: return "PKI_PIN_REJECTED";
    case ErrorKind::PinBlocked: return "PKI_PIN_BLOCKED";
    case ErrorKind::AppletUnavailable: return "PKI_APPLET_UNAVAILABLE";
    case ErrorKind::UnsupportedAlgorithm: return "PKI_UNSUPPORTED_ALGORITHM";
    case ErrorKind::SessionInvalid: return "PKI_SESSION_INVALID";
    case ErrorKind::IdentityMismatch: return "PKI_IDENTITY_MISMATCH";
    case ErrorKind::CertificateNotFound: return "PKI_CERTIFICATE_NOT_FOUND";
    case ErrorKind::KeyNotFound: return "PKI_KEY_NOT_FOUND";
    case ErrorKind::AmbiguousSign: return "PKI_AMBIGUOUS_SIGN";
  }
  return "PKI_UNKNOWN";
}

std::string Error::Message() const {
  std::string text(String(Kind));
  if (Err) {
    text += ": ";
    text += Err.Message();
  }
  return text;
}

std::vector<base::Error> Error::Unwrap() const {
  // An empty list, not a list holding a nil error, tells a chain walk that it ends here.
  if (!Err) return {};
  return {Err};
}

base::Error MakeError(ErrorKind kind, base::Error cause) { return base::Make<Error>(kind, std::move(cause)); }

base::Error MakeError(ErrorKind kind, std::string cause) { return MakeError(kind, base::New(std::move(cause))); }

bool IsKind(const base::Error& err, ErrorKind kind) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Kind == kind;
}

base::Error MapStatus(std::uint16_t sw) {
  if (sw == 0x6301) return MakeError(ErrorKind::PinRequired);
  // The mask ignores the low four bits: 63C5 becomes 63C0 and matches, while 63D0 does not.
  if (sw == 0x6302 || (sw & 0xFFF0) == 0x63C0) return MakeError(ErrorKind::PinRejected);
  if (sw == 0x6310 || sw == 0x6983) return MakeError(ErrorKind::PinBlocked);
  if (sw == 0x6A82) return MakeError(ErrorKind::AppletUnavailable);
  if (sw == 0x6D00 || sw == 0x6E00) return MakeError(ErrorKind::UnsupportedAlgorithm);
  // 9000 would land here too, so callers test for success first.
  return MakeError(ErrorKind::ProtocolError, base::Make<secureelement::APDUError>("PKI", sw));
}

}  // namespace mizo::pki
