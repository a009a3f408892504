// Read-only inspection of a medium: what local-audit files it holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/localaudit/media.h"

namespace mizo::localaudit {

struct InspectReport {
  std::string Root;
  std::string Filesystem;  // FilesystemType of the medium
  bool Supported = false;  // NormalizeFilesystem(Filesystem) is not empty
  bool Writable = false;
  uint64_t FreeBytes = 0;  // AvailableBytes; UnknownCapacity when unknown
  std::vector<std::string> CommandsFiles;  // root entries ending in ".commands"
  std::vector<std::string> ResultsFiles;   // root entries ending in ".results"
  std::vector<std::string> UIDFolders;     // root folders that are card folders
  std::vector<std::string> ARPFiles;       // "UID/NAME.arp" in card folders
  std::map<std::string, int> PackageCounts;  // per card folder with any, its ".json" entries

  // Eight lines, each ended by a line feed:
  //   Media: /media/x
  //   Filesystem: FAT32 (supported=true, writable=true)
  //   Free bytes: 4611686018427387904
  //   Commands files: [AB12CD34.commands]
  //   Results files: [AB12CD34.results]
  //   UID folders: [AB12CD34]
  //   ARP files: [AB12CD34/AB12CD34.arp]
  //   Package counts: map[AB12CD34:2]
  // A name (or the root) holding a control character is shown quoted with
  // Go's %q escapes, so that no name can add a line; other names as they are.
  std::string String() const;
};

// Looks at the medium without writing anything anywhere. Entries are taken
// in name order and as they are (links never followed: a link is no card
// folder). Only a failure to list the root is an error; an unreadable card
// folder counts as empty.
base::Result<InspectReport> Inspect(const Media& media);

}  // namespace mizo::localaudit
