// The card session on whose behalf a TaxCore call is made.
#pragma once

#include <cstdint>
#include <string>

namespace mizo::taxcore {

struct Identity {
  std::string UID{};           // card UID
  std::uint64_t SessionID{0};  // card session number; 0 = no active session

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace mizo::taxcore
