// Atomic replacement of state files, atomic creation of files that are
// never replaced, and the sweep of the temporary files that interrupted
// writes leave behind.
//
// WriteAtomic (or WriteAtomicNoReplace, for a file written once) is the only
// way a state file is written: a crash or power loss at any moment leaves
// either the whole old file (or none) or the whole new one, and on success
// the new content and its directory entry are on the medium. Both keep no
// state and take no lock, so they may run in several threads and processes
// at once; for one target the last rename of WriteAtomic wins, and owners
// that need an order serialise their own writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// Like WriteAtomic, for files that are written once and must never be
// replaced (audit packages): the temporary file is moved in with a rename
// that refuses an existing target (a hard link where the file system has no
// such rename). When path already holds exactly data, that counts as
// written and is flushed as a new file would be; when it holds anything
// else it is left untouched, no temporary file stays behind, and the error
// is a ConflictError. Every other failure is as WriteAtomic's.
base::Result<void> WriteAtomicNoReplace(std::string_view path, std::string_view data, mode_t perm);

// The error of WriteAtomicNoReplace and RenameNoReplace for a target that
// exists: "PATH already exists", "... with other content" when the write
// compared it. base::IsExist holds.
class ConflictError : public base::ErrorRecord {
 public:
  ConflictError(std::string path, base::Error cause, bool compared)
      : path(std::move(path)), cause(std::move(cause)), compared(compared) {}
  std::string Message() const override {
    return path + (compared ? " already exists with other content" : " already exists");
  }
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  std::string path;
  base::Error cause;  // the platform's refusal (EEXIST)
  bool compared;
};

// Renames from to to unless to exists (then ConflictError and nothing is
// changed), with the same hard-link fallback. Neither folder is flushed.
base::Result<void> RenameNoReplace(std::string_view from, std::string_view to);

// The steps of WriteAtomic in order.
enum class WriteStep { MakeDir, CreateTemp, Chmod, Write, Sync, Close, Rename, SyncDir };

// Fault seam for tests: called before each step; a non-nil error makes the
// step fail with it as though the platform had refused it.
using WriteFault = std::function<base::Error(WriteStep)>;

// The platform calls that make a write durable, for tests that record which
// ran, in which order, on which file (a fault seam cannot tell whether a
// flush really happened). Each returns what the system call does (-1 and
// errno on failure); the defaults are the system calls themselves.
struct DurableCalls {
  std::function<ssize_t(int fd, const void* buf, size_t n)> Write;
  std::function<int(int fd)> SyncFile;                                      // fsync of the written file
  std::function<int(const char* from, const char* to, unsigned flags)> Rename;  // renameat2
  std::function<int(const char* from, const char* to)> Link;                // no-replace fallback
  std::function<int(int fd, const std::string& dir)> SyncDir;               // fsync of a folder
};

// The system calls.
DurableCalls PlatformCalls();

// The seams of one write; each empty member means none / the platform's.
struct WriteSeams {
  WriteFault Fault;
  DurableCalls Calls;
};

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm,
                               const WriteFault& fault);
base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm, const WriteSeams& seams);
base::Result<void> WriteAtomicNoReplace(std::string_view path, std::string_view data, mode_t perm,
                                        const WriteSeams& seams);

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
