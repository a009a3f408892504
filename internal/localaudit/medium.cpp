/*
 * Implements descriptor-based reading, comparing and writing of a medium's entries. Operations
 * that take an entry name run CheckName before their first system call. Reads pass through Lstat,
 * RegularFile and OpenRegular, which check the entry before and after opening it, and end in
 * ReadAll, which enforces the limit. WriteAtomic takes its own path: temporary file, flush,
 * rename, folder flush. Entries of the wrong kind come back as RefusedEntryError and oversized
 * files as TooLargeError, so that callers such as Compare can tell them from plain system errors.
 */
#include "internal/localaudit/medium.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/storage/atomic.h"

namespace mizo::localaudit {
namespace {

constexpr size_t ReadChunk = 64 * 1024;

bool ValidName(std::string_view name) {
  // A NUL would end the name early at c_str(), and the system call would then act on another entry
  // than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<void> CheckName(std::string_view name) {
  if (ValidName(name)) return base::Ok();
  return base::Fail(base::Errorf("local audit: invalid medium entry name {}", base::Quote(name)));
}

base::Error Refused(std::string path, std::string reason) {
  return base::Make<RefusedEntryError>(std::move(path), std::move(reason));
}

// Why an entry of type mode is not a regular file.
std::string NotRegular(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "folder, not a regular file";
  return "not a regular file";
}

using base::Fd;

// Reads from the current position to the end of the file and leaves fd open for its owner; path
// serves the error texts only.
base::Result<std::string> ReadAll(int fd, const std::string& path, uint64_t limit) {
  std::string out;
  char buf[ReadChunk];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path));
    }
    if (n == 0) return out;
    // out never grows past limit, so the subtraction cannot wrap. With limit 10, a file of 11
    // bytes fails on 11 > 10 - 0, while one of 10 passes and the next read returns 0.
    if (static_cast<uint64_t>(n) > limit - out.size()) return base::Fail(base::Make<TooLargeError>(path, limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

// Supplies the number in a temporary file's name. GRND_NONBLOCK keeps it from waiting for the
// kernel's random pool; without a full four bytes, the process id and a stack address are mixed in
// instead. Repeated values do no harm, since WriteAtomic creates with O_EXCL and tries again.
uint32_t RandomSuffix() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v ^= static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return v;
}

}  // namespace

std::string RefusedEntryError::Message() const { return "local audit: refusing " + base::Quote(path) + ": " + reason; }

std::string TooLargeError::Message() const { return path + " exceeds " + std::to_string(limit) + " bytes"; }

base::Result<MediumDir> MediumDir::OpenRoot(std::string_view path_view, bool follow_link) {
  std::string path(path_view);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together a link can also be reported as ENOTDIR, the code a
    // plain file gives, so lstat has to tell the two apart.
    if (!follow_link && (err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(Refused(path, "symbolic link"));
    }
    return base::Fail(base::PathErr("open", path, err));
  }
  return MediumDir(fd, std::move(path));
}

MediumDir& MediumDir::operator=(MediumDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left in other keeps its destructor from closing the descriptor that now belongs here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

MediumDir::~MediumDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string MediumDir::Child(std::string_view name) const { return path_ + "/" + std::string(name); }

base::Result<struct stat> MediumDir::Lstat(std::string_view name) const {
  MIZO_TRY_VOID(CheckName(name));
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(base::PathErr("lstat", Child(name)));
  return st;
}

base::Result<MediumDir> MediumDir::Open(std::string_view name) const {
  MIZO_TRY_VOID(CheckName(name));
  const std::string n(name);
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW on a link fails with ELOOP, O_DIRECTORY on a file with
    // ENOTDIR: name the refusal rather than the errno.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return base::Fail(Refused(Child(name), S_ISLNK(st.st_mode) ? "symbolic link" : "not a folder"));
      }
    }
    return base::Fail(base::PathErr("open", Child(name), err));
  }
  return MediumDir(fd, Child(name));
}

base::Result<MediumDir> MediumDir::MakeAndOpen(std::string_view name, mode_t mode) const {
  MIZO_TRY_VOID(CheckName(name));
  const std::string n(name);
  // mkdirat never follows a link at name: an existing link gives EEXIST,
  // and Open then refuses it.
  if (::mkdirat(fd_, n.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::PathErr("mkdir", Child(name)));
  return Open(name);
}

base::Result<std::vector<base::DirEntry>> MediumDir::List() const {
  // ReadDirFd gets a duplicate, so fd_ itself stays available for later calls.
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::PathErr("open", path_));
  // The duplicate shares the descriptor's position with earlier listings.
  if (::lseek(dup, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(dup);
    return base::Fail(base::PathErr("seek", path_, err));
  }
  return base::ReadDirFd(dup, path_);
}

base::Result<struct stat> MediumDir::RegularFile(std::string_view name) const {
  struct stat st = MIZO_TRY(Lstat(name));
  if (!S_ISREG(st.st_mode)) return base::Fail(Refused(Child(name), NotRegular(st.st_mode)));
  return st;
}

// The caller owns the returned descriptor; ReadFile and Compare hand it to an Fd at once.
base::Result<int> MediumDir::OpenRegular(std::string_view name) const {
  // This check comes before the open because merely opening a device node can have effects on the
  // device.
  const struct stat before = MIZO_TRY(RegularFile(name));
  const std::string n(name);
  // O_NONBLOCK: should a FIFO replace the file after the check, opening it
  // still returns at once, and fstat below refuses it.
  Fd fd(::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return base::Fail(Refused(Child(name), "symbolic link"));
    return base::Fail(base::PathErr("open", Child(name)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", Child(name)));
  // Another file put under the name between check and open shows up by its inode or device number,
  // even if it is a regular file too.
  if (!S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
    return base::Fail(Refused(Child(name), NotRegular(st.st_mode)));
  }
  // Back to blocking reads, as for any regular file.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

base::Result<std::string> MediumDir::ReadFile(std::string_view name, uint64_t limit) const {
  Fd fd(MIZO_TRY(OpenRegular(name)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", Child(name)));
  if (static_cast<uint64_t>(st.st_size) > limit) return base::Fail(base::Make<TooLargeError>(Child(name), limit));
  // The size is checked again while reading: the file may grow meanwhile.
  return ReadAll(fd.get(), Child(name), limit);
}

base::Result<Comparison> MediumDir::Compare(std::string_view name, std::string_view data) const {
  auto st = RegularFile(name);
  if (!st) {
    if (base::IsNotExist(st.error())) return Comparison::Absent;
    return base::Fail(st.error());
  }
  // Sizes are compared before opening, so a file of another length is Differs even when it could
  // not be read.
  if (static_cast<uint64_t>(st->st_size) != data.size()) return Comparison::Differs;
  auto fd = OpenRegular(name);
  if (!fd) {
    // A refusal stays an error; other failures to open, such as missing permission, become the
    // result Unreadable.
    if (base::As<RefusedEntryError>(fd.error()) != nullptr) return base::Fail(fd.error());
    return Comparison::Unreadable;
  }
  Fd owned(*fd);
  // The limit is the size of data, so a file that has grown since the size check ends in
  // TooLargeError, which counts as Differs.
  auto content = ReadAll(owned.get(), Child(name), data.size());
  if (!content) return base::As<TooLargeError>(content.error()) ? Comparison::Differs : Comparison::Unreadable;
  return *content == data ? Comparison::Equal : Comparison::Differs;
}

base::Result<void> MediumDir::WriteAtomic(std::string_view name, std::string_view data, mode_t perm) const {
  MIZO_TRY_VOID(CheckName(name));
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    return base::Fail(Refused(Child(name), S_ISLNK(st.st_mode) ? "symbolic link" : "folder, not a file"));
  }

  std::string tmp;
  int raw = -1;
  // Picks a new name while the last one is taken. Any error but EEXIST ends the loop at once, and
  // EEXIST ends it on try 1001, when attempt is 1000.
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = std::string(storage::TempPrefix) + std::to_string(RandomSuffix());
    raw = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && (errno != EEXIST || attempt >= 1000)) {
      return base::Fail(base::PathErr("createtemp", Child(storage::TempPrefix) + "*"));
    }
  }
  Fd fd(raw);
  bool renamed = false;
  // Removes the temporary file on each return before the rename has succeeded. It refers to
  // renamed, so setting that flag disarms it, and it is declared after tmp so that the name still
  // exists when it runs.
  struct Cleanup {
    int dir;
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, tmp.c_str(), 0);
    }
  } cleanup{fd_, tmp, renamed};

  // The umask does not apply to fchmod, so the file gets exactly perm.
  if (::fchmod(fd.get(), perm & 07777) != 0) return base::Fail(base::PathErr("chmod", Child(tmp)));
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t w = ::write(fd.get(), rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("write", Child(tmp)));
    }
    // Zero bytes written would repeat the loop without progress, and errno is not set in that
    // case, hence the explicit EIO.
    if (w == 0) return base::Fail(base::PathErr("write", Child(tmp), EIO));
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // The content must be on the medium before the rename, or a crash could leave name pointing at
  // incomplete data.
  if (::fsync(fd.get()) != 0) return base::Fail(base::PathErr("sync", Child(tmp)));
  // release() keeps Fd from closing the descriptor a second time; the result counts because close
  // can report a late write error.
  if (::close(fd.release()) != 0) return base::Fail(base::PathErr("close", Child(tmp)));
  // renameat replaces a link that appeared meanwhile rather than following it.
  if (::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0) {
    return base::Fail(base::PathErr("rename", Child(tmp) + " " + Child(name)));
  }
  renamed = true;
  // The rename is already done here, so this error means that name holds the new content but may
  // not survive a power loss.
  if (::fsync(fd_) != 0) {
    return base::Fail(base::Wrapf("fsync directory for durability: {}", base::PathErr("sync", path_)));
  }
  return base::Ok();
}

}  // namespace mizo::localaudit
