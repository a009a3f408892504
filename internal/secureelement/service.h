// The secure-element applet as the rest of the system sees it: one operation
// per applet command, sent through a card session.
//
// Service holds no state; copy it freely. What an operation learns (applet
// version, identity and certificate fields, PIN state and tries left) is
// written into the session under the session's lock. Service takes no lock
// and no gate of its own: callers hold the card gate around each operation
// or sequence of operations.
//
// A failure of the session's transmission (card removed, reader error, the
// context ended) is returned unchanged, and the session has closed itself;
// the exceptions are VerifyPIN (card::AmbiguousError, PIN state "AMBIGUOUS")
// and the three state-changing audit commands (AmbiguousCommandError). Every
// other failure (a status word, a malformed answer, a refusal before sending)
// leaves the session open. Nothing is ever re-sent.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/certificate.h"
#include "internal/secureelement/results.h"
#include "internal/secureelement/status.h"
#include "internal/secureelement/version.h"

namespace mizo::secureelement {

// The certificate parameters that the applet keeps (GET CERT PARAMS).
struct CertParamsInfo {
  std::string UID;       // 8 printable ASCII characters
  base::Time NotBefore;  // UTC
  base::Time NotAfter;   // UTC
};

class Service {
 public:
  using Ctx = base::Context;
  using Session = card::Session;

  // SELECT SE; success on 9000 whatever data came with it.
  base::Result<void> SelectSecureElement(const Ctx& ctx, Session& s) const;

  // SELECT SE (9000 without data, else the ProtocolError "SELECT SE returned
  // unexpected response data"), then GET SE VERSION; stores the version's text
  // in the session and returns its profile. Any failure: the zero profile and
  // the error.
  base::Result<CapabilityProfile> SelectAndVersion(const Ctx& ctx, Session& s) const;

  // EXPORT CERTIFICATE, parsed ("secure element certificate: <cause>"), and
  // the taxpayer read from it; stores UID, TIN, taxpayer fields, validity and
  // certificate state in the session. The identity state is not touched.
  base::Result<SEIdentity> Certificate(const Ctx& ctx, Session& s) const;

  // GET CERT PARAMS; writes nothing into the session.
  base::Result<CertParamsInfo> CertParams(const Ctx& ctx, Session& s) const;

  // Certificate, then (only with profile.SupportsCertParams) CertParams,
  // whose UID must equal the certificate's: identity state "RESOLVED", or
  // "MISMATCH" with the error "secure element identity mismatch: certificate
  // UID %q != CertParams UID %q". A failure of either read is returned
  // unchanged and leaves the identity state as it was.
  base::Result<SEIdentity> ResolveIdentity(const Ctx& ctx, Session& s, const CapabilityProfile& profile) const;

  // GET PIN TRIES LEFT (0..5); stores it in the session. Callers send it only
  // when the profile has SupportsPinTriesLeft.
  base::Result<std::uint8_t> PINTriesLeft(const Ctx& ctx, Session& s) const;

  // EXPORT TAXCORE PUBLIC KEY: the RSA public key (256-byte modulus, 3-byte
  // exponent, which must be odd and above 2).
  base::Result<std::shared_ptr<EVP_PKEY>> TaxCorePublicKey(const Ctx& ctx, Session& s) const;

  // VERIFY PIN with the profile's encoding. A PIN that is not four decimal
  // digits is refused with a plain error before anything changes: the PIN
  // state stays as it was and nothing is sent. Otherwise the state becomes
  // "VERIFYING", then "VERIFIED" on 9000, "BLOCKED" on 6310 or 6983,
  // "REJECTED" on any other word (returned as APDUError "VERIFY PIN"), or
  // "AMBIGUOUS" on a transmission failure (card::AmbiguousError wrapping it).
  // No retry policy: the PIN retry guard is the caller's business.
  base::Result<void> VerifyPIN(const Ctx& ctx, Session& s, std::string_view pin, const CapabilityProfile& profile) const;

  // AMOUNT STATUS: the amount signed since the last audit, and the limit.
  base::Result<AmountStatusResult> AmountStatus(const Ctx& ctx, Session& s) const;

  // GET LAST SIGNED INVOICE in the form that crc chooses. Refused without
  // sending when the profile lacks the command ("Get Last Signed Invoice
  // unsupported by SE %s") or, with crc, the CRC forms ("CRC unsupported by
  // SE %s"). A refusal by the card is APDUError "GET LAST SIGNED INVOICE".
  base::Result<SignInvoiceResult> LastSignedInvoice(const Ctx& ctx, Session& s, bool crc,
                                                    const CapabilityProfile& profile) const;

  // The state-changing audit commands. A refusal by the card is returned as
  // its APDUError; any other failed exchange (transport failure, an answer
  // shorter than a status word) is an AmbiguousCommandError: never send the
  // command again. A crc flag without profile support, and a proof or
  // directive of the wrong length, are refused before sending.
  base::Result<Bytes> StartAudit(const Ctx& ctx, Session& s, bool crc, const CapabilityProfile& profile) const;
  base::Result<void> EndAudit(const Ctx& ctx, Session& s, std::span<const std::uint8_t> proof, bool crc,
                              const CapabilityProfile& profile) const;
  base::Result<void> ForwardSecureElementDirective(const Ctx& ctx, Session& s, std::span<const std::uint8_t> directive,
                                                   bool crc, const CapabilityProfile& profile) const;
};

}  // namespace mizo::secureelement
