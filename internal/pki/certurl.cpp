/*
 * Derives a base OID from the certificate's extended key usage, builds two extension OIDs from it
 * and fills the URL and TIN in one pass over the extensions. Missing pieces leave empty strings
 * instead of raising an error.
 */
#include "internal/pki/certurl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string_view>

#include "internal/secureelement/certificate.h"

namespace mizo::pki {

namespace {

// The trailing dot belongs to the prefix: without it the bare arc and a sibling such as
// 1.3.6.1.4.1.499520.1 would match too.
constexpr std::string_view kTaxCoreArc = "1.3.6.1.4.1.49952.";

// The dotted OID without its last two arcs ("" when it has fewer than three).
std::string DropTwoArcs(std::string_view oid) {
  for (int i = 0; i < 2; ++i) {
    const std::size_t dot = oid.rfind('.');
    if (dot == std::string_view::npos) return {};
    oid = oid.substr(0, dot);
  }
  return std::string(oid);
}

}  // namespace

std::string ExtensionString(std::span<const std::uint8_t> value) {
  if (auto text = secureelement::DecodeDERString(value); text && !text->empty()) return std::move(*text);
  return std::string(value.begin(), value.end());
}

std::string SufBaseOID(const X509& cert) {
  // The decoded list belongs to this function and is freed below. OpenSSL returns null when the
  // extension is absent, repeated or undecodable.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(&cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) {
    // A failed decode may leave entries in the thread's OpenSSL error queue, where a later call
    // could mistake them for its own.
    ERR_clear_error();
    return {};
  }
  std::string base;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    const std::string oid = secureelement::OIDText(sk_ASN1_OBJECT_value(eku, i));
    if (oid.starts_with(kTaxCoreArc)) {
      base = DropTwoArcs(oid);
      // Leaves the loop instead of returning, so that the list is still freed.
      break;
    }
  }
  EXTENDED_KEY_USAGE_free(eku);
  return base;
}

TaxCoreEndpoint TaxCoreURLFromCertificate(const X509& cert) {
  TaxCoreEndpoint out;
  const std::string base = SufBaseOID(cert);
  if (base.empty()) return out;
  const std::string url_oid = base + ".5";
  const std::string tin_oid = base + ".6";
  const int n = X509_get_ext_count(&cert);
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(&cert, i);
    const std::string oid = secureelement::OIDText(X509_EXTENSION_get_object(ext));
    std::string* target = oid == url_oid ? &out.URL : oid == tin_oid ? &out.TIN : nullptr;
    if (target == nullptr) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    *target = ExtensionString(
        std::span(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  return out;
}

}  // namespace mizo::pki
