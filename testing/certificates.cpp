/*
 * Builds small self-signed certificates in memory for tests. MakeCertificate makes a new key,
 * fills in the fields, copies the finished subject to the issuer, adds the extensions, signs and
 * returns the DER bytes. The signature covers everything set before it, so signing has to stay
 * last. A failing OpenSSL step ends the work with an error naming that step, and the owning
 * pointers free the key and certificate on each return.
 */
#include "testing/certificates.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace mizo::testing {

namespace {

// Empties the thread's OpenSSL error queue, so a later call that inspects it does not find this
// failure.
base::Error Failure(const char* what) {
  ERR_clear_error();
  return base::Errorf("test certificate: {}", what);
}

}  // namespace

// Puts a zero byte before each character: "AB" becomes 00 41 00 42. The result contains zero
// bytes, so its length must come from size(), not from a terminator.
std::string BMP(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

base::Result<CertBytes> MakeCertificate(const CertificateSpec& spec) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return base::Fail(Failure("key"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_seconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_seconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::Fail(Failure("fields"));
  }
  // Points into the certificate, which keeps ownership; entries added here change the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const SubjectAttribute& a : spec.subject) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(a.oid.c_str(), 1), ASN1_OBJECT_free);
    // Position -1 appends and set 0 starts a new name component, which keeps the given order and
    // lets an attribute repeat.
    if (!obj || X509_NAME_add_entry_by_OBJ(name, obj.get(), a.type,
                                           reinterpret_cast<const unsigned char*>(a.value.data()),
                                           static_cast<int>(a.value.size()), -1, 0) != 1) {
      return base::Fail(Failure("subject"));
    }
  }
  // The issuer is a copy, so this must follow the loop that fills the subject.
  if (X509_set_issuer_name(cert.get(), name) != 1) return base::Fail(Failure("issuer"));

  if (!spec.ext_key_usage.empty()) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    for (const std::string& oid : spec.ext_key_usage) sk_ASN1_OBJECT_push(eku, OBJ_txt2obj(oid.c_str(), 1));
    const int ok = X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
    // The extension holds its own encoding by now, so the list and its objects are freed before
    // the result is checked, on success and failure alike.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (ok != 1) return base::Fail(Failure("key usage"));
  }
  for (const RawExtension& e : spec.extensions) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(e.oid.c_str(), 1), ASN1_OBJECT_free);
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                               ASN1_OCTET_STRING_free);
    // The bytes go in unparsed, so a test can supply content that is not valid for the OID.
    if (!obj || !value || ASN1_OCTET_STRING_set(value.get(), e.der.data(), static_cast<int>(e.der.size())) != 1) {
      return base::Fail(Failure("extension"));
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get());
    const int ok = ext != nullptr ? X509_add_ext(cert.get(), ext, -1) : 0;
    // X509_add_ext stored a copy, so ours is freed either way; a null pointer is accepted.
    X509_EXTENSION_free(ext);
    if (ok != 1) return base::Fail(Failure("extension"));
  }
  // Returns the signature's length on success, hence the test for a positive value rather than 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return base::Fail(Failure("signature"));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return base::Fail(Failure("encoding"));
  CertBytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace mizo::testing
