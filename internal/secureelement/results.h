// Parsers of the secure-element applet's answers.
//
// An answer is data followed by a two-byte status word. Commands sent in
// their CRC form get the big-endian CRC-32 of the answer data appended to
// that data, in front of the status word; the parsers that take a crc flag
// check and remove it. Malformed answers are ProtocolError records. All
// functions are pure; results own their bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/errors.h"
#include "internal/secureelement/status.h"

namespace mizo::secureelement {

using Bytes = std::vector<std::uint8_t>;

struct Response {
  Bytes Data;  // a copy of everything before the status word
  StatusWord SW;
};

// Splits an answer; it does not judge the status word. Fewer than 2 bytes is
// the ProtocolError "APDU response shorter than status word".
base::Result<Response> ParseResponse(std::span<const std::uint8_t> answer);

// A SIGN INVOICE (or GET LAST SIGNED INVOICE) answer of 577 or 833 bytes:
// bytes 0..56 uninterpreted, 57..60 and 61..64 the counters, then the
// encrypted internal data (length - 321 bytes), then a 256-byte signature.
struct SignInvoiceResult {
  std::uint32_t TransactionCounter = 0;  // counter of the invoice's transaction type
  std::uint32_t TotalCounter = 0;
  Bytes EncryptedInternalData;
  Bytes Signature;  // always 256 bytes
  int InternalDataLength = 0;  // 256 or 512
};

base::Result<SignInvoiceResult> ParseSignInvoiceResponse(std::span<const std::uint8_t> data, bool crc);

struct AmountStatusResult {
  std::uint64_t Amount = 0;  // signed since the last audit
  std::uint64_t Limit = 0;
};

// Two 7-byte big-endian unsigned numbers, amount first (14 bytes).
base::Result<AmountStatusResult> ParseAmountStatus(std::span<const std::uint8_t> data);

// The 260-byte proof-of-audit request, kept whole.
base::Result<Bytes> ParseAuditStartResult(std::span<const std::uint8_t> data, bool crc);

}  // namespace mizo::secureelement
