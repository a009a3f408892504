// Test certificates with chosen subject attributes and extensions, for
// fixtures of certificate readers (secure-element identity, PKI).
//
// The key is a fresh P-256 key (quick to make); readers of identity fields do
// not care about the key type. Subject attributes keep the given order and
// ASN.1 string type; their value bytes are stored as given (so a BMPString
// value is UTF-16 big-endian bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::testing {

using CertBytes = std::vector<std::uint8_t>;

struct SubjectAttribute {
  std::string oid;    // dotted, e.g. "2.5.4.5"
  int type;           // V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
  std::string value;  // the content bytes
};

struct RawExtension {
  std::string oid;
  CertBytes der;  // the extension value (the DER inside the OCTET STRING)
  bool critical = false;
};

struct CertificateSpec {
  std::vector<SubjectAttribute> subject;
  std::vector<std::string> ext_key_usage;  // OIDs; no extension when empty
  std::vector<RawExtension> extensions;
  long not_before_seconds = -3600;        // from now
  long not_after_seconds = 365L * 86400;  // from now
};

// A self-signed DER certificate (SHA-256, serial number 1).
base::Result<CertBytes> MakeCertificate(const CertificateSpec& spec);

// UTF-16 big-endian bytes of an ASCII text, for BMPString values.
std::string BMP(std::string_view ascii);

}  // namespace mizo::testing
