/*
 * Carries out directory creation, whole-file reading, listing and removal with POSIX calls,
 * returning failures as path errors. Listing by path opens a descriptor and hands it to ReadDirFd,
 * which the recursive removal uses as well. Removal works relative to open directory descriptors
 * instead of rebuilding full paths for the kernel; the joined paths serve error texts. Since later
 * system calls may overwrite errno, it is saved wherever another call comes before the error is
 * built.
 */
#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/path.h"

namespace mizo::base {

Result<void> MkdirAll(std::string_view path_view, mode_t perm) {
  std::string path(path_view);
  // stat follows links, so a symbolic link to a directory counts as an existing directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathErr("mkdir", path, ENOTDIR));
  }
  // Parent first: skip trailing separators, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "a/b//c/" i stops at 6, after c, and j at 5, where c begins; the parent passed on is
  // "a/b/", whose own trailing slash the next call skips.
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // j is 0 for a bare name and 1 for a name directly under the root, and neither has a parent to
  // create. Each parent is shorter, and the recursion ends early at the first ancestor that
  // exists.
  if (j > 1) MIZO_TRY_VOID(MkdirAll(std::string_view(path).substr(0, j - 1), perm));
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // Another creator may have won the race; that is fine for a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathErr("mkdir", path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(std::string_view path) { return ReadFile(path, nullptr); }

Result<std::string> ReadFile(std::string_view path_view, struct stat* opened) {
  std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", path));
  std::string data;
  if (opened != nullptr) {
    *opened = {};
    if (::fstat(fd, opened) != 0) *opened = {};
    // The size is only a hint for the allocation. The loop below reads until end of file, so a
    // file that grows or reports size 0 is still read to its end.
    if (S_ISREG(opened->st_mode) && opened->st_size > 0) data.reserve(static_cast<size_t>(opened->st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the read is
      // repeated.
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

namespace {

// Removes name in the directory parent_fd (whose path is parent) and, when
// it is a directory, everything below it first.
Result<void> RemoveAllAt(int parent_fd, const std::string& parent, const std::string& name) {
  const std::string path = JoinPath({parent, name});
  // Flag 0 unlinks a non-directory, a symbolic link included, without looking at its target. Only
  // errors that a directory can cause here lead on to opening it.
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return Fail(PathErr("unlinkat", path, unlink_err));
  }
  // O_NOFOLLOW makes the open fail if the name is a symbolic link by now, so the recursion stays
  // inside the tree.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // Not a directory after all: the unlink failure is the answer.
    return Fail(PathErr("unlinkat", path, unlink_err));
  }
  // ReadDirFd closes fd, while the children must be removed relative to this directory, hence the
  // duplicate. It stays open during the recursion, one descriptor per level.
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto entries = ReadDirFd(fd, path);
  Error first;
  if (!entries) first = entries.error();
  if (entries && dup_fd >= 0) {
    for (const DirEntry& e : *entries) {
      auto r = RemoveAllAt(dup_fd, path, e.name);
      if (!r && !first) first = r.error();
    }
  }
  if (dup_fd >= 0) ::close(dup_fd);
  // Tried even after failures below: if the directory goes anyway, the earlier error no longer
  // matters. Otherwise the first error is returned, as it says more than the "not empty" that
  // follows from it.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
  const int rmdir_err = errno;
  if (first) return Fail(first);
  return Fail(PathErr("unlinkat", path, rmdir_err));
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathErr("fdopendir", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return Fail(PathErr("readdirent", path, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), 0};
    switch (e->d_type) {
      case DT_DIR: entry.type = S_IFDIR; break;
      case DT_REG: entry.type = S_IFREG; break;
      case DT_LNK: entry.type = S_IFLNK; break;
      case DT_FIFO: entry.type = S_IFIFO; break;
      case DT_SOCK: entry.type = S_IFSOCK; break;
      case DT_CHR: entry.type = S_IFCHR; break;
      case DT_BLK: entry.type = S_IFBLK; break;
      // Some file systems do not report a type, so it is looked up without following links. If
      // that fails too, type stays 0 and the entry is still listed.
      default: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = st.st_mode & S_IFMT;
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}


Result<std::vector<DirEntry>> ReadDir(std::string_view path_view) {
  const std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("open", path));
  return ReadDirFd(fd, path);
}

Result<void> Remove(std::string_view path_view) {
  const std::string path(path_view);
  if (::unlink(path.c_str()) == 0) return Ok();
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // ENOTDIR from rmdir means path is no directory, so the unlink error is the useful one. For a
  // full directory rmdir's ENOTEMPTY is reported instead.
  return Fail(PathErr("remove", path, errno == ENOTDIR ? unlink_err : errno));
}

Result<void> RemoveAll(std::string_view path_view) {
  const std::string path(path_view);
  if (path.empty()) return Ok();
  const std::string clean = CleanPath(path);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  // The check uses the path as given because cleaning would drop a final ".".
  const std::string_view last = std::string_view(path).substr(path.find_last_of('/') + 1);
  if (last == "." || last == "..") return Fail(PathErr("RemoveAll", path, EINVAL));
  if (clean == "/") return Fail(PathErr("RemoveAll", path, EINVAL));
  const std::string parent = DirPath(clean);
  const std::string name = clean.substr(clean.find_last_of('/') + 1);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathErr("open", parent));
  }
  auto r = RemoveAllAt(parent_fd, parent, name);
  ::close(parent_fd);
  return r;
}

}  // namespace mizo::base
