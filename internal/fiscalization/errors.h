// Error kinds of the signing pipeline and recovery.
//
// Callers test a kind anywhere in the chain of causes (base::As<Kind>); the
// kinds with a cause hand it out through Unwrap. What each means for the
// caller:
//   before anything reached the card (the POS may send again once the cause
//   is gone): ValidationError, NoTaxGroupError, CardStateError,
//   PinNotVerifiedError, CertificateError, SDCTimeError, StorageError,
//   RecoveryRequiredError;
//   AmbiguousResultError  the card may or may not have signed; never retry,
//                         the sign intent stays and recovery decides;
//   PersistenceError      the card has signed but the invoice is not fully
//                         stored; recovery rebuilds it from the intent.
// A refusal by the card itself is the secure element's APDUError.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace mizo::fiscalization {

// The reasons that the pipeline gives its CardStateError and
// CertificateError. The HTTP API makes card state errors of its own.
inline constexpr std::string_view ReasonNoSession = "no active card session";
inline constexpr std::string_view ReasonIdentityUnresolved = "card identity is not resolved";
inline constexpr std::string_view ReasonCertificateInvalid = "certificate is not valid";
inline constexpr std::string_view ReasonOutsideCertificateValidity =
    "SDC datetime falls outside certificate validity";

// The request cannot be signed as it stands; the cause's text.
class ValidationError : public base::ErrorRecord {
 public:
  explicit ValidationError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

class CardStateError : public base::ErrorRecord {
 public:
  explicit CardStateError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return Reason; }
  std::string Reason;
};

// "PIN is not verified".
class PinNotVerifiedError : public base::ErrorRecord {
 public:
  std::string Message() const override;
};

class CertificateError : public base::ErrorRecord {
 public:
  explicit CertificateError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return Reason; }
  std::string Reason;
};

// "no effective tax rate group is available".
class NoTaxGroupError : public base::ErrorRecord {
 public:
  std::string Message() const override;
};

// "audit storage is not safe for signing: <cause>".
class StorageError : public base::ErrorRecord {
 public:
  explicit StorageError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

// "fiscalization: sign outcome is ambiguous; do not retry"; the cause is
// not in the text.
class AmbiguousResultError : public base::ErrorRecord {
 public:
  explicit AmbiguousResultError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

// The card has an unsettled sign intent; signing on it is blocked. RequestID
// and State are empty when the intent file could not be read.
class RecoveryRequiredError : public base::ErrorRecord {
 public:
  RecoveryRequiredError(std::string uid, std::string request_id, std::string state)
      : UID(std::move(uid)), RequestID(std::move(request_id)), State(std::move(state)) {}
  // "fiscalization: card UID has an unresolved sign intent (STATE, request
  // "ID"); fiscal signing is blocked until it is reconciled"
  std::string Message() const override;
  std::string UID;
  std::string RequestID;
  std::string State;
};

// The computer's clock is behind the card's last invoice.
class SDCTimeError : public base::ErrorRecord {
 public:
  SDCTimeError(base::Time now, base::Time previous) : Now(now), Previous(previous) {}
  // Both times as RFC 3339 to whole seconds with their zones.
  std::string Message() const override;
  base::Time Now;
  base::Time Previous;
};

// "fiscalization: signed invoice may not be durably stored"; the cause is
// not in the text.
class PersistenceError : public base::ErrorRecord {
 public:
  explicit PersistenceError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

}  // namespace mizo::fiscalization
