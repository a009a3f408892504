/*
 * Creates keys and X.509 certificates for tests with OpenSSL. CA roots, issued certificates and
 * self-signed ones all go through Build, which fills the fields, adds the extensions and signs
 * last; the callers differ in the issuer, the signing key and the CA flag. TestCA keeps its key
 * and certificate together so that Issue can sign with them. The encoders at the end turn
 * certificates into DER or PEM and build small TLV values by hand, a form that the spec's raw
 * extensions can carry.
 */
#include "testing/test_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace mizo::testing {

namespace {

// Empties this thread's OpenSSL error queue, so that a failed step leaves no old entries for a
// later call to trip over.
base::Error Failure(const char* what) {
  ERR_clear_error();
  return base::Errorf("test CA: {}", what);
}

// The value is in OpenSSL's configuration syntax. The context names issuer and subject because
// "keyid" and "hash" are worked out from them. X509_add_ext stores a copy, so ext is freed whether
// or not adding succeeds.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Fills and signs cert; issuer_cert null means self-signed.
base::Result<Certificate> Build(EVP_PKEY* subject_key, X509* issuer_cert, EVP_PKEY* signing_key,
                                const IssueSpec& spec, bool ca) {
  // Owned from the start, so each early return below frees the unfinished certificate.
  Certificate cert(X509_new(), X509_free);
  if (!cert) return base::Fail(Failure("allocation"));
  X509* c = cert.get();
  // Both validity bounds are offsets in seconds from now: -3600 for the start gives a certificate
  // that has been valid for an hour.
  if (X509_set_version(c, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(c), spec.serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before_seconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after_seconds) == nullptr ||
      X509_set_pubkey(c, subject_key) != 1) {
    return base::Fail(Failure("fields"));
  }
  // Points into the certificate, so entries added here change it directly and the name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& [oid, value] : spec.subject) {
    const int type = oid == "C" || oid == "2.5.4.5" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // The final -1 and 0 append each entry as a separate component, so the subject keeps the order
    // of spec.subject.
    if (X509_NAME_add_entry_by_txt(name, oid.c_str(), type, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return base::Fail(Failure("subject"));
    }
  }
  // A self-signed certificate is its own issuer, so its subject must be complete before it is
  // copied into the issuer field.
  X509* issuer = issuer_cert != nullptr ? issuer_cert : c;
  if (X509_set_issuer_name(c, X509_get_subject_name(issuer)) != 1) return base::Fail(Failure("issuer"));

  if (ca) {
    if (!AddExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign")) {
      return base::Fail(Failure("CA extensions"));
    }
  }
  // "hash" is computed from the public key, which therefore has to be set already. "keyid" copies
  // the issuer's subject key identifier, which a certificate made here has because of this same
  // step.
  if (!AddExtension(c, issuer, NID_subject_key_identifier, "hash") ||
      (issuer_cert != nullptr && !AddExtension(c, issuer, NID_authority_key_identifier, "keyid"))) {
    return base::Fail(Failure("key identifiers"));
  }
  if (!spec.ext_key_usage.empty()) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    bool ok = eku != nullptr;
    for (const std::string& usage : spec.ext_key_usage) {
      // The 0 accepts names such as serverAuth as well as dotted OIDs; the raw extensions below
      // pass 1 and take dotted form only.
      ASN1_OBJECT* obj = OBJ_txt2obj(usage.c_str(), 0);
      ok = ok && obj != nullptr && sk_ASN1_OBJECT_push(eku, obj) > 0;
    }
    // Stores an encoded copy, so the stack and its objects are still ours to free.
    ok = ok && X509_add1_ext_i2d(c, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!ok) return base::Fail(Failure("extended key usage"));
  }
  if (!spec.ip_addresses.empty()) {
    std::string san;
    for (const std::string& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!AddExtension(c, issuer, NID_subject_alt_name, san.c_str())) return base::Fail(Failure("alternative names"));
  }
  for (const auto& [oid, der] : spec.extensions) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid.c_str(), 1), ASN1_OBJECT_free);
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                               ASN1_OCTET_STRING_free);
    // The bytes become the extension's content unchanged, so the caller must pass a complete DER
    // value. The 0 given when the extension is created marks it non-critical.
    if (!obj || !value || ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size())) != 1) {
      return base::Fail(Failure("extension"));
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get());
    const int ok = ext != nullptr ? X509_add_ext(c, ext, -1) : 0;
    X509_EXTENSION_free(ext);
    if (ok != 1) return base::Fail(Failure("extension"));
  }
  // The signature covers everything set above, so any new field or extension has to be added
  // before this point. The key must belong to the issuer, or verification against it fails.
  if (X509_sign(c, signing_key, EVP_sha256()) <= 0) return base::Fail(Failure("signature"));
  // OpenSSL fills a certificate's extension cache on first use, under a
  // lock that its unlocked readers on other threads skip (a race
  // ThreadSanitizer reports when two TLS handshakes verify against one CA);
  // filling it here, before the certificate is shared, leaves nothing to write.
  (void)X509_check_purpose(c, -1, 0);
  return cert;
}

}  // namespace

base::Result<Key> NewRSAKey(int bits) {
  Key key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!key) return base::Fail(Failure("RSA key"));
  return key;
}

base::Result<Key> NewECKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Fail(Failure("EC key"));
  return key;
}

// The new key is both subject and signer, and the CA flag adds the constraints that let this
// certificate sign others.
base::Result<TestCA> TestCA::New(const std::string& common_name) {
  Key key = MIZO_TRY(NewECKey());
  IssueSpec spec;
  spec.subject = {{"CN", common_name}};
  spec.serial = 1;
  Certificate cert = MIZO_TRY(Build(key.get(), nullptr, key.get(), spec, true));
  return TestCA(std::move(key), std::move(cert));
}

// Only the public half of the caller's key is put in the certificate; the signature comes from the
// CA's own key.
base::Result<Certificate> TestCA::Issue(EVP_PKEY* public_key, const IssueSpec& spec) const {
  return Build(public_key, cert_.get(), key_.get(), spec, false);
}

base::Result<Certificate> SelfSigned(const Key& key, const IssueSpec& spec) {
  return Build(key.get(), nullptr, key.get(), spec, false);
}

std::vector<std::uint8_t> DER(const X509& cert) {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; it is copied and then
  // released with OPENSSL_free. A failed encoding gives an empty vector.
  const int len = i2d_X509(&cert, &der);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string PEM(const X509& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), const_cast<X509*>(&cert)) != 1) return {};
  char* data = nullptr;
  // Yields a pointer into the BIO's own memory, so the text is copied into the string before bio
  // is destroyed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A tag above 0xFF is written as two bytes, so 0x7F49 gives 7F 49. The length takes the shortest
// form, as DER demands: 5 gives 05, 200 gives 81 C8 and 300 gives 82 01 2C. The longest form has
// two length bytes, so values may be at most 65535 bytes long.
std::vector<std::uint8_t> EncodeTLV(std::uint16_t tag, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out;
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  const std::size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// OpenSSL's V_ASN1 string constants equal the universal tag numbers, so type serves directly as
// the tag: V_ASN1_UTF8STRING with "AB" gives 0C 02 41 42.
std::vector<std::uint8_t> DERString(int type, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return EncodeTLV(static_cast<std::uint16_t>(type), std::span(bytes, text.size()));
}

}  // namespace mizo::testing
