// The RSA_METHOD interface is deprecated in OpenSSL 3 but is still the one
// that hands a sign hook the raw digest; this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/pki/tlskey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>

namespace mizo::pki {

namespace {

// A kind's reason code is its index here plus one, as TheBridge uses reason 0 for the library's
// name: TransportError gets 1, AmbiguousSign 12. The reason strings are built from the same table,
// so the two stay in step. A kind that is not listed is reported as kNoKindReason, 13.
constexpr ErrorKind kKinds[] = {
    ErrorKind::TransportError,  ErrorKind::ProtocolError,       ErrorKind::PinRequired,
    ErrorKind::PinRejected,     ErrorKind::PinBlocked,          ErrorKind::AppletUnavailable,
    ErrorKind::UnsupportedAlgorithm, ErrorKind::SessionInvalid, ErrorKind::IdentityMismatch,
    ErrorKind::CertificateNotFound, ErrorKind::KeyNotFound,     ErrorKind::AmbiguousSign,
};
constexpr int kNoKindReason = static_cast<int>(std::size(kKinds)) + 1;

// Process-wide, made once and never freed: keys made here point at the
// method for as long as they live.
struct Bridge {
  RSA_METHOD* method = nullptr;
  // OpenSSL also returns -1 when it can give no index, so NewTLSKey tests for a negative value.
  int ex_index = -1;
  int error_lib = 0;
};

int Reason(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
      if (kKinds[i] == e->Kind) return static_cast<int>(i) + 1;
    }
  }
  return kNoKindReason;
}

// Declared early because the functions below use it, while its definition needs them as hooks.
const Bridge& TheBridge();

// Leaves the error in OpenSSL's per-thread queue, from which CardSignError rebuilds it. The "%s"
// keeps a percent sign in the message from being read as a format.
void RaiseSignError(const base::Error& err) {
  ERR_raise_data(TheBridge().error_lib, Reason(err), "%s", err.Message().c_str());
}

std::shared_ptr<CardSigner>* SignerOf(const RSA* rsa) {
  return static_cast<std::shared_ptr<CardSigner>*>(RSA_get_ex_data(rsa, TheBridge().ex_index));
}

// The sign hook, which returns 1 on success and 0 on failure. The hash NID is passed on as it is,
// so Sign refuses any hash but SHA-256.
int CardSign(int type, const unsigned char* m, unsigned int m_length, unsigned char* sigret, unsigned int* siglen,
             const RSA* rsa) {
  std::shared_ptr<CardSigner>* signer = SignerOf(rsa);
  if (signer == nullptr || !*signer) {
    RaiseSignError(MakeError(ErrorKind::KeyNotFound, "TLS key has no card signer"));
    return 0;
  }
  auto signature = (*signer)->Sign(std::span(m, m_length), SignerOpts{.Hash = type, .PSS = false});
  if (!signature) {
    RaiseSignError(signature.error());
    return 0;
  }
  // The caller's buffer holds RSA_size(rsa) bytes, 256 for a 2048-bit key, and the copy below must
  // not run past it.
  if (signature->size() > static_cast<std::size_t>(RSA_size(rsa))) {
    RaiseSignError(MakeError(ErrorKind::ProtocolError, "card signature longer than the key"));
    return 0;
  }
  std::memcpy(sigret, signature->data(), signature->size());
  *siglen = static_cast<unsigned int>(signature->size());
  return 1;
}

// Raw private-key operations (RSA-PSS padding, decryption) would need the
// key itself; the card offers none of them.
int Refuse(int, const unsigned char*, unsigned char*, RSA*, int) {
  RaiseSignError(MakeError(ErrorKind::UnsupportedAlgorithm, "only RSA PKCS#1 v1.5 SHA-256 is qualified"));
  return -1;
}

// Runs when the RSA key is freed. The ex-data index has no free callback, so the holder must be
// deleted here. The default method's own finish is called as well, since this hook took its place
// and it releases what that method cached.
int Finish(RSA* rsa) {
  delete SignerOf(rsa);
  RSA_set_ex_data(rsa, TheBridge().ex_index, nullptr);
  if (auto finish = RSA_meth_get_finish(RSA_PKCS1_OpenSSL())) return finish(rsa);
  return 1;
}

// The static is initialised once, even when several threads arrive together. The initialiser must
// not call anything that comes back here, such as RaiseSignError.
const Bridge& TheBridge() {
  static const Bridge bridge = [] {
    Bridge b;
    b.ex_index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    // A copy of the default method keeps the public-key operations working; only the private-key
    // hooks and finish are replaced.
    b.method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (b.method != nullptr) {
      RSA_meth_set1_name(b.method, "mizo card signer");
      RSA_meth_set_sign(b.method, CardSign);
      RSA_meth_set_priv_enc(b.method, Refuse);
      RSA_meth_set_priv_dec(b.method, Refuse);
      RSA_meth_set_finish(b.method, Finish);
    }
    b.error_lib = ERR_get_next_error_library();
    // Reason strings are the kinds, so that a one-line OpenSSL error text
    // carries the kind.
    static ERR_STRING_DATA strings[std::size(kKinds) + 3] = {};
    // Slot 0 names the library, 1 to 12 hold the kinds, 13 the fallback, and 14 stays zero to end
    // the list. OpenSSL keeps pointers to these entries, so the table is static.
    strings[0] = {ERR_PACK(b.error_lib, 0, 0), "mizo card signer"};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
      strings[i + 1] = {ERR_PACK(b.error_lib, 0, static_cast<int>(i) + 1), String(kKinds[i]).data()};
    }
    strings[std::size(kKinds) + 1] = {ERR_PACK(b.error_lib, 0, kNoKindReason), "card signature failed"};
    ERR_load_strings(b.error_lib, strings);
    return b;
  }();
  return bridge;
}

base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Drops what is left in the queue, so that a later failure is not explained by old entries.
  ERR_clear_error();
  return base::Errorf("{}: {}", what, code != 0 ? buf : "failed");
}

}  // namespace

base::Error CardSignError() {
  const char* data = nullptr;
  int flags = 0;
  // Peeks at the oldest entry, where the card's error lies beneath those the TLS layer adds after
  // it, and leaves the queue as it is. An entry from before the handshake would hide it.
  const unsigned long code = ERR_peek_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (code == 0) return {};
  const char* lib = ERR_lib_error_string(code);
  if (lib == nullptr || std::string_view(lib) != "mizo card signer") return {};
  const char* reason = ERR_reason_error_string(code);
  const std::string text = (data != nullptr && (flags & ERR_TXT_STRING) != 0) ? data : (reason ? reason : "");
  // Relies on AmbiguousSign being the last kind.
  for (int k = 0; k <= static_cast<int>(ErrorKind::AmbiguousSign); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    const std::string_view name = String(kind);
    if (reason == nullptr || name != reason) continue;
    if (text == name) return MakeError(kind);
    // MakeError puts the kind's name in front again, so it is cut off here:
    // "PKI_UNSUPPORTED_ALGORITHM: digest size 20, want 32" leaves "digest size 20, want 32".
    if (text.starts_with(std::string(name) + ": ")) return MakeError(kind, text.substr(name.size() + 2));
    return MakeError(kind, text);
  }
  return base::New(text);
}

// Builds an RSA key with only the public numbers n and e. Private operations go through the
// bridge's method to the signer, which the key keeps alive until it is freed.
base::Result<std::shared_ptr<EVP_PKEY>> NewTLSKey(std::shared_ptr<CardSigner> signer) {
  if (!signer) return base::Fail(base::New("TLS key requires a card signer"));
  const Bridge& bridge = TheBridge();
  if (bridge.method == nullptr || bridge.ex_index < 0) return base::Fail(OpenSSLError("card signer RSA method"));

  std::shared_ptr<EVP_PKEY> pub = signer->Public();
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_RSA) {
    return base::Fail(MakeError(ErrorKind::UnsupportedAlgorithm, "certificate public key is not RSA"));
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    return base::Fail(OpenSSLError("certificate RSA key"));
  }

  RSA* rsa = RSA_new();
  // RSA_set0_key takes n and e over only when it succeeds, so on failure they are freed
  // separately.
  if (rsa == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    RSA_free(rsa);
    BN_free(n);
    BN_free(e);
    return base::Fail(OpenSSLError("card signer RSA key"));
  }
  // From here the key owns n and e, and once the method is set, its Finish
  // releases the signer.
  if (RSA_set_method(rsa, bridge.method) != 1) {
    RSA_free(rsa);
    return base::Fail(OpenSSLError("card signer RSA key"));
  }
  auto* holder = new std::shared_ptr<CardSigner>(std::move(signer));
  if (RSA_set_ex_data(rsa, bridge.ex_index, holder) != 1) {
    // The key does not hold the pointer yet, so Finish will find null and delete nothing.
    delete holder;
    RSA_free(rsa);
    return base::Fail(OpenSSLError("card signer RSA key"));
  }
  EVP_PKEY* key = EVP_PKEY_new();
  // The key takes rsa over only on success. Otherwise RSA_free releases it and, through Finish,
  // the signer.
  if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) {
    EVP_PKEY_free(key);
    RSA_free(rsa);
    return base::Fail(OpenSSLError("card signer key"));
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

base::Result<void> UseCardSigner(SSL_CTX* ctx, std::shared_ptr<CardSigner> signer) {
  if (ctx == nullptr || !signer) return base::Fail(base::New("TLS client certificate requires a context and a card signer"));
  // Taken before signer is moved into the key.
  const X509Certificate cert = signer->Certificate();
  std::shared_ptr<EVP_PKEY> key = MIZO_TRY(NewTLSKey(std::move(signer)));
  // The certificate goes first, so that OpenSSL checks the key against it when the key is set.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return base::Fail(OpenSSLError("TLS client certificate"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return base::Fail(OpenSSLError("TLS client key"));
  // Without this limit OpenSSL could choose RSA-PSS or another hash, which the hooks refuse. TLS
  // 1.3 does not allow PKCS#1 v1.5 in handshake signatures, so the client certificate serves TLS
  // 1.2 handshakes.
  if (SSL_CTX_set1_client_sigalgs_list(ctx, "RSA+SHA256") != 1) {
    return base::Fail(OpenSSLError("TLS client signature algorithms"));
  }
  return base::Ok();
}

}  // namespace mizo::pki
