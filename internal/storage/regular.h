// Reading files of the data directory that this process did not just write
// itself.
//
// The data directory is the service's own, yet a copy from a stick, an
// operator's hand or a fault can leave anything under one of its names: a
// symbolic link, a FIFO (whose open, and then every read, waits for a writer
// that never comes), a device node, a folder, or a file of any size. Every
// such read goes through here: the last path element is opened without
// following a link and without waiting, anything but a regular file is
// refused before a byte is read, and no more than the caller's bound is ever
// held. Callers treat a refusal as they treat an unreadable file; only a
// missing file satisfies base::IsNotExist.
//
// Pure functions of the file system; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::storage {

// A file refused for what it is, not for what the system said: "OP PATH:
// REASON" with op "open" ("symbolic link, not followed", "not a regular
// file") or "read" ("larger than N bytes").
class RefusedFileError : public base::ErrorRecord {
 public:
  RefusedFileError(std::string op, std::string path, std::string reason)
      : op(std::move(op)), path(std::move(path)), reason(std::move(reason)) {}
  std::string Message() const override { return op + " " + path + ": " + reason; }
  std::string op, path, reason;
};

// Opens the entry name of the folder open as dir_fd (AT_FDCWD: name is a
// path) for reading and returns its descriptor (O_CLOEXEC, blocking reads),
// which the caller closes. path names the file in errors. *opened, when
// given, gets the status of the file opened. Errors: a PathError "open
// PATH: ..." (IsNotExist for a missing file) or a RefusedFileError.
base::Result<int> OpenRegular(int dir_fd, const std::string& name, const std::string& path,
                              struct stat* opened = nullptr);

// The rest of the open file fd, at most limit bytes; a longer one (also one
// that grows while being read) is a RefusedFileError. path names it in errors.
base::Result<std::string> ReadOpened(int fd, const std::string& path, uint64_t limit);

// The whole content of the regular file at path, at most limit bytes: a
// larger file is refused without being read. *opened as for OpenRegular.
base::Result<std::string> ReadRegular(const std::string& path, uint64_t limit, struct stat* opened = nullptr);

}  // namespace mizo::storage
