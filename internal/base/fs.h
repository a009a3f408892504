// File-system operations with Go's os semantics, as error values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::base {

// Go's os.MkdirAll: creates path and any missing parents with mode perm
// (less the process's umask). An existing directory is success; an existing
// non-directory fails with "mkdir PATH: not a directory".
Result<void> MkdirAll(std::string_view path, mode_t perm);

// Go's os.ReadFile: the whole content of a file. Failures are PathErrors
// "open PATH: ..." or "read PATH: ...", so IsNotExist tells a missing file.
Result<std::string> ReadFile(std::string_view path);
// The same, and *opened gets the status of the file read (fstat of the
// descriptor the bytes came through; all zero when fstat fails).
Result<std::string> ReadFile(std::string_view path, struct stat* opened);

// One entry of ReadDir (Go's fs.DirEntry): its name and the type bits of
// the entry itself, a symbolic link not followed.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFMT bits: S_IFDIR, S_IFREG, S_IFLNK, ...
  bool IsDir() const { return S_ISDIR(type); }
  bool IsRegular() const { return S_ISREG(type); }
};

// Go's os.ReadDir: the entries of a directory sorted by name, without "."
// and "..". Failures are PathErrors ("open PATH: ...", "readdirent PATH:
// ..."), so IsNotExist tells a missing directory.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// ReadDir of a directory already open as fd, which it takes over and
// closes; path names it in errors. Reading starts at fd's position.
Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path);

// Go's os.Remove: removes a file, or an empty directory. Failures are
// PathErrors "remove PATH: ..." with the file's error unless path is a
// directory, so IsNotExist tells a missing path.
Result<void> Remove(std::string_view path);

// Go's os.RemoveAll: removes path and everything below it. Symbolic links
// are removed, never followed, so nothing outside path is touched. A
// missing path is success; a path ending in "." is refused (EINVAL). The
// removal goes on past entries it cannot remove and returns the first
// failure ("unlinkat PATH: ...").
Result<void> RemoveAll(std::string_view path);

}  // namespace mizo::base
