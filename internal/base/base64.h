// Standard base64 with padding (RFC 4648 §4, Go's base64.StdEncoding).
//
// Decoding follows Go exactly, including its error offsets: an input byte
// outside the alphabet, misplaced or missing padding, or text after the
// padding fails with "illegal base64 data at input byte N"; line feeds and
// carriage returns anywhere are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::base {

// Go's base64.CorruptInputError: N is the offset of the offending input byte.
class Base64Error : public ErrorRecord {
 public:
  explicit Base64Error(std::size_t offset) : offset(offset) {}
  std::string Message() const override;
  std::size_t offset;
};

std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Go's StdEncoding.DecodeString with its error; the decoded bytes on success.
Result<std::string> Base64Decode(std::string_view text);

// Go's StdEncoding.DecodeString keeping both results: the bytes of every
// whole quantum decoded before the error (all of them when Err is nil), and
// the error. For callers that use what could be decoded.
struct Base64Partial {
  std::string bytes;
  Error Err;
};
Base64Partial Base64DecodePartial(std::string_view text);

}  // namespace mizo::base
