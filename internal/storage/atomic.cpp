#include "internal/storage/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace mizo::storage {
namespace {

constexpr mode_t DirMode = 0700;

base::Error Inject(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : base::Error(); }

// Flushes a directory so that the entries created or renamed in it survive a
// power loss. sync_fault stands in for a failing fsync.
base::Result<void> SyncDir(const std::string& dir, const base::Error& sync_fault = {}) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int open_errno = errno;
    return base::Fail(base::Wrapf("open directory for durability: {}", base::PathErr("open", dir, open_errno)));
  }
  base::Error err = sync_fault;
  if (!err && ::fsync(fd) != 0) {
    const int sync_errno = errno;
    err = base::PathErr("sync", dir, sync_errno);
  }
  ::close(fd);
  if (err) return base::Fail(base::Wrapf("fsync directory for durability: {}", err));
  return base::Ok();
}

// The directories that creating dir will add, deepest first.
std::vector<std::string> MissingDirs(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string d = dir;; d = base::DirPath(d)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(d);
    if (d == "/" || d == ".") break;
  }
  return missing;
}

// Creates dir with its parents (mode 0700) and, when anything was created,
// flushes each parent that gained an entry, so that a file later made durable
// inside dir is not lost with a directory that never reached the medium.
base::Result<void> MakeDirDurable(const std::string& dir) {
  std::vector<std::string> missing = MissingDirs(dir);
  MIZO_TRY_VOID(base::MkdirAll(dir, DirMode));
  for (const std::string& d : missing) MIZO_TRY_VOID(SyncDir(base::DirPath(d)));
  return base::Ok();
}

// A path error from errno (or err_no when given), read before any text is built.
base::Error LastErr(const char* op, const std::string& path, int err_no = 0) {
  if (err_no == 0) err_no = errno;
  return base::PathErr(op, path, err_no);
}

uint32_t RandomSuffix() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(ns) ^ static_cast<uint32_t>(::getpid()) * 2654435761u;
}

// The temporary file: closed when still open, and removed unless it became
// the target. (Removing it by name after the rename could hit another
// writer's temporary file that happens to reuse the name.)
struct TempFile {
  int fd = -1;
  std::string name;
  bool renamed = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!name.empty() && !renamed) ::unlink(name.c_str());
  }
};

base::Result<void> CreateTemp(const std::string& dir, TempFile& tmp) {
  const std::string prefix = dir + "/" + std::string(TempPrefix);
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + std::to_string(RandomSuffix());
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.name = std::move(name);
      return base::Ok();
    }
    const int err = errno;
    if (err == EEXIST && attempt < 10000) continue;
    return base::Fail(base::PathErr("createtemp", prefix + "*", err));
  }
}

base::Result<void> WriteAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return base::Fail(base::PathErr("write", name, err));
    }
    if (n == 0) return base::Fail(base::PathErr("write", name, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Names in a directory, sorted bytewise; nothing when it cannot be read.
std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Sweeper {
 public:
  Sweeper(base::Duration max_age, base::Time now) : max_age_(max_age), now_(now) {}

  void Visit(const std::string& path, std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& child_name : ReadDirNames(path)) {
        const std::string child = base::JoinPath({path, child_name});
        struct stat child_st {};
        if (::lstat(child.c_str(), &child_st) != 0) continue;
        Visit(child, child_name, child_st);
      }
      return;
    }
    if (!name.starts_with(TempPrefix)) return;
    const base::Time mtime = base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (now_.Sub(mtime) < max_age_) return;
    if (::unlink(path.c_str()) != 0) return;
    result_.Removed.push_back(path);
    result_.Bytes += static_cast<int64_t>(st.st_size);
  }

  SweepResult Take() { return std::move(result_); }

 private:
  base::Duration max_age_;
  base::Time now_;
  SweepResult result_;
};

}  // namespace

base::Result<SweepResult> SweepTempFiles(std::string_view root_view, base::Duration max_age, base::Time now) {
  const std::string root(root_view);
  Sweeper sweeper(max_age, now);
  // The root itself may be a symbolic link (a data directory moved to
  // another disk); only links below it are left alone.
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    const size_t slash = root.find_last_of('/');
    sweeper.Visit(root, slash == std::string::npos ? root_view : root_view.substr(slash + 1), st);
  }
  return sweeper.Take();
}

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAtomic(path, data, perm, nullptr);
}

base::Result<void> WriteAtomic(std::string_view path_view, std::string_view data, mode_t perm,
                               const WriteFault& fault) {
  const std::string path(path_view);
  const std::string dir = base::DirPath(path);

  if (base::Error e = Inject(fault, WriteStep::MakeDir)) return base::Fail(e);
  MIZO_TRY_VOID(MakeDirDurable(dir));

  TempFile tmp;
  if (base::Error e = Inject(fault, WriteStep::CreateTemp)) return base::Fail(e);
  MIZO_TRY_VOID(CreateTemp(dir, tmp));

  // The mode is set before any byte is written, so the content is never
  // readable under a wider mode than asked.
  if (base::Error e = Inject(fault, WriteStep::Chmod)) return base::Fail(e);
  if (::fchmod(tmp.fd, perm & 07777) != 0) return base::Fail(LastErr("chmod", tmp.name));

  if (base::Error e = Inject(fault, WriteStep::Write)) return base::Fail(e);
  MIZO_TRY_VOID(WriteAll(tmp.fd, tmp.name, data));

  if (base::Error e = Inject(fault, WriteStep::Sync)) return base::Fail(e);
  if (::fsync(tmp.fd) != 0) return base::Fail(LastErr("sync", tmp.name));

  if (base::Error e = Inject(fault, WriteStep::Close)) return base::Fail(e);
  const int rc = ::close(tmp.fd);
  const int close_errno = errno;
  tmp.fd = -1;  // closed even when close reports an error
  if (rc != 0) return base::Fail(LastErr("close", tmp.name, close_errno));

  if (base::Error e = Inject(fault, WriteStep::Rename)) return base::Fail(e);
  if (::rename(tmp.name.c_str(), path.c_str()) != 0) {
    // Go's *os.LinkError text: "rename OLD NEW: reason".
    const int err = errno;
    return base::Fail(base::PathErr("rename", tmp.name + " " + path, err));
  }
  tmp.renamed = true;

  return SyncDir(dir, Inject(fault, WriteStep::SyncDir));
}

}  // namespace mizo::storage
