// Files that endpoints hand out (trace sessions, reports, snapshot
// entries): opened read-only, never through a symbolic link, and copied
// into an answer in pieces, never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.h"
#include "internal/httpserver/response.h"

namespace mizo::api {

// One open regular file; closed when the object goes. Used by one thread.
class ServedFile {
 public:
  // Fails for a missing file, a symbolic link and anything but a regular
  // file.
  static base::Result<ServedFile> Open(const std::string& path);
  // The same for the entry name of the folder open as dir_fd; path names
  // the entry in errors.
  static base::Result<ServedFile> OpenAt(int dir_fd, const std::string& name, const std::string& path);
  ServedFile(ServedFile&& o) noexcept;
  ServedFile& operator=(ServedFile&&) = delete;
  ServedFile(const ServedFile&) = delete;
  ~ServedFile();

  base::Result<int64_t> Size() const;
  base::Result<void> Seek(int64_t offset);
  // Up to max bytes from the current offset (fewer at the end).
  base::Result<std::string> Read(std::size_t max);
  // The rest of the file into w's body; a failed read or write ends it.
  base::Result<void> CopyTo(httpserver::ResponseWriter& w);

 private:
  ServedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A folder descriptor; closed when the object goes, unless released.
class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "attachment; filename=" and the name double-quoted with Go's escapes, so
// that no name can end the value early or smuggle a parameter in.
std::string attachment(std::string_view file_name);

}  // namespace mizo::api
