// Taking the DER certificate out of the PKI applet's answer.
//
// The applet wraps its certificate in BER-TLV data objects (ISO/IEC 7816-4
// interindustry encoding, as far as this applet uses it):
//   tag     one byte; two when the low five bits of the first are all ones
//           (value first * 256 + second; longer tags are not recognised)
//   length  one byte below 0x80, or 0x81 / 0x82 followed by one / two bytes
//           big-endian; 0x80 and 0x83..0xFF are not accepted
//   value   a sequence of data objects when bit 0x20 of the first tag byte
//           is set (constructed)
// The default container is object DF24, whose value may be zlib-compressed,
// either whole or after a four-byte header.
//
// Malformed input can neither read past the end nor loop, and inflation is
// capped at 1 MiB. All functions are pure and safe from any thread; results
// are copies. Errors are plain texts (the PKI service wraps them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::pki {

using Bytes = std::vector<std::uint8_t>;

// Largest inflated certificate accepted.
inline constexpr std::size_t kMaxCertificateBytes = 1 << 20;

// The value of data, which must be exactly one object of tag:
//   "TLV too short", "two-byte tag truncated", "unexpected TLV tag %04X",
//   "invalid TLV length", "TLV length %d, bytes %d" (declared, present).
base::Result<Bytes> UnwrapTLV(std::span<const std::uint8_t> data, std::uint16_t tag);

// The value of the first object of tag, depth first; none when absent.
// Malformed data only ends the search.
std::optional<Bytes> FindTLV(std::span<const std::uint8_t> data, std::uint16_t tag);

// The certificate in the DF24 container of the default certificate request:
// the value inflated from byte 4 when it is longer than 5 bytes and byte 4 is
// 0x78, else inflated whole when longer than 1 byte and byte 0 is 0x78, else
// the value itself. "DF24 certificate object not found" when absent.
base::Result<Bytes> TaxCoreCertificateDER(std::span<const std::uint8_t> data);

// Inflates a zlib stream (RFC 1950) of at most kMaxCertificateBytes:
//   "certificate zlib: <cause>"       bad header
//   "certificate zlib read: <cause>"  corrupt or truncated data, checksum mismatch
//   "certificate exceeds 1048576 bytes"
// Bytes after the end of the stream are ignored.
base::Result<Bytes> DecompressZlib(std::span<const std::uint8_t> data);

}  // namespace mizo::pki
