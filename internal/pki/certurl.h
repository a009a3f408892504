// The TaxCore API URL and the taxpayer's TIN, read from the card's PKI
// certificate.
//
// Both sit in private extensions under the tax administration's arc: the
// certificate's first extended key usage that begins with
// 1.3.6.1.4.1.49952. names a base (the usage without its last two arcs, so
// 1.3.6.1.4.1.49952.5.2.3.3 gives 1.3.6.1.4.1.49952.5.2); extension <base>.5
// holds the URL and <base>.6 the TIN. A certificate without them yields
// empty texts; nothing here fails.
//
// Certificates are shared, immutable OpenSSL objects; every function only
// reads them and is safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string>

namespace mizo::pki {

struct TaxCoreEndpoint {
  std::string URL;  // the TaxCore API URL; empty when the certificate has none
  std::string TIN;  // the taxpayer's number; empty when the certificate has none
};

// The URL and TIN of the certificate; when an extension occurs twice the
// later one counts.
TaxCoreEndpoint TaxCoreURLFromCertificate(const X509& cert);

// The base OID in dotted form, or "" when no extended key usage lies under
// the tax administration's arc.
std::string SufBaseOID(const X509& cert);

// An extension value as text: the content of one DER ASN.1 character string
// (UTF8String, PrintableString, IA5String, NumericString, T61String,
// GeneralString or BMPString; bytes after it are ignored) when it decodes to
// a non-empty text, otherwise the value's raw bytes.
std::string ExtensionString(std::span<const std::uint8_t> value);

}  // namespace mizo::pki
