// `pki inspect`: what the PKI applet of the card in the first reader holds
// (the card's baseline, the certificate with the TaxCore URL and taxpayer
// number it carries and the environment they suggest, the PIN status),
// without a PIN, a signature or any network access. The certificate and
// PIN-status printouts and the environment guess are shared with `pki
// qualify`.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/pki/service.h"

namespace mizo::cmd {

inline constexpr std::string_view EnvironmentSandbox = "SANDBOX/TEST";
inline constexpr std::string_view EnvironmentProduction = "PRODUCTION (STOP before network)";
inline constexpr std::string_view EnvironmentUnknown = "UNKNOWN";

// The command; every failure ends it through fatal.
void PKIInspect();

// The common name of a distinguished name; with several, the last, as Go's
// pkix.Name keeps it; "" when none.
std::string CommonName(const X509_NAME* name);

// A guess from the issuer's common name and the TaxCore URL, lower-cased:
// "sandbox", "demo" or "test" in either means SANDBOX/TEST; else a URL
// means production; else UNKNOWN. Looser than the card runtime's
// environment name, which looks at the URL only and does not count "test".
std::string InferEnvironment(const X509& cert, std::string_view url);

// The certificate section: an empty line, its banner, subject and issuer
// (RFC 2253), validity (RFC 3339), the RSA key size (RSA keys only), the
// certificate's UID, "UID match      : OK" only when both UIDs are known
// and equal, the TaxCore URL, TIN and the environment guess.
std::string CertificateSection(const pki::CertificateInfo& info, std::string_view card_uid);
void PrintCertificate(const pki::CertificateInfo& info, std::string_view card_uid);

// One line: "PIN status     : <PIN_REQUIRED|ALREADY_VERIFIED|BLOCKED>
// (authenticated=.. blocked=.. triesLeft=N)" or "... query error — <error>".
std::string PINStatusLine(const base::Result<pki::PKIPINStatus>& status);
// Asks the applet without sending a PIN, prints the line and returns what
// was read (zero values after an error).
pki::PKIPINStatus PrintPINStatus(pki::Service& pki, const base::Context& ctx);

}  // namespace mizo::cmd
