/*
 * Opens and reads files that may turn out to be anything. ReadRegular chains the steps:
 * OpenRegular checks the kind on the descriptor itself, so the file cannot be swapped between
 * check and read, and ReadOpened then enforces the bound while reading.
 */
#include "internal/storage/regular.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace mizo::storage {

namespace {

using base::Fd;

base::Error Larger(const std::string& path, uint64_t limit) {
  return base::Make<RefusedFileError>("read", path, "larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

base::Result<int> OpenRegular(int dir_fd, const std::string& name, const std::string& path, struct stat* opened) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at
  // once, and fstat below refuses it before anything waits on it.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    // ELOOP can also come from too many links in the leading folders, so the entry itself is
    // looked at before it is called a link. The saved err survives this second call.
    if (err == ELOOP && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(base::Make<RefusedFileError>("open", path, "symbolic link, not followed"));
    }
    return base::Fail(base::PathErr("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Make<RefusedFileError>("open", path, "not a regular file"));
  // O_NONBLOCK served only the open; callers get a descriptor with ordinary blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(base::PathErr("fcntl", path));
  }
  if (opened != nullptr) *opened = st;
  return fd.release();
}

base::Result<std::string> ReadOpened(int fd, const std::string& path, uint64_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path));
    }
    if (n == 0) return data;
    // data never exceeds limit, so the subtraction cannot wrap. With limit 12 and 12 bytes held, 0
    // remain and one more byte is refused.
    if (static_cast<uint64_t>(n) > limit - data.size()) return base::Fail(Larger(path, limit));
    data.append(buf, static_cast<std::size_t>(n));
  }
}

base::Result<std::string> ReadRegular(const std::string& path, uint64_t limit, struct stat* opened) {
  struct stat st {};
  Fd fd(MIZO_TRY(OpenRegular(AT_FDCWD, path, path, &st)));
  if (opened != nullptr) *opened = st;
  // Spares reading a file already too large; ReadOpened still catches later growth.
  if (static_cast<uint64_t>(st.st_size) > limit) return base::Fail(Larger(path, limit));
  return ReadOpened(fd.get(), path, limit);
}

}  // namespace mizo::storage
