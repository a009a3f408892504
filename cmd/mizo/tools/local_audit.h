// The local-audit command: inspects a medium, and for development runs a
// complete export on a folder with the simulated card and TaxCore.
#pragma once

#include <string>
#include <vector>

namespace mizo::cmd {

inline constexpr std::string_view UsageLocalAudit =
    "usage: mizo local-audit <inspect|export> --media <path> [--fs <vfat|ntfs|...>]";
inline constexpr std::string_view UsageLocalAuditShort = "usage: mizo local-audit <inspect|export> --media <path>";

// args: the words after "local-audit". The medium is the folder given, as a
// writable volume of the --fs filesystem (default vfat); the mount table is
// not consulted. Failures end through fatal.
void localAuditCLI(const std::vector<std::string>& args);

}  // namespace mizo::cmd
