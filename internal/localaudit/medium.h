// Safe access to the folders of a medium, which is untrusted input: a stick
// may carry symbolic links, FIFOs or device nodes where the export expects
// plain files and folders, and could otherwise redirect the service's reads
// and writes outside the medium or make it wait forever.
//
// A MediumDir holds one folder open by descriptor. Its root is opened once;
// every deeper folder and file is reached from its parent's descriptor by a
// single name with openat and O_NOFOLLOW, so a path is never resolved again
// by name and no symbolic link below the root is ever followed. Files are
// read only when they are regular files, and written through a temporary
// file renamed inside the same folder descriptor.
//
// A MediumDir owns its descriptor; it is movable, not copyable, and its
// operations may be used from several threads (they keep no state besides
// the descriptor).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/fs.h"

namespace mizo::localaudit {

// An entry of the medium that is not what the export may use: a symbolic
// link, or not a regular file (FIFO, device, socket, folder) where a file is
// read, or not a folder where a folder is opened.
class RefusedEntryError : public base::ErrorRecord {
 public:
  RefusedEntryError(std::string path, std::string reason) : path(std::move(path)), reason(std::move(reason)) {}
  std::string Message() const override;  // "local audit: refusing "PATH": REASON"
  std::string path;
  std::string reason;
};

// A file read with a limit that holds more than the limit.
class TooLargeError : public base::ErrorRecord {
 public:
  TooLargeError(std::string path, uint64_t limit) : path(std::move(path)), limit(limit) {}
  std::string Message() const override;  // "PATH exceeds LIMIT bytes"
  std::string path;
  uint64_t limit;
};

// What Compare found under a name.
enum class Comparison { Absent, Equal, Differs, Unreadable };

class MediumDir {
 public:
  // Opens the medium's root folder. Links in the root's path are followed
  // (the mount point is trusted); with follow_link false, a root that is
  // itself a symbolic link is refused (RefusedEntryError).
  static base::Result<MediumDir> OpenRoot(std::string_view path, bool follow_link = true);

  MediumDir(MediumDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  MediumDir& operator=(MediumDir&& other) noexcept;
  MediumDir(const MediumDir&) = delete;
  MediumDir& operator=(const MediumDir&) = delete;
  ~MediumDir();

  // The folder's path when it was opened, for messages; never reopened.
  const std::string& Path() const { return path_; }

  // Each name is one path element: not empty, ".", "..", and without "/"
  // or NUL; anything else fails before the medium is touched.

  // The child folder name; a symbolic link or a non-folder is refused.
  base::Result<MediumDir> Open(std::string_view name) const;
  // Creates the child folder name with mode (less the umask) when it is
  // missing, then opens it as Open does.
  base::Result<MediumDir> MakeAndOpen(std::string_view name, mode_t mode) const;

  // The entries, sorted by name, without "." and ".."; types are those of
  // the entries themselves (a link is S_IFLNK).
  base::Result<std::vector<base::DirEntry>> List() const;

  // The attributes of the entry itself (a link is not followed); a missing
  // entry gives an error for which base::IsNotExist holds.
  base::Result<struct stat> Lstat(std::string_view name) const;

  // The whole content of the regular file name, at most limit bytes (else
  // TooLargeError). Missing: base::IsNotExist. A link or anything but a
  // regular file is refused without being opened for reading, so a FIFO
  // cannot block and a device is never opened.
  base::Result<std::string> ReadFile(std::string_view name, uint64_t limit) const;

  // Whether name holds exactly data: Absent when there is no such entry,
  // Differs for another regular file (its content is read only when the
  // sizes agree), Unreadable for one that cannot be opened or read. A link
  // or anything but a regular file is refused.
  base::Result<Comparison> Compare(std::string_view name, std::string_view data) const;

  // Writes data to name with mode perm: a temporary file in this folder is
  // written, flushed and renamed over name, and the folder flushed. A link
  // or a folder at name is refused, and nothing is written. On failure no
  // temporary file stays.
  base::Result<void> WriteAtomic(std::string_view name, std::string_view data, mode_t perm) const;

 private:
  MediumDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string Child(std::string_view name) const;
  // The entry's attributes when it is a regular file; refused otherwise.
  base::Result<struct stat> RegularFile(std::string_view name) const;
  // Opens name for reading and checks that it is still the regular file
  // RegularFile saw.
  base::Result<int> OpenRegular(std::string_view name) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace mizo::localaudit
