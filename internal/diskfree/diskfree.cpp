/*
 * Measures the file system behind a path with statfs and converts its block counts to bytes.
 */
#include "internal/diskfree/diskfree.h"

#include <cerrno>

namespace mizo::diskfree {

Stats FromStatfs(const struct statfs& s) {
  const auto bsize = static_cast<uint64_t>(s.f_bsize);
  return Stats{
      .FreeBytes = static_cast<uint64_t>(s.f_bavail) * bsize,
      .TotalBytes = static_cast<uint64_t>(s.f_blocks) * bsize,
      .FreeInodes = static_cast<uint64_t>(s.f_ffree),
      .TotalInodes = static_cast<uint64_t>(s.f_files),
  };
}

base::Result<Stats> Stat(std::string_view path_view) {
  // statfs needs a terminating zero, which a string_view does not promise.
  const std::string path(path_view);
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) {
    // Saved at once, because building the error could change errno.
    const int err = errno;
    return base::Fail(base::PathErr("statfs", path, err));
  }
  return FromStatfs(s);
}

}  // namespace mizo::diskfree
