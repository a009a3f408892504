#include "internal/pki/certurl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string_view>

#include "internal/base/format.h"

namespace mizo::pki {

namespace {

constexpr std::string_view kTaxCoreArc = "1.3.6.1.4.1.49952.";

std::string OIDText(const ASN1_OBJECT* obj) {
  const int n = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, obj, 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The dotted OID without its last two arcs ("" when it has fewer than three).
std::string DropTwoArcs(std::string_view oid) {
  for (int i = 0; i < 2; ++i) {
    const std::size_t dot = oid.rfind('.');
    if (dot == std::string_view::npos) return {};
    oid = oid.substr(0, dot);
  }
  return std::string(oid);
}

// One DER object with a single-byte tag at the start of der, with DER's
// length rules (definite, minimal); none when broken or truncated.
struct Element {
  std::uint8_t tag;
  std::span<const std::uint8_t> content;
};
std::optional<Element> ReadElement(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || (der[0] & 0x1F) == 0x1F) return std::nullopt;
  std::size_t len = der[1];
  std::size_t off = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 3 || der.size() < off + n || der[off] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[off + i];
    if (len < 0x80) return std::nullopt;
    off += n;
  }
  if (len > der.size() - off) return std::nullopt;
  return Element{der[0], der.subspan(off, len)};
}

bool PrintableStringByte(std::uint8_t b) {
  // PrintableString's alphabet, with '*' and '&', which certificates in the
  // wild carry.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || (b >= '\'' && b <= ')') ||
         (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' || b == '?' || b == '*' || b == '&';
}

// UTF-16 big-endian with an optional 00 00 terminator; lone surrogates
// become U+FFFD.
std::optional<std::string> DecodeBMP(std::span<const std::uint8_t> b) {
  if (b.size() % 2 != 0) return std::nullopt;
  if (b.size() >= 2 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0) b = b.first(b.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const auto u = static_cast<char32_t>(b[i] << 8 | b[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      const auto lo = static_cast<char32_t>(b[i + 2] << 8 | b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::AppendRune(out, (u >= 0xD800 && u < 0xE000) ? base::kRuneError : u);
  }
  return out;
}

// The text of a universal, primitive character string; none for other tags
// and for content outside the type's alphabet.
std::optional<std::string> StringContent(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::string raw(content.begin(), content.end());
  switch (tag) {
    case V_ASN1_PRINTABLESTRING:
      for (std::uint8_t b : content) {
        if (!PrintableStringByte(b)) return std::nullopt;
      }
      return raw;
    case V_ASN1_IA5STRING:
      for (std::uint8_t b : content) {
        if (b >= 0x80) return std::nullopt;
      }
      return raw;
    case V_ASN1_NUMERICSTRING:
      for (std::uint8_t b : content) {
        if ((b < '0' || b > '9') && b != ' ') return std::nullopt;
      }
      return raw;
    case V_ASN1_UTF8STRING:
      if (!base::ValidUTF8(raw)) return std::nullopt;
      return raw;
    case V_ASN1_T61STRING:
    case V_ASN1_GENERALSTRING:
      return raw;
    case V_ASN1_BMPSTRING:
      return DecodeBMP(content);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string ExtensionString(std::span<const std::uint8_t> value) {
  if (auto e = ReadElement(value)) {
    if (auto text = StringContent(e->tag, e->content); text && !text->empty()) return std::move(*text);
  }
  return std::string(value.begin(), value.end());
}

std::string SufBaseOID(const X509& cert) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(&cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string base;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    const std::string oid = OIDText(sk_ASN1_OBJECT_value(eku, i));
    if (oid.starts_with(kTaxCoreArc)) {
      base = DropTwoArcs(oid);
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
    const std::string oid = OIDText(X509_EXTENSION_get_object(ext));
    std::string* target = oid == url_oid ? &out.URL : oid == tin_oid ? &out.TIN : nullptr;
    if (target == nullptr) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    *target = ExtensionString(
        std::span(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  return out;
}

}  // namespace mizo::pki
