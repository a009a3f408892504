#include "internal/base/fs.h"

#include <sys/stat.h>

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

}  // namespace mizo::base
