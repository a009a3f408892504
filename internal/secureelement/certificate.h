// The taxpayer's identity as the secure element's X.509 certificate states
// it.
//
// The card UID is the subject's serialNumber attribute (2.5.4.5): eight
// printable ASCII characters without "/", since it names the card's files
// and folders in the data directory. The taxpayer identification number
// (TIN) sits in a private extension whose identifier follows from the
// certificate's extended key usage under 1.3.6.1.4.1.49952; a certificate
// without it has an empty TIN.
//
// Certificates are shared, immutable OpenSSL objects; every function here
// only reads them and is safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace mizo::secureelement {

// A parsed certificate; never modified once parsed.
using X509Certificate = std::shared_ptr<X509>;

struct SEIdentity {
  std::string UID;  // 8 characters
  std::string TIN;  // may be empty
  base::Time NotBefore;
  base::Time NotAfter;
  X509Certificate Certificate;
};

struct Taxpayer {
  std::string UID;
  std::string TIN;
  std::string BusinessName;  // organizationName
  std::string LocationName;  // organizationalUnitName
  std::string Address;       // streetAddress
  std::string City;          // localityName
  std::string District;      // stateOrProvinceName
  std::string Country;       // countryName

  friend bool operator==(const Taxpayer&, const Taxpayer&) = default;
};

// Parses one DER certificate; trailing bytes are refused.
base::Result<X509Certificate> ParseCertificateDER(std::span<const std::uint8_t> der);

// The certificate's validity period, in UTC.
base::Result<base::Time> NotBefore(const X509& cert);
base::Result<base::Time> NotAfter(const X509& cert);

// The UID, TIN and the subject's first organizationName,
// organizationalUnitName, streetAddress, localityName, stateOrProvinceName
// and countryName, each trimmed. Only the UID can fail (plain errors):
//   "certificate SERIALNUMBER must be canonical 8-character ASCII UID"
//   "certificate UID is not printable ASCII"
//   "certificate UID must not contain \"/\""
base::Result<Taxpayer> ExtractTaxpayer(const X509& cert);
// The UID alone, with the same checks.
base::Result<std::string> ExtractIdentity(const X509& cert);

// The text of a DER-encoded ASN.1 character string (PrintableString,
// UTF8String, IA5String, NumericString, T61String, GeneralString or
// BMPString), trimmed; when the bytes are not one such string, their bytes
// 0x20..0x7E in order, trimmed (so an OCTET STRING of digits gives the
// digits).
std::string DecodeStringExtension(std::span<const std::uint8_t> der);

// A distinguished name in the one-line RFC 2253 form, most specific
// attribute first; UTF-8 is kept as it is rather than escaped byte by byte,
// since Serbian names are Cyrillic. "" when it cannot be printed.
std::string DistinguishedName(const X509_NAME* name);

// The text of one DER-encoded ASN.1 character string of the types above,
// untrimmed; none for another tag, a broken encoding or content outside the
// type's alphabet.
std::optional<std::string> DecodeDERString(std::span<const std::uint8_t> der);

// The dotted text of an object identifier ("" when it has none).
std::string OIDText(const ASN1_OBJECT* obj);

}  // namespace mizo::secureelement
