// Free space of the file system that holds a path, for the disk-space guard
// and the storage report.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::diskfree {

struct Stats {
  uint64_t FreeBytes = 0;    // blocks available to unprivileged users × block size
  uint64_t TotalBytes = 0;   // total blocks × block size
  uint64_t FreeInodes = 0;   // free file nodes; 0 where the file system keeps no count
  uint64_t TotalInodes = 0;  // all file nodes; 0 where the file system keeps no count (btrfs)
};

// Measures the file system that holds path (statfs). A failure of the
// statistics call is returned as a path error.
base::Result<Stats> Stat(std::string_view path);

// The numbers of Stat from raw file-system statistics.
Stats FromStatfs(const struct statfs& s);

// How callers hold Stat so that tests can stand in a file system of any
// size: a member of this type, Stat when left empty.
using StatFunc = std::function<base::Result<Stats>(const std::string& path)>;

}  // namespace mizo::diskfree
