// Atomic replacement of state files, and the sweep of the temporary files
// that interrupted writes leave behind.
//
// WriteAtomic is the only way a state file is written: a crash or power loss
// at any moment leaves either the whole old file or the whole new one, and
// on success the new content and its directory entry are on the medium.
// It keeps no state and takes no lock, so it may run in several threads and
// processes at once; for one target the last rename wins, and owners that
// need an order serialise their own writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace mizo::storage {

// Every temporary file of WriteAtomic begins with this, followed by random
// decimal digits; no other file of the system does.
inline constexpr std::string_view TempPrefix = ".tmp-";

// Writes data to path with mode perm (0600 for state files of the data
// directory, 0644 for local-audit files), whatever the process's umask.
// Missing directories are created with mode 0700. The data goes to a
// temporary file beside the target, which is flushed, renamed over the
// target, and the directory flushed. A failure before the rename leaves the
// old target untouched and no temporary file; a failure of the final
// directory flush ("open directory for durability: ...", "fsync directory
// for durability: ...") comes after the target holds the new content, and
// callers still treat the write as failed.
base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm);

// The steps of WriteAtomic in order.
enum class WriteStep { MakeDir, CreateTemp, Chmod, Write, Sync, Close, Rename, SyncDir };

// Fault seam for tests: called before each step; a non-nil error makes the
// step fail with it as though the platform had refused it.
using WriteFault = std::function<base::Error(WriteStep)>;

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm,
                               const WriteFault& fault);

// What a sweep removed: each path as the walk reached it (root joined with
// the path below it), in lexical walk order, and their total size in bytes.
struct SweepResult {
  std::vector<std::string> Removed;
  int64_t Bytes = 0;
};

// Deletes the temporary files that interrupted writes left behind: every
// non-directory under root whose name begins with TempPrefix and whose
// modification time is at least max_age before now. The minimum age spares
// files that another process is still writing. Symbolic links below root are
// not followed; unreadable directories and entries, and files that vanish or
// cannot be deleted, are passed over; a missing root yields nothing. The
// error result stays absent in practice.
base::Result<SweepResult> SweepTempFiles(std::string_view root, base::Duration max_age, base::Time now);

}  // namespace mizo::storage
