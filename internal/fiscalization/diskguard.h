// The disk-space guard: whether the file system that holds the audit folder
// has room for one more signed invoice (its audit package and the state
// files written after it).
//
// Free space falls into four states; signing is refused in the two worst.
// Every threshold of 0 switches its test off, and every comparison is
// strict (exactly the minimum free is not below it):
//   NO_SPACE  no free byte, or no free inode on a file system that counts
//             inodes;
//   CRITICAL  below MinimumFreeBytes, MinimumFreeInodes or
//             MinimumFreePercent;
//   LOW       below WarnFreeBytes;
//   NORMAL    otherwise.
// A file system that reports no inode counts at all (a total of 0, as
// btrfs does) has no inode rule: its free-inode figure of 0 means "not
// counted", not "full".
//
// A DiskGuard is a plain value without state; each call measures afresh, so
// it may be used from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/diskfree/diskfree.h"

namespace mizo::fiscalization {

using StorageState = std::string_view;
inline constexpr StorageState StorageNormal = "NORMAL";
inline constexpr StorageState StorageLow = "LOW";
inline constexpr StorageState StorageCritical = "CRITICAL";
inline constexpr StorageState StorageNoSpace = "NO_SPACE";

// One measurement.
struct DiskStatus {
  StorageState State;
  uint64_t FreeBytes = 0;
  uint64_t FreeInodes = 0;
  double FreePercent = 0;  // FreeBytes * 100 / total bytes; 0 when the total is 0
};

struct DiskGuard {
  std::string Path;  // directory whose file system is measured; created when missing
  uint64_t MinimumFreeBytes = 0;
  uint64_t WarnFreeBytes = 0;
  uint64_t MinimumFreeInodes = 0;
  double MinimumFreePercent = 0;
  // The file-system statistics; diskfree::Stat when empty.
  diskfree::StatFunc Stat;

  // Creates Path (mode 0700, with parents) and measures it. Errors: "storage
  // guard path is required" for an empty Path, or the failure to create or
  // measure the directory.
  base::Result<DiskStatus> Status() const;
  // Nothing when signing may go on (NORMAL, LOW); Status's error unchanged;
  // for CRITICAL and NO_SPACE the refusal
  // "audit storage is STATE (free=N bytes, P.PP%, inodes=N)".
  base::Result<void> Check() const;
};

}  // namespace mizo::fiscalization
