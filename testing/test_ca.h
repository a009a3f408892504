// A certificate authority made at test time, for TLS peers and card
// certificates in tests. Nothing here is ever committed as a file: every key
// is generated when the test runs.
//
// Certificates are shared, immutable OpenSSL objects; keys and certificates
// may be used from several threads once made.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::testing {

using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

// An RSA key of bits bits (slow: RSA-2048 takes a noticeable fraction of a
// second) or a P-256 key.
base::Result<Key> NewRSAKey(int bits);
base::Result<Key> NewECKey();

struct IssueSpec {
  // Subject attributes in order, each as (dotted OID or short name, UTF-8
  // value), e.g. {"CN", "TaxCore test"}, {"2.5.4.5", "TEST0001"}.
  std::vector<std::pair<std::string, std::string>> subject;
  // Extended key usages, dotted or short names ("clientAuth",
  // "1.3.6.1.4.1.49952.5.2.3.3"); no extension when empty.
  std::vector<std::string> ext_key_usage;
  // Further extensions: OID and the DER of the value.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> extensions;
  // IP address subject alternative names ("127.0.0.1").
  std::vector<std::string> ip_addresses;
  long serial = 2;
  long not_before_seconds = -3600;        // from now
  long not_after_seconds = 365L * 86400;  // from now
};

class TestCA {
 public:
  // A self-signed CA with a P-256 key.
  static base::Result<TestCA> New(const std::string& common_name = "Mizo Test CA");

  // A certificate for public_key signed by this CA (SHA-256).
  base::Result<Certificate> Issue(EVP_PKEY* public_key, const IssueSpec& spec) const;

  const Certificate& Cert() const { return cert_; }
  const Key& PrivateKey() const { return key_; }

 private:
  TestCA(Key key, Certificate cert) : key_(std::move(key)), cert_(std::move(cert)) {}
  Key key_;
  Certificate cert_;
};

// A self-signed certificate for key (no CA).
base::Result<Certificate> SelfSigned(const Key& key, const IssueSpec& spec);

// The DER encoding of a certificate.
std::vector<std::uint8_t> DER(const X509& cert);
// Its PEM text ("-----BEGIN CERTIFICATE-----" ...).
std::string PEM(const X509& cert);

// A BER-TLV object with a one- or two-byte tag and a definite length of up
// to 65535 bytes.
std::vector<std::uint8_t> EncodeTLV(std::uint16_t tag, std::span<const std::uint8_t> value);

// DER of one ASN.1 character string of the given universal type
// (V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, ...) holding text.
std::vector<std::uint8_t> DERString(int type, const std::string& text);

}  // namespace mizo::testing
