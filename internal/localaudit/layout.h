// Names of the local-audit layout on a medium, relative to its root:
//   UID.commands          TaxCore commands for the card UID (read)
//   UID.results           their results (written)
//   UID/                  the package folder of a card (or package owner) UID
//   UID/NAME.json         a package file, under its name in the data directory
//   UID/UID.arp           the card's proof-of-audit request
#pragma once

#include <string>
#include <string_view>

namespace mizo::localaudit {

inline constexpr std::string_view CommandsSuffix = ".commands";
inline constexpr std::string_view ResultsSuffix = ".results";
inline constexpr std::string_view ARPSuffix = ".arp";
inline constexpr std::string_view PackageSuffix = ".json";

inline std::string CommandsFileName(std::string_view uid) { return std::string(uid) + std::string(CommandsSuffix); }
inline std::string ResultsFileName(std::string_view uid) { return std::string(uid) + std::string(ResultsSuffix); }
inline std::string ARPFileName(std::string_view uid) { return std::string(uid) + std::string(ARPSuffix); }

// A card folder's name (and an owner folder's in the data directory's
// audits/): exactly 8 ASCII letters or digits.
bool IsCardFolderName(std::string_view name);

}  // namespace mizo::localaudit
