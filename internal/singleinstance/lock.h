// At most one process at a time works on a directory.
//
// The holder keeps an exclusive advisory lock (flock) on "mizo.lock" in that
// directory. The operating system drops it when the holder exits in any
// way, crashes included, so a stale file never blocks. The file holds the
// holder's process id, for people only; it is never deleted. The descriptor
// is close-on-exec: programs the holder starts never keep the lock alive.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/errors.h"

namespace mizo::singleinstance {

// The lock file's name inside the locked directory.
inline constexpr std::string_view LockFileName = "mizo.lock";

// A held lock, or an absent one (default-constructed, moved from, or
// released). Move-only; destroying a held Lock releases it. Not safe for
// concurrent use of one Lock from several threads.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Gives the lock up and closes the file; does nothing when absent, so it
  // may be called twice.
  void Release();
  bool Held() const { return f_ >= 0; }

 private:
  friend base::Result<Lock> Acquire(std::string_view dir);
  explicit Lock(int fd) : f_(fd) {}
  int f_ = -1;  // the open lock file
};

// One attempt: creates dir (mode 0700) and "mizo.lock" in it (mode 0600),
// takes the lock without waiting and writes the process id. While another
// open file of the same lock file holds it, in this process or another,
// fails with "another MIZO instance already owns DIR (lock FILE): CAUSE".
base::Result<Lock> Acquire(std::string_view dir);

// Repeats Acquire every 300 ms until it succeeds or timeout has passed, then
// returns the last attempt's error. Every error is retried alike. Blocks the
// caller.
base::Result<Lock> AcquireWait(std::string_view dir, base::Duration timeout);

}  // namespace mizo::singleinstance
