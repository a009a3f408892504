/*
 * Cuts card answers into owned results at fixed offsets. ParseResponse separates the status word,
 * and the other parsers take the data that is left. Where a CRC is expected it is checked and
 * removed first, so the length checks see the bare body. Those exact lengths must be settled
 * before U32 or U56 reads a field, as neither checks bounds.
 */
#include "internal/secureelement/results.h"

#include <fmt/format.h>

#include <string>

#include "internal/secureelement/apdu/apdu.h"

namespace mizo::secureelement {

namespace {

constexpr std::size_t kSignatureLength = 256;
// 57 uninterpreted bytes and two 4-byte counters.
constexpr std::size_t kSignHeaderLength = 65;  // up to the encrypted internal data
constexpr std::size_t kAuditRequestLength = 260;

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t off) {
  // Widening each byte before the shift keeps a top byte of 0x80 or more out of a signed int's
  // sign bit.
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         std::uint32_t{b[off + 3]};
}

std::uint64_t U56(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 7; ++i) v = (v << 8) | b[off + i];
  return v;
}

// what names the answer in the problem text ("sign invoice", "start audit").
base::Result<Bytes> StripAndVerifyCRC(std::span<const std::uint8_t> data, bool crc, std::string_view what) {
  if (!crc) return Bytes(data.begin(), data.end());
  // Exactly 4 bytes are enough here: the body is then empty, and its length is left to the caller
  // to judge.
  if (data.size() < 4) return base::Fail(MakeProtocolError(fmt::format("{} CRC response shorter than checksum", what)));
  auto body = data.first(data.size() - 4);
  if (U32(data, data.size() - 4) != apdu::CRC32(body)) {
    return base::Fail(MakeProtocolError(fmt::format("{} CRC mismatch", what)));
  }
  return Bytes(body.begin(), body.end());
}

}  // namespace

base::Result<Response> ParseResponse(std::span<const std::uint8_t> answer) {
  if (answer.size() < 2) return base::Fail(MakeProtocolError("APDU response shorter than status word"));
  const std::size_t n = answer.size() - 2;
  return Response{Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n)),
                  StatusWord(static_cast<std::uint16_t>((answer[n] << 8) | answer[n + 1]))};
}

base::Result<SignInvoiceResult> ParseSignInvoiceResponse(std::span<const std::uint8_t> data, bool crc) {
  Bytes body = MIZO_TRY(StripAndVerifyCRC(data, crc, "sign invoice"));
  // Must come before the subtraction below, which would wrap around for a short body.
  if (body.size() != 577 && body.size() != 833) {
    return base::Fail(MakeProtocolError(fmt::format("sign response length {}, want 577 or 833", body.size())));
  }
  // 577 - 65 - 256 = 256, and 833 - 65 - 256 = 512.
  const std::size_t n = body.size() - kSignHeaderLength - kSignatureLength;
  SignInvoiceResult r;
  r.TransactionCounter = U32(body, 57);
  r.TotalCounter = U32(body, 61);
  auto internal = body.begin() + kSignHeaderLength;
  r.EncryptedInternalData.assign(internal, internal + static_cast<std::ptrdiff_t>(n));
  r.Signature.assign(body.end() - kSignatureLength, body.end());
  r.InternalDataLength = static_cast<int>(n);
  return r;
}

base::Result<AmountStatusResult> ParseAmountStatus(std::span<const std::uint8_t> data) {
  // Two numbers of 7 bytes, at offsets 0 and 7.
  if (data.size() != 14) return base::Fail(MakeProtocolError(fmt::format("amount status length {}, want 14", data.size())));
  return AmountStatusResult{U56(data, 0), U56(data, 7)};
}

base::Result<Bytes> ParseAuditStartResult(std::span<const std::uint8_t> data, bool crc) {
  Bytes body = MIZO_TRY(StripAndVerifyCRC(data, crc, "start audit"));
  if (body.size() != kAuditRequestLength) {
    return base::Fail(MakeProtocolError(fmt::format("start audit response length {}, want 260", body.size())));
  }
  return body;
}

}  // namespace mizo::secureelement
