// Audit packages: an invoice request and its fiscal response, sealed so that
// only TaxCore can open them.
//
// The plaintext is the JSON object {"request":...,"result":...}. It is
// padded by PKCS#7 and encrypted with AES-256-CBC under a fresh key and IV;
// the key and, separately, the IV are each encrypted with RSA PKCS#1 v1.5
// under TaxCore's public key, so neither travels in the clear. The package's
// JSON form {"payload","key","iv"} (standard base64 each) is both the
// package file and the body sent to TaxCore.
//
// Everything here is a pure function of its inputs (and the random source);
// it may run in any thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace mizo::audit {

struct Package {
  std::string UID{};         // card UID; not in the JSON form
  std::string Payload{};     // "payload": base64 of the AES ciphertext
  std::string Key{};         // "key": base64 of the RSA-encrypted AES key
  std::string IV{};          // "iv": base64 of the RSA-encrypted IV
  base::Time SDCDatetime{};  // signing time, UTC; not in the JSON form

  friend bool operator==(const Package&, const Package&) = default;
};

// {"payload":...,"key":...,"iv":...}
std::string EncodePackage(const Package& p);
// Go's Unmarshal into a Package: member names in any letter case, unknown
// members ignored, null read as an empty package. UID and SDCDatetime stay
// empty.
base::Result<Package> DecodePackage(std::string_view json);

// Fills the whole buffer with random bytes, or fails.
using RandomSource = std::function<base::Result<void>(std::span<uint8_t> out)>;

// The system's secure random source (OpenSSL's private generator).
base::Result<void> SecureRandom(std::span<uint8_t> out);

// Seals {"request": request_json, "result": result_json}: both are JSON texts
// (each the JSON form of its record) and are embedded compacted, with <, >,
// & and U+2028/U+2029 escaped inside strings (json::Writer::Raw), so that any
// text of the same value seals the same bytes. The AES key (32 bytes) and
// then the IV (16 bytes) are drawn from random, SecureRandom when empty; the
// RSA padding always comes from the system's source. taxcore_key must be an
// RSA public key; when it is null the error is "audit: TaxCore RSA public
// key is required". On any failure the error of the step that failed is
// returned.
base::Result<Package> Build(std::string_view uid, std::string_view request_json,
                            std::string_view result_json, EVP_PKEY* taxcore_key,
                            const RandomSource& random, const base::Time& sdc_time);

// A JSON text that base::json::Writer wrote (its Finish text). Such a text is
// already in the form Raw would give it, so the Build below embeds it as it
// is, without scanning a result of some 40 KB again. Text from anywhere else
// belongs to the Build above: nothing here checks it.
struct Encoded {
  std::string_view JSON;
};

// The Build above for texts of our own writer: the same plaintext bytes for
// the same texts, without checking or compacting them.
base::Result<Package> Build(std::string_view uid, Encoded request, Encoded result, EVP_PKEY* taxcore_key,
                            const RandomSource& random, const base::Time& sdc_time);

// PKCS#7 padding to a multiple of 16 bytes: p = 16 - (length mod 16) bytes
// of value p, so a whole block is added to an aligned text.
std::string PadPKCS7(std::string_view plaintext);

}  // namespace mizo::audit
