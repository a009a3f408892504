// The secure-element applet's version, as GET SE VERSION reports it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/errors.h"

namespace mizo::secureelement {

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  // "3.2.12".
  std::string String() const;
  // Equal to or later than major.minor.patch, compared in that order.
  bool AtLeast(std::int64_t major, std::int64_t minor, std::int64_t patch) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Three big-endian unsigned 32-bit numbers (12 bytes). Another length is the
// plain error "secure element: version response length %d, want 12".
base::Result<Version> ParseVersion(std::span<const std::uint8_t> data);

}  // namespace mizo::secureelement
