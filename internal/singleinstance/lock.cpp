/*
 * Guards a directory with a non-blocking flock on a file inside it. Acquire makes the directory,
 * opens the file, locks it and only then records the process id; the returned Lock owns the
 * descriptor until it is released, moved or destroyed. AcquireWait repeats that whole sequence
 * until a deadline.
 */
#include "internal/singleinstance/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace mizo::singleinstance {
namespace {

constexpr base::Duration RetryInterval = 300 * base::Millisecond;

// Exclusive lock on the whole file, without waiting.
int Flock(int fd) {
  int rc;
  // A signal may interrupt the call, which says nothing about the lock, so only EINTR is retried;
  // a lock held elsewhere returns at once.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void Funlock(int fd) { ::flock(fd, LOCK_UN); }

// The platform's error alone ("resource temporarily unavailable"), as Go
// prints a bare errno; the errno stays reachable through the cause.
base::Error PlatformErr(int err_no) {
  const base::Error syscall = base::SyscallErr("flock", err_no);
  std::string text = syscall.Message();
  text.erase(0, text.find(": ") + 2);
  return base::Make<base::TextError>(std::move(text), std::vector<base::Error>{syscall});
}

}  // namespace

Lock::Lock(Lock&& other) noexcept : f_(other.f_) { other.f_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or its descriptor would be lost while still locked.
    Release();
    f_ = other.f_;
    other.f_ = -1;
  }
  return *this;
}

Lock::~Lock() { Release(); }

void Lock::Release() {
  if (f_ < 0) return;
  Funlock(f_);
  ::close(f_);
  // Marks the lock absent, so a later Release or the destructor cannot close a reused descriptor
  // number.
  f_ = -1;
}

base::Result<Lock> Acquire(std::string_view dir_view) {
  const std::string dir(dir_view);
  if (auto made = base::MkdirAll(dir, 0700); !made) {
    return base::Fail(base::Wrapf("single-instance: create {}: {}", dir, made.error()));
  }
  const std::string path = base::JoinPath({dir, LockFileName});
  // No O_TRUNC here: the lock is not yet held, and truncating would wipe the current holder's id.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return base::Fail(base::Wrapf("single-instance: open lock: {}", base::PathErr("open", path, err)));
  }
  if (Flock(fd) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Wrapf("another MIZO instance already owns {} (lock {}): {}", dir, path,
                                  PlatformErr(err)));
  }
  // The id is informative only; failing to write it does not weaken the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, so a shorter id leaves no tail of a longer one.
  [[maybe_unused]] int truncated = ::ftruncate(fd, 0);
  [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  return Lock(fd);
}

base::Result<Lock> AcquireWait(std::string_view dir, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = Acquire(dir);
    // The deadline is checked after an attempt, so even a zero timeout tries once. With 100 ms, a
    // failed first try is normally followed by a second at about 300 ms, past the deadline.
    if (lock || std::chrono::steady_clock::now() > deadline) return lock;
    std::this_thread::sleep_for(RetryInterval.ToChrono());
  }
}

}  // namespace mizo::singleinstance
