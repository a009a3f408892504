#include "internal/storage/atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/storage/regular.h"

namespace mizo::storage {
namespace {

constexpr mode_t DirMode = 0700;

base::Error Inject(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : base::Error(); }

// The seams' calls with the platform's in place of the missing ones.
DurableCalls Complete(DurableCalls calls) {
  DurableCalls platform = PlatformCalls();
  if (!calls.Write) calls.Write = std::move(platform.Write);
  if (!calls.SyncFile) calls.SyncFile = std::move(platform.SyncFile);
  if (!calls.Rename) calls.Rename = std::move(platform.Rename);
  if (!calls.Link) calls.Link = std::move(platform.Link);
  if (!calls.SyncDir) calls.SyncDir = std::move(platform.SyncDir);
  return calls;
}

// Flushes a directory so that the entries created or renamed in it survive a
// power loss. sync_fault stands in for a failing fsync.
base::Result<void> SyncDir(const DurableCalls& calls, const std::string& dir, const base::Error& sync_fault = {}) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int open_errno = errno;
    return base::Fail(base::Wrapf("open directory for durability: {}", base::PathErr("open", dir, open_errno)));
  }
  base::Error err = sync_fault;
  if (!err && calls.SyncDir(fd, dir) != 0) {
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
base::Result<void> MakeDirDurable(const DurableCalls& calls, const std::string& dir) {
  std::vector<std::string> missing = MissingDirs(dir);
  MIZO_TRY_VOID(base::MkdirAll(dir, DirMode));
  for (const std::string& d : missing) MIZO_TRY_VOID(SyncDir(calls, base::DirPath(d)));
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

base::Result<void> WriteAll(const DurableCalls& calls, int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = calls.Write(fd, data.data(), data.size());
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

class Sweeper {
 public:
  Sweeper(base::Duration max_age, base::Time now) : max_age_(max_age), now_(now) {}

  void Visit(const std::string& path, std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      // An unreadable directory is passed over like an unreadable entry.
      auto entries = base::ReadDir(path);
      if (!entries) return;
      for (const base::DirEntry& e : *entries) {
        const std::string child = base::JoinPath({path, e.name});
        struct stat child_st {};
        if (::lstat(child.c_str(), &child_st) != 0) continue;
        Visit(child, e.name, child_st);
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

namespace {

// A conflict: to names an existing entry.
base::Error Conflict(const std::string& to, base::Error cause, bool compared) {
  return base::Make<ConflictError>(to, std::move(cause), compared);
}

// Moves from to to without ever replacing to. *linked tells that the
// fallback left from in place as a second name.
base::Result<void> MoveNoReplace(const DurableCalls& calls, const std::string& from, const std::string& to,
                                 bool* linked) {
  *linked = false;
  if (calls.Rename(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return base::Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot rename without replacing: a hard link fails on
    // an existing name just the same.
    if (calls.Link(from.c_str(), to.c_str()) == 0) {
      *linked = true;
      return base::Ok();
    }
    err = errno;
    base::Error link_err = base::PathErr("link", from + " " + to, err);
    if (err == EEXIST) return base::Fail(Conflict(to, std::move(link_err), false));
    return base::Fail(std::move(link_err));
  }
  // Go's *os.LinkError text: "rename OLD NEW: reason".
  base::Error rename_err = base::PathErr("rename", from + " " + to, err);
  if (err == EEXIST) return base::Fail(Conflict(to, std::move(rename_err), false));
  return base::Fail(std::move(rename_err));
}

// Whether the file at path holds exactly data; when it does, it is flushed,
// since the write that made it may have ended before its own flushes.
bool HoldsFlushed(const DurableCalls& calls, const std::string& path, std::string_view data) {
  struct stat st {};
  auto fd = OpenRegular(AT_FDCWD, path, path, &st);
  if (!fd) return false;
  bool same = static_cast<uint64_t>(st.st_size) == data.size();
  if (same) {
    auto existing = ReadOpened(*fd, path, data.size());
    same = existing && *existing == data;
  }
  const bool synced = same && calls.SyncFile(*fd) == 0;
  ::close(*fd);
  return synced;
}

base::Result<void> Write(std::string_view path_view, std::string_view data, mode_t perm, bool no_replace,
                         const WriteSeams& seams) {
  const std::string path(path_view);
  const std::string dir = base::DirPath(path);
  const WriteFault& fault = seams.Fault;
  const DurableCalls calls = Complete(seams.Calls);

  if (base::Error e = Inject(fault, WriteStep::MakeDir)) return base::Fail(e);
  MIZO_TRY_VOID(MakeDirDurable(calls, dir));

  TempFile tmp;
  if (base::Error e = Inject(fault, WriteStep::CreateTemp)) return base::Fail(e);
  MIZO_TRY_VOID(CreateTemp(dir, tmp));

  // The mode is set before any byte is written, so the content is never
  // readable under a wider mode than asked.
  if (base::Error e = Inject(fault, WriteStep::Chmod)) return base::Fail(e);
  if (::fchmod(tmp.fd, perm & 07777) != 0) return base::Fail(LastErr("chmod", tmp.name));

  if (base::Error e = Inject(fault, WriteStep::Write)) return base::Fail(e);
  MIZO_TRY_VOID(WriteAll(calls, tmp.fd, tmp.name, data));

  if (base::Error e = Inject(fault, WriteStep::Sync)) return base::Fail(e);
  if (calls.SyncFile(tmp.fd) != 0) return base::Fail(LastErr("sync", tmp.name));

  if (base::Error e = Inject(fault, WriteStep::Close)) return base::Fail(e);
  const int rc = ::close(tmp.fd);
  const int close_errno = errno;
  tmp.fd = -1;  // closed even when close reports an error
  if (rc != 0) return base::Fail(LastErr("close", tmp.name, close_errno));

  if (base::Error e = Inject(fault, WriteStep::Rename)) return base::Fail(e);
  if (!no_replace) {
    if (calls.Rename(tmp.name.c_str(), path.c_str(), 0) != 0) {
      // Go's *os.LinkError text: "rename OLD NEW: reason".
      const int err = errno;
      return base::Fail(base::PathErr("rename", tmp.name + " " + path, err));
    }
    tmp.renamed = true;
  } else {
    bool linked = false;
    auto moved = MoveNoReplace(calls, tmp.name, path, &linked);
    if (moved) {
      // After a link the temporary name is still ours to remove.
      if (linked) ::unlink(tmp.name.c_str());
      tmp.renamed = true;
    } else {
      const auto* conflict = base::As<ConflictError>(moved.error());
      if (conflict == nullptr) return moved;
      if (!HoldsFlushed(calls, path, data)) return base::Fail(Conflict(path, conflict->cause, true));
      // Same bytes: written already; the temporary file goes, the folder is
      // flushed below as for a new entry.
    }
  }

  return SyncDir(calls, dir, Inject(fault, WriteStep::SyncDir));
}

}  // namespace

DurableCalls PlatformCalls() {
  return DurableCalls{
      .Write = [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      .SyncFile = [](int fd) { return ::fsync(fd); },
      .Rename = [](const char* from, const char* to,
                   unsigned flags) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags); },
      .Link = [](const char* from, const char* to) { return ::link(from, to); },
      .SyncDir = [](int fd, const std::string&) { return ::fsync(fd); },
  };
}

base::Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
  const std::string from_path(from);
  bool linked = false;
  MIZO_TRY_VOID(MoveNoReplace(PlatformCalls(), from_path, std::string(to), &linked));
  if (linked && ::unlink(from_path.c_str()) != 0) return base::Fail(base::PathErr("remove", from_path));
  return base::Ok();
}

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm) {
  return Write(path, data, perm, false, {});
}

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm, const WriteFault& fault) {
  return Write(path, data, perm, false, WriteSeams{.Fault = fault, .Calls = {}});
}

base::Result<void> WriteAtomic(std::string_view path, std::string_view data, mode_t perm, const WriteSeams& seams) {
  return Write(path, data, perm, false, seams);
}

base::Result<void> WriteAtomicNoReplace(std::string_view path, std::string_view data, mode_t perm) {
  return Write(path, data, perm, true, {});
}

base::Result<void> WriteAtomicNoReplace(std::string_view path, std::string_view data, mode_t perm,
                                        const WriteSeams& seams) {
  return Write(path, data, perm, true, seams);
}

}  // namespace mizo::storage
