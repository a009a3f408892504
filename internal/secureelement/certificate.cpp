/*
 * Parses a DER certificate into an owned OpenSSL object and reads a taxpayer's details from it.
 * Subject attributes go through EntryText and extension values through DecodeStringExtension; both
 * reach StringValue, which applies the alphabet of each string type. Finding the TIN takes two
 * steps: TINOID derives an extension identifier from the extended key usage, then ExtractTIN looks
 * for that extension. A bad UID fails the whole extraction, while the other fields fall back to
 * empty text. Pointers fetched from a certificate are borrowed, except the decoded key usage,
 * which TINOID frees.
 */
#include "internal/secureelement/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace mizo::secureelement {

namespace {

// Private arc of the tax administration.
constexpr std::string_view kTaxCoreArc = "1.3.6.1.4.1.49952";
constexpr std::string_view kSerialNumberOID = "2.5.4.5";

// The reason of the last OpenSSL failure, as text, clearing the queue.
std::string OpenSSLReason(std::string_view fallback) {
  // ERR_get_error takes the earliest queued entry; the clear below drops the rest, so that a later
  // failure does not report a stale reason.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Splits at the dots. The views point into the caller's text, which must outlive them. Empty text
// gives one empty arc, not none.
std::vector<std::string_view> Arcs(std::string_view oid) {
  std::vector<std::string_view> arcs;
  while (true) {
    std::size_t dot = oid.find('.');
    arcs.push_back(oid.substr(0, dot));
    if (dot == std::string_view::npos) break;
    oid.remove_prefix(dot + 1);
  }
  return arcs;
}

bool IsPrintableStringByte(std::uint8_t b) {
  // PrintableString's alphabet, plus '*' and '&', which certificates in the
  // wild carry and common X.509 readers accept.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || (b >= '\'' && b <= ')') ||
         (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' || b == '?' || b == '*' || b == '&';
}

// UTF-16 big-endian, with an optional 00 00 terminator; lone surrogates
// become U+FFFD.
std::optional<std::string> DecodeBMP(std::span<const std::uint8_t> b) {
  if (b.size() % 2 != 0) return std::nullopt;
  if (b.size() >= 2 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0) b = b.first(b.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = static_cast<char32_t>((b[i] << 8) | b[i + 1]);
    // A high surrogate needs two more bytes for its partner; without the bound check, one at the
    // very end would read past the span.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      char32_t lo = static_cast<char32_t>((b[i + 2] << 8) | b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step here and the
        // loop's own step together pass all four bytes.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::AppendRune(out, (u >= 0xD800 && u < 0xE000) ? base::kRuneError : u);
  }
  return out;
}

// The text of a character string of universal type `type` with the given
// content; none for other types or content that breaks the type's alphabet.
std::optional<std::string> StringValue(int type, std::span<const std::uint8_t> content) {
  std::string raw(content.begin(), content.end());
  switch (type) {
    case V_ASN1_PRINTABLESTRING:
      for (std::uint8_t b : content) {
        if (!IsPrintableStringByte(b)) return std::nullopt;
      }
      return raw;
    case V_ASN1_IA5STRING:
      for (std::uint8_t b : content) {
        if (b >= 0x80) return std::nullopt;
      }
      return raw;
    case V_ASN1_NUMERICSTRING:
      for (std::uint8_t b : content) {
        if (!(b >= '0' && b <= '9') && b != ' ') return std::nullopt;
      }
      return raw;
    case V_ASN1_UTF8STRING:
      if (!base::ValidUTF8(raw)) return std::nullopt;
      return raw;
    // These two types have no alphabet check and no conversion: bytes of 0x80 and above come out
    // as they went in.
    case V_ASN1_T61STRING:
    case V_ASN1_GENERALSTRING:
      return raw;
    case V_ASN1_BMPSTRING:
      return DecodeBMP(content);
    default:
      return std::nullopt;
  }
}

// None means either no data or a value StringValue refuses. Both callers then go on to the next
// entry with the same attribute.
std::optional<std::string> EntryText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (data == nullptr) return std::nullopt;
  std::span<const std::uint8_t> content(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
  return StringValue(ASN1_STRING_type(data), content);
}

// The first text value of the subject attribute with the given NID, trimmed;
// empty when there is none.
std::string First(const X509& cert, int nid) {
  const X509_NAME* subject = X509_get_subject_name(&cert);
  const int n = X509_NAME_entry_count(subject);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
    // An undecodable value is passed over, but a blank one ends the search and gives "".
    if (auto text = EntryText(e)) return std::string(base::TrimSpace(*text));
  }
  return {};
}

base::Result<std::string> ExtractUID(const X509& cert) {
  std::string uid;
  const X509_NAME* subject = X509_get_subject_name(&cert);
  const int n = X509_NAME_entry_count(subject);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    // Compares the dotted text, so the match does not depend on OpenSSL's NID table.
    if (OIDText(X509_NAME_ENTRY_get_object(e)) != kSerialNumberOID) continue;
    if (auto text = EntryText(e)) {
      uid = *text;
      break;
    }
  }
  // A missing attribute leaves uid empty here, so it is reported by the length check like a UID of
  // the wrong size.
  uid = std::string(base::TrimSpace(uid));
  // The size is in bytes, after trimming. Four letters, one two-byte UTF-8 letter and two digits
  // make 8 and pass here; the range check below then refuses them.
  if (uid.size() != 8) return base::Fail(base::New("certificate SERIALNUMBER must be canonical 8-character ASCII UID"));
  for (char c : uid) {
    auto b = static_cast<std::uint8_t>(c);
    if (b < 0x21 || b > 0x7E) return base::Fail(base::New("certificate UID is not printable ASCII"));
  }
  if (uid.find('/') != std::string::npos) return base::Fail(base::New("certificate UID must not contain \"/\""));
  return uid;
}

// The TIN extension's identifier: from the first extended-key-usage
// identifier under the private arc with at least 9 arcs, the private arc
// followed by its fourth-last arc, its third-last arc and 6 (usage
// 1.3.6.1.4.1.49952.5.2.3.3 leads to 1.3.6.1.4.1.49952.5.2.6).
std::optional<std::string> TINOID(const X509& cert) {
  int crit = 0;
  // The call decodes into a new stack that this function owns. It returns null when the extension
  // is absent, repeated or undecodable, and the last may leave entries in the error queue.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(&cert, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> found;
  // A match ends the loop through found rather than a return, so the stack is freed on one path
  // below.
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i) {
    const std::string oid = OIDText(sk_ASN1_OBJECT_value(eku, i));
    const auto arcs = Arcs(oid);
    if (arcs.size() < 9) continue;
    // The dot test keeps a longer number, such as 1.3.6.1.4.1.499521, from passing as the private
    // arc.
    if (!(oid.starts_with(kTaxCoreArc) && (oid.size() == kTaxCoreArc.size() || oid[kTaxCoreArc.size()] == '.'))) {
      continue;
    }
    // A usage ending in 49952.5.2.3.3 has 11 arcs, so indexes 7 and 8 pick 5 and 2. The formatted
    // text owns its characters, while the arcs refer to oid, which ends with this iteration.
    found = fmt::format("{}.{}.{}.6", kTaxCoreArc, arcs[arcs.size() - 4], arcs[arcs.size() - 3]);
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

std::string ExtractTIN(const X509& cert) {
  auto oid = TINOID(cert);
  if (!oid) return {};
  const int n = X509_get_ext_count(&cert);
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(&cert, i);
    if (OIDText(X509_EXTENSION_get_object(ext)) != *oid) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    // The first extension with the identifier decides, even when its text turns out empty.
    return DecodeStringExtension(
        std::span(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  return {};
}

// One DER TLV with a one-byte tag at the start of der: the tag and the
// content, or none when the encoding is broken or not minimal.
struct TLV {
  std::uint8_t tag;
  std::span<const std::uint8_t> content;
};
std::optional<TLV> ReadTLV(std::span<const std::uint8_t> der) {
  // Low tag bits that are all ones announce a tag of several bytes, which is not supported.
  if (der.size() < 2 || (der[0] & 0x1F) == 0x1F) return std::nullopt;
  std::size_t len = der[1];
  std::size_t off = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    // In the long form the low seven bits count the length bytes. Zero is the indefinite form,
    // which DER forbids; more than a size_t holds would overflow len; a leading zero byte is not
    // minimal.
    if (n == 0 || n > sizeof(std::size_t) || der.size() < 2 + n || der[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
    // Lengths below 128 must use the one-byte form. By contrast 82 01 00 is accepted as 256, with
    // the content at offset 4.
    if (len < 0x80) return std::nullopt;
    off += n;
  }
  // Subtracting from the size avoids the wraparound that off + len could have with a huge length;
  // off is already known to fit.
  if (len > der.size() - off) return std::nullopt;
  return TLV{der[0], der.subspan(off, len)};
}

base::Result<base::Time> ValidityTime(const ASN1_TIME* t, std::string_view which) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm fills in the current time for a null pointer and
  // reports success.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("x509: invalid {} time", which));
  }
  return base::Unix(timegm(&tm), 0).UTC();
}

}  // namespace

std::string OIDText(const ASN1_OBJECT* obj) {
  char buf[256];
  // The last argument asks for digits rather than a name. The result is the full length without
  // the terminator, even when buf was too small, which is how the second, larger call knows its
  // size.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
    big.resize(static_cast<std::size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> DecodeDERString(std::span<const std::uint8_t> der) {
  auto tlv = ReadTLV(der);
  // Universal, primitive: the tag number is the type.
  if (!tlv || (tlv->tag & 0xE0) != 0) return std::nullopt;
  // With the upper three bits clear, the tag byte equals the OpenSSL type constant: 0x13 is 19,
  // V_ASN1_PRINTABLESTRING.
  return StringValue(tlv->tag, tlv->content);
}

std::string DecodeStringExtension(std::span<const std::uint8_t> der) {
  if (auto text = DecodeDERString(der)) return std::string(base::TrimSpace(*text));
  std::string kept;
  // The scan covers the tag and length bytes too. In 04 03 34 35 36 the first two are below 0x20
  // and drop out, leaving "456".
  for (std::uint8_t b : der) {
    if (b >= 0x20 && b <= 0x7E) kept.push_back(static_cast<char>(b));
  }
  return std::string(base::TrimSpace(kept));
}

base::Result<X509Certificate> ParseCertificateDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Fail(base::Errorf("x509: {}", OpenSSLReason("malformed certificate")));
  // Ownership is taken before the trailing-data check, so that refusal also frees the certificate.
  X509Certificate owned(cert, X509_free);
  // d2i_X509 moved p just past what it consumed.
  if (p != der.data() + der.size()) return base::Fail(base::New("x509: trailing data"));
  return owned;
}

base::Result<base::Time> NotBefore(const X509& cert) { return ValidityTime(X509_get0_notBefore(&cert), "notBefore"); }
base::Result<base::Time> NotAfter(const X509& cert) { return ValidityTime(X509_get0_notAfter(&cert), "notAfter"); }

base::Result<Taxpayer> ExtractTaxpayer(const X509& cert) {
  Taxpayer t;
  // The UID comes first: when it is refused, no partly filled Taxpayer leaves this function.
  t.UID = MIZO_TRY(ExtractUID(cert));
  t.TIN = ExtractTIN(cert);
  t.BusinessName = First(cert, NID_organizationName);
  t.LocationName = First(cert, NID_organizationalUnitName);
  t.Address = First(cert, NID_streetAddress);
  t.City = First(cert, NID_localityName);
  t.District = First(cert, NID_stateOrProvinceName);
  t.Country = First(cert, NID_countryName);
  return t;
}

base::Result<std::string> ExtractIdentity(const X509& cert) { return ExtractUID(cert); }

std::string DistinguishedName(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace mizo::secureelement
