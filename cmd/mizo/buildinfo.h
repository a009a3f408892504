// The build identity of the service program: shown by `mizo version`, the
// start-up log line, the API's status documents and support snapshots.
#pragma once

#include <string_view>

namespace mizo::cmd {

inline constexpr std::string_view Version = "2.0.0";
inline constexpr std::string_view Commit = "unknown";
inline constexpr std::string_view BuildTime = "unknown";

}  // namespace mizo::cmd
