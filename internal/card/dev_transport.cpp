#include "internal/card/dev_transport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "internal/card/errors.h"

namespace mizo::card {

namespace {

constexpr std::string_view kReaderName = "MIZO development fake card";
constexpr std::string_view kPIN = "8067";
constexpr std::string_view kUID = "TEST0001";
constexpr std::string_view kTIN = "100000001";
constexpr std::uint64_t kDefaultLimit = std::uint64_t{1} << 40;
constexpr std::size_t kSignResponseLength = 577;

const Bytes& ATRBytes() {
  static const Bytes atr{0x3B, 0xFA, 0x18, 0x00, 'M', 'I', 'Z', 'O'};
  return atr;
}

Bytes WithSW(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

void PutBE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return base::Errorf("{}: {}", what, reason);
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Owner = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ObjOwner = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using ExtOwner = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetOwner = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using StringOwner = std::unique_ptr<ASN1_STRING, Deleter<ASN1_STRING, ASN1_STRING_free>>;
using BNOwner = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void FreeEKU(EXTENDED_KEY_USAGE* eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
using EKUOwner = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeEKU>>;

base::Result<void> AddSubject(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return base::Fail(OpenSSLError("certificate subject"));
  }
  return base::Ok();
}

// The self-signed certificate of the simulated card; the fields from which
// the secure-element service reads the taxpayer's identity.
base::Result<Bytes> MakeCertificate(EVP_PKEY* key) {
  X509Owner cert(X509_new());
  if (!cert) return base::Fail(OpenSSLError("certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail(OpenSSLError("certificate"));
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  MIZO_TRY_VOID(AddSubject(subject, NID_commonName, "TEST MIZO Development"));
  MIZO_TRY_VOID(AddSubject(subject, NID_organizationName, "MIZO Test doo"));
  MIZO_TRY_VOID(AddSubject(subject, NID_organizationalUnitName, "Test Prodavnica"));
  MIZO_TRY_VOID(AddSubject(subject, NID_streetAddress, "Test ulica 1"));
  MIZO_TRY_VOID(AddSubject(subject, NID_localityName, "Beograd"));
  MIZO_TRY_VOID(AddSubject(subject, NID_stateOrProvinceName, "Beograd"));
  MIZO_TRY_VOID(AddSubject(subject, NID_countryName, "RS"));
  MIZO_TRY_VOID(AddSubject(subject, NID_serialNumber, kUID));
  if (X509_set_issuer_name(cert.get(), subject) != 1) return base::Fail(OpenSSLError("certificate issuer"));

  // Extended key usage: the single TaxCore usage, from which the TIN
  // extension's identifier follows.
  EKUOwner eku(sk_ASN1_OBJECT_new_null());
  ObjOwner usage(OBJ_txt2obj("1.3.6.1.4.1.49952.5.2.3.3", 1));
  if (!eku || !usage || sk_ASN1_OBJECT_push(eku.get(), usage.get()) == 0) {
    return base::Fail(OpenSSLError("certificate key usage"));
  }
  usage.release();  // owned by eku now
  if (X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(OpenSSLError("certificate key usage"));
  }

  // The TIN: a non-critical extension whose value is a DER PrintableString.
  StringOwner tin(ASN1_STRING_type_new(V_ASN1_PRINTABLESTRING));
  if (!tin || ASN1_STRING_set(tin.get(), kTIN.data(), static_cast<int>(kTIN.size())) != 1) {
    return base::Fail(OpenSSLError("certificate TIN"));
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ASN1_PRINTABLESTRING(tin.get(), &der);
  if (der_len <= 0) return base::Fail(OpenSSLError("certificate TIN"));
  OctetOwner value(ASN1_OCTET_STRING_new());
  const bool set = value && ASN1_OCTET_STRING_set(value.get(), der, der_len) == 1;
  OPENSSL_free(der);
  ObjOwner tin_oid(OBJ_txt2obj("1.3.6.1.4.1.49952.5.2.6", 1));
  if (!set || !tin_oid) return base::Fail(OpenSSLError("certificate TIN"));
  ExtOwner ext(X509_EXTENSION_create_by_OBJ(nullptr, tin_oid.get(), 0, value.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return base::Fail(OpenSSLError("certificate TIN"));

  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return base::Fail(OpenSSLError("certificate signature"));

  unsigned char* out = nullptr;
  const int out_len = i2d_X509(cert.get(), &out);
  if (out_len <= 0) return base::Fail(OpenSSLError("certificate encoding"));
  Bytes bytes(out, out + out_len);
  OPENSSL_free(out);
  return bytes;
}

// The answer to SIGN INVOICE (without the status word) that makes the
// signature with the given counter. The invoice data is not looked at, so
// the answer depends on the counter alone.
Bytes SignedAnswer(std::uint32_t counter) {
  Bytes r(kSignResponseLength, 0);
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(counter >> (8 * (3 - i)));
    r[57 + static_cast<std::size_t>(i)] = b;  // transaction-type counter
    r[61 + static_cast<std::size_t>(i)] = b;  // total counter
  }
  // Stand-ins for the encrypted internal data and the signature.
  for (std::size_t i = 65; i < kSignResponseLength; ++i) r[i] = static_cast<std::uint8_t>((7 * i + counter) % 256);
  return r;
}

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<std::shared_ptr<DevTransport>> NewDevTransport() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return base::Fail(OpenSSLError("generate key"));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);

  Bytes cert = MIZO_TRY(MakeCertificate(key.get()));

  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return base::Fail(OpenSSLError("key modulus"));
  BNOwner modulus_bn(n);
  Bytes modulus(256);
  if (BN_bn2binpad(modulus_bn.get(), modulus.data(), static_cast<int>(modulus.size())) < 0) {
    return base::Fail(OpenSSLError("key modulus"));
  }
  return std::shared_ptr<DevTransport>(new DevTransport(std::move(key), std::move(cert), std::move(modulus)));
}

DevTransport::DevTransport(std::shared_ptr<EVP_PKEY> key, Bytes certificate, Bytes modulus)
    : key_(std::move(key)), certificate_(std::move(certificate)), modulus_(std::move(modulus)) {}

base::Result<Bytes> DevTransport::ATR(const base::Context&) {
  std::lock_guard lock(mu_);
  if (!connected_) return base::Fail(ErrNoCard);
  return ATRBytes();
}

base::Result<void> DevTransport::Connect(const base::Context&) {
  std::lock_guard lock(mu_);
  connected_ = true;
  return base::Ok();
}

base::Result<void> DevTransport::Disconnect(const base::Context&, bool) {
  std::lock_guard lock(mu_);
  connected_ = false;
  return base::Ok();
}

std::string DevTransport::ReaderName() { return std::string(kReaderName); }

std::string DevTransport::Protocol() { return "T=1"; }

base::Result<Bytes> DevTransport::Transmit(const base::Context&, std::span<const std::uint8_t> apdu) {
  std::lock_guard lock(mu_);
  if (!connected_) return base::Fail(ErrNoCard);
  if (apdu.size() < 2) return base::Fail(base::New("fake: malformed APDU"));
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];
  if (cla == 0x00 && ins == 0xA4) return WithSW({}, 0x9000);
  if (cla == 0x88) {
    switch (ins) {
      case 0x08: {  // GET SE VERSION: 3.2.12
        Bytes v;
        PutBE(v, 3, 4);
        PutBE(v, 2, 4);
        PutBE(v, 12, 4);
        return WithSW(std::move(v), 0x9000);
      }
      case 0x04:  // EXPORT CERTIFICATE
        return WithSW(certificate_, 0x9000);
      case 0x33: {  // GET CERT PARAMS, times taken anew for each command
        Bytes p(kUID.begin(), kUID.end());
        const auto now = std::chrono::system_clock::now();
        PutBE(p, static_cast<std::uint64_t>(UnixMillis(now - std::chrono::hours(1))), 8);
        PutBE(p, static_cast<std::uint64_t>(UnixMillis(now + std::chrono::hours(24 * 365))), 8);
        return WithSW(std::move(p), 0x9000);
      }
      case 0x16:  // GET PIN TRIES LEFT
        return WithSW({tries_}, 0x9000);
      case 0x11:  // VERIFY PIN
        return Verify(apdu);
      case 0x07: {  // EXPORT TAXCORE PUBLIC KEY: the card's own key stands in
        Bytes k = modulus_;
        k.insert(k.end(), {0x01, 0x00, 0x01});
        return WithSW(std::move(k), 0x9000);
      }
      case 0x14: {  // AMOUNT STATUS
        Bytes s;
        PutBE(s, audit_sum_, 7);
        PutBE(s, audit_limit_ == 0 ? kDefaultLimit : audit_limit_, 7);
        return WithSW(std::move(s), 0x9000);
      }
      case 0x21:  // START AUDIT
        return WithSW(Bytes(260, 0), 0x9000);
      case 0x20:  // END AUDIT; the proof is not looked at
        audit_sum_ = 0;
        return WithSW({}, 0x9000);
      case 0x13:  // SIGN INVOICE; the invoice data is not looked at
        return Sign();
      case 0x15:  // GET LAST SIGNED INVOICE
        if (last_signed_.empty()) return WithSW({}, 0x6A88);
        return WithSW(last_signed_, 0x9000);
      default:
        break;
    }
  }
  return base::Fail(base::Errorf("fake: unsupported APDU {:02X}{:02X}", cla, ins));
}

void DevTransport::ContinueAfter(std::uint32_t total_counter) {
  std::lock_guard lock(mu_);
  if (total_counter <= counter_) return;
  counter_ = total_counter;
  last_signed_ = SignedAnswer(counter_);
}

Bytes DevTransport::Verify(std::span<const std::uint8_t> apdu) {
  if (tries_ == 0) return WithSW({}, 0x6310);
  if (apdu.size() == 9 && std::equal(kPIN.begin(), kPIN.end(), apdu.begin() + 5)) {
    verified_ = true;  // a correct PIN does not restore the tries
    return WithSW({}, 0x9000);
  }
  --tries_;
  return WithSW({}, tries_ == 0 ? 0x6310 : 0x6302);
}

Bytes DevTransport::Sign() {
  if (!verified_) return WithSW({}, 0x6301);
  ++counter_;
  last_signed_ = SignedAnswer(counter_);
  return WithSW(last_signed_, 0x9000);
}

}  // namespace mizo::card
