/*
 * Seals two JSON texts into an encrypted package, and converts packages to and from their JSON
 * form. Both Build overloads go through Seal and differ in the function that embeds their texts.
 * Seal joins the texts into one JSON object, draws a key and an IV, pads and encrypts the object,
 * then encrypts the two secrets with RSA and base64-encodes the results. Encoding and decoding
 * share one field list, so a change to it reaches both directions. A failed step ends the work,
 * and its error goes back to the caller as a base::Result.
 */
#include "internal/audit/package.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"

namespace mizo::audit {
namespace {

namespace json = base::json;

// These sizes are tied to the cipher: AES-256 reads 32 key bytes and CBC a 16-byte IV through bare
// pointers, whatever the length of the spans given to EncryptCBC.
constexpr size_t KeySize = 32;
constexpr size_t IVSize = 16;
constexpr size_t BlockSize = 16;

// "audit: <what>: <OpenSSL reason>", emptying OpenSSL's error queue.
base::Error OpenSSLError(std::string_view what) {
  std::string reason;
  // ERR_get_error removes the oldest entry at each call. The first one becomes the reason; the
  // loop still runs to the end so that leftovers don't show up in a later, unrelated error on this
  // thread.
  while (unsigned long code = ERR_get_error()) {
    if (reason.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  if (reason.empty()) reason = "unknown OpenSSL error";
  return base::Errorf("audit: {}: {}", what, reason);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// AES-256-CBC of an already padded text.
base::Result<std::string> EncryptCBC(std::string_view padded, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Padding is switched off because the text arrives padded; left on, OpenSSL would append a
  // second block of 16 bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::Fail(OpenSSLError("AES-256-CBC setup"));
  }
  // OpenSSL takes and returns lengths as int. Keeping one block below INT_MAX means that neither
  // the cast nor n + tail can overflow.
  if (padded.size() > static_cast<size_t>(INT_MAX - BlockSize)) {
    return base::Fail(base::New("audit: plaintext too large"));
  }
  std::string out(padded.size() + BlockSize, '\0');
  int n = 0;
  int tail = 0;
  // With padding off, the final call adds no bytes and fails if the input was not a multiple of
  // 16, so a text that skipped PadPKCS7 ends as an error.
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return base::Fail(OpenSSLError("AES-256-CBC encryption"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// RSA PKCS#1 v1.5 encryption of a short secret.
base::Result<std::string> EncryptRSA(EVP_PKEY* key, std::span<const uint8_t> secret) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key has room for 256 - 11 = 245
  // bytes, well above the 32 and 16 sent here.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return base::Fail(OpenSSLError("RSA encryption setup"));
  }
  size_t len = 0;
  // A null output buffer asks for the largest possible size, 256 bytes for a 2048-bit key. The
  // second call puts the length actually written into len, hence the resize after it.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, secret.data(), secret.size()) != 1) {
    return base::Fail(OpenSSLError("RSA encryption"));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, secret.data(),
                       secret.size()) != 1) {
    return base::Fail(OpenSSLError("RSA encryption"));
  }
  out.resize(len);
  return out;
}

// Wipes the AES key and IV when Build returns.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
  // Being in the destructor, it also covers the early error returns in Seal.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The members of a package file, in file order.
constexpr auto kPackageFields = [](auto& c, auto& p) {
  c.Field("payload", p.Payload);
  c.Field("key", p.Key);
  c.Field("iv", p.IV);
};

}  // namespace

std::string EncodePackage(const Package& p) {
  return json::EncodeRecord(p, kPackageFields).value();  // strings only: cannot fail
}

base::Result<Package> DecodePackage(std::string_view text) {
  Package p;
  MIZO_TRY_VOID(json::ParseRecord(text, "Package", &p, kPackageFields));
  return p;
}

base::Result<void> SecureRandom(std::span<uint8_t> out) {
  if (out.size() > static_cast<size_t>(INT_MAX)) return base::Fail(base::New("audit: random request too large"));
  // Failure can be reported as 0 or as a negative value, so the test is against 1.
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail(OpenSSLError("secure random source"));
  }
  return base::Ok();
}

std::string PadPKCS7(std::string_view plaintext) {
  // p runs from 1 to 16 and is never 0, so the last byte tells the reader how much to strip. For
  // 33 bytes, 33 % 16 = 1 and p = 15; for 32 bytes p = 16. Both come to 48.
  const size_t p = BlockSize - plaintext.size() % BlockSize;
  std::string out;
  out.reserve(plaintext.size() + p);
  out.append(plaintext);
  out.append(p, static_cast<char>(p));
  return out;
}

namespace {

// Writes one of the two embedded texts.
using Embed = json::Writer& (*)(json::Writer& w, std::string_view text);

json::Writer& EmbedRaw(json::Writer& w, std::string_view text) { return w.Raw(text); }
// Raw writes an empty text as null; so does this, rather than a bare gap.
json::Writer& EmbedEncoded(json::Writer& w, std::string_view text) {
  return text.empty() ? w.Null() : w.Encoded(text);
}

base::Result<Package> Seal(std::string_view uid, std::string_view request_json, std::string_view result_json,
                           Embed embed, EVP_PKEY* taxcore_key, const RandomSource& random,
                           const base::Time& sdc_time) {
  if (taxcore_key == nullptr) return base::Fail(base::New("audit: TaxCore RSA public key is required"));

  json::Writer w;
  w.BeginObject();
  embed(w.Key("request"), request_json);
  embed(w.Key("result"), result_json);
  w.EndObject();
  // The writer calls above return no status, so a malformed text given to EmbedRaw comes out as an
  // error here, before any random bytes are drawn.
  const std::string plaintext = MIZO_TRY(w.Finish());

  // Calling an empty std::function would throw, so an empty source is replaced first.
  const RandomSource draw = random ? random : RandomSource(SecureRandom);
  Secret<KeySize> key;
  Secret<IVSize> iv;
  // The key is drawn before the IV, and a source that hands out a fixed sequence depends on that
  // order: swapping the two lines changes what it seals.
  MIZO_TRY_VOID(draw(key.bytes));
  MIZO_TRY_VOID(draw(iv.bytes));

  const std::string ciphertext = MIZO_TRY(EncryptCBC(PadPKCS7(plaintext), key.bytes, iv.bytes));

  const std::string sealed_key = MIZO_TRY(EncryptRSA(taxcore_key, key.bytes));
  const std::string sealed_iv = MIZO_TRY(EncryptRSA(taxcore_key, iv.bytes));

  return Package{
      .UID = std::string(uid),
      .Payload = base::Base64Encode(ciphertext),
      .Key = base::Base64Encode(sealed_key),
      .IV = base::Base64Encode(sealed_iv),
      .SDCDatetime = sdc_time.UTC(),
  };
}

}  // namespace

base::Result<Package> Build(std::string_view uid, std::string_view request_json,
                            std::string_view result_json, EVP_PKEY* taxcore_key,
                            const RandomSource& random, const base::Time& sdc_time) {
  return Seal(uid, request_json, result_json, EmbedRaw, taxcore_key, random, sdc_time);
}

base::Result<Package> Build(std::string_view uid, Encoded request, Encoded result, EVP_PKEY* taxcore_key,
                            const RandomSource& random, const base::Time& sdc_time) {
  return Seal(uid, request.JSON, result.JSON, EmbedEncoded, taxcore_key, random, sdc_time);
}

}  // namespace mizo::audit
