// The failure record of the PKI side: Error with its ErrorKind.
//
// Every failure that the PKI service and the card signer produce themselves
// is an Error. Its text always begins with the kind ("PKI_PIN_REQUIRED", or
// "PKI_PIN_REQUIRED: <cause>"), so that a caller behind a layer that keeps
// only texts (a TLS handshake) can still recognise it; callers that have the
// chain test the kind with base::As<pki::Error>. The cause stays reachable:
// a card::AmbiguousError or a secureelement::APDUError is found inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::pki {

enum class ErrorKind {
  TransportError,           // "PKI_TRANSPORT_ERROR": an exchange failed in the transport
  ProtocolError,            // "PKI_PROTOCOL_ERROR": malformed answer, unmapped status word
  PinRequired,              // "PKI_PIN_REQUIRED": the operator's PIN is needed
  PinRejected,              // "PKI_PIN_REJECTED"
  PinBlocked,               // "PKI_PIN_BLOCKED"
  AppletUnavailable,        // "PKI_APPLET_UNAVAILABLE"
  UnsupportedAlgorithm,     // "PKI_UNSUPPORTED_ALGORITHM"
  SessionInvalid,           // "PKI_SESSION_INVALID": no usable card session, or not this one
  IdentityMismatch,         // "PKI_IDENTITY_MISMATCH"
  CertificateNotFound,      // "PKI_CERTIFICATE_NOT_FOUND"
  KeyNotFound,              // "PKI_KEY_NOT_FOUND"
  AmbiguousSign,            // "PKI_AMBIGUOUS_SIGN": a signature run failed; the card may have acted
};

// The kind's text.
std::string_view String(ErrorKind kind);

class Error : public base::ErrorRecord {
 public:
  explicit Error(ErrorKind kind, base::Error err = {}) : Kind(kind), Err(std::move(err)) {}
  // The kind alone, or "<kind>: <cause>".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  ErrorKind Kind;
  base::Error Err;  // the cause; may be nil
};

// An Error of kind, with an optional cause.
base::Error MakeError(ErrorKind kind, base::Error cause = {});
// An Error of kind whose cause is a plain text.
base::Error MakeError(ErrorKind kind, std::string cause);

// Whether err is, or wraps, an Error; the outermost one's kind decides.
bool IsKind(const base::Error& err, ErrorKind kind);

// The error for a status word other than 9000 (no cause, except for words
// without a kind of their own):
//   6301                  PKI_PIN_REQUIRED
//   6302, 63C0..63CF      PKI_PIN_REJECTED
//   6310, 6983            PKI_PIN_BLOCKED
//   6A82                  PKI_APPLET_UNAVAILABLE
//   6D00, 6E00            PKI_UNSUPPORTED_ALGORITHM
//   any other             PKI_PROTOCOL_ERROR around the secure element's
//                         APDUError of command "PKI" and that word
base::Error MapStatus(std::uint16_t sw);

}  // namespace mizo::pki
