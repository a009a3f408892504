/*
 * Decodes the applet's 12-byte version answer into three numbers, prints them with dots and
 * compares them with a required minimum.
 */
#include "internal/secureelement/version.h"

#include <fmt/format.h>

#include <tuple>

namespace mizo::secureelement {

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

bool Version::AtLeast(std::int64_t major, std::int64_t minor, std::int64_t patch) const {
  // Tuples compare left to right, so 3.10.0 passes for 3.2.8: 10 > 2 decides and the patch is
  // ignored.
  return std::tie(Major, Minor, Patch) >= std::tie(major, minor, patch);
}

base::Result<Version> ParseVersion(std::span<const std::uint8_t> data) {
  if (data.size() != 12) {
    return base::Fail(base::Errorf("secure element: version response length {}, want 12", data.size()));
  }
  auto u32 = [&](std::size_t off) -> std::int64_t {
    // Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit.
    return (std::uint32_t{data[off]} << 24) | (std::uint32_t{data[off + 1]} << 16) |
           (std::uint32_t{data[off + 2]} << 8) | std::uint32_t{data[off + 3]};
  };
  return Version{u32(0), u32(4), u32(8)};
}

}  // namespace mizo::secureelement
