#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mizo::base {

Result<void> MkdirAll(std::string_view path_view, mode_t perm) {
  std::string path(path_view);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathErr("mkdir", path, ENOTDIR));
  }
  // Parent first: skip trailing separators, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) MIZO_TRY_VOID(MkdirAll(std::string_view(path).substr(0, j - 1), perm));
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // Another creator may have won the race; that is fine for a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathErr("mkdir", path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(std::string_view path_view) {
  std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(PathErr("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace mizo::base
