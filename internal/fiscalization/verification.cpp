/*
 * Turns a signed invoice into a link by growing one string from front to back. The length checks
 * come first, so packing starts only on inputs that fit the layout. The digest goes in last
 * because it covers the bytes already in the string, and the text encodings are applied to the
 * finished record.
 */
#include "internal/fiscalization/verification.h"

#include <openssl/evp.h>

#include <cstdint>

#include "internal/base/base64.h"
#include "internal/base/url.h"

namespace mizo::fiscalization {
namespace {

constexpr uint8_t kRecordVersion = 3;
constexpr std::size_t kUIDSize = 8;
constexpr std::size_t kMaxBuyerID = 20;
constexpr std::size_t kSignatureSize = 256;
constexpr std::size_t kDigestSize = 16;

// Emits the low `bytes` bytes of v, lowest first: 18 in 4 bytes gives 12 00 00 00. `bytes` must
// not exceed 8, or the shift would leave the 64-bit value.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, const secureelement::Bytes& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Hashes the record as it stands and then grows it by 16 bytes, so it must run once, after the
// last field. On failure the record is left unchanged.
base::Result<void> AppendMD5(std::string& record) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(record.data(), record.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != kDigestSize) {
    return base::Fail(base::New("verification URL: MD5 digest failed"));
  }
  record.append(reinterpret_cast<const char*>(digest), size);
  return base::Ok();
}

}  // namespace

base::Result<std::string> VerificationURL(std::string_view prefix, std::string_view requested_by,
                                          std::string_view signed_by, const base::Time& sdc_time,
                                          const Request& request,
                                          const secureelement::SignInvoiceResult& sign,
                                          const tax::Result& taxes) {
  if (requested_by.size() != kUIDSize || signed_by.size() != kUIDSize) {
    return base::Fail(base::New("verification URL requires 8-byte requestedBy and signedBy"));
  }
  const std::string& buyer = request.BuyerID;
  if (buyer.size() > kMaxBuyerID) return base::Fail(base::New("buyer ID too long"));
  if (prefix.empty()) return base::Fail(base::New("verification URL prefix is required"));
  // The record stores no length for this block, so only the two known sizes are accepted.
  const std::size_t internal = sign.EncryptedInternalData.size();
  if (internal != 256 && internal != 512) {
    return base::Fail(base::New("verification URL requires 256 or 512 encrypted internal bytes"));
  }
  if (sign.Signature.size() != kSignatureSize) {
    return base::Fail(base::New("verification URL requires 256-byte signature"));
  }

  std::string record;
  // 44 counts the bytes up to and including the buyer length: 1 + 8 + 8 + 4 + 4 + 8 + 8 + 1 + 1 +
  // 1.
  record.reserve(44 + buyer.size() + internal + kSignatureSize + kDigestSize);
  record.push_back(static_cast<char>(kRecordVersion));
  record.append(requested_by);
  record.append(signed_by);
  PutLE(record, sign.TotalCounter, 4);
  PutLE(record, sign.TransactionCounter, 4);
  PutLE(record, static_cast<uint64_t>(taxes.Total.value), 8);
  PutBE(record, static_cast<uint64_t>(sdc_time.UnixMilli()), 8);
  record.push_back(static_cast<char>(request.InvoiceType));
  record.push_back(static_cast<char>(request.TransactionType));
  // One byte is enough, as the length was checked to be at most 20.
  record.push_back(static_cast<char>(buyer.size()));
  record.append(buyer);
  PutBytes(record, sign.EncryptedInternalData);
  PutBytes(record, sign.Signature);
  MIZO_TRY_VOID(AppendMD5(record));

  return std::string(prefix) + base::QueryEscape(base::Base64Encode(record));
}

}  // namespace mizo::fiscalization
