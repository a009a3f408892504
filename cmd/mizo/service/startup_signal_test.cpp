// End-to-end: a termination signal during `mizo serve`'s start-up ends the
// process at once instead of being held until start-up is over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/signal.h"
#include "internal/singleinstance/lock.h"

namespace mizo::cmd::e2e {
namespace {

using ServeStartUp = Sandbox;

// Watches a folder for opens of one file in it; the event that says another
// process has reached that file.
class OpenWatch {
 public:
  OpenWatch(const fs::path& dir, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // True once the file has been opened, false after timeout.
  bool Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  const int fd_;
  const std::string name_;
};

// A second `serve` on a data directory that another one holds waits up to
// 15 s for the lock; SIGTERM or SIGINT in that wait ends it at once, by the
// signal, with its line on standard error. The first one serves on.
TEST_F(ServeStartUp, SignalWhileWaitingForTheLockEndsTheSecondInstanceAtOnce) {
  Child* first = StartService();
  ASSERT_NE(first, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = base::SignalName(sig);
    SCOPED_TRACE(name);
    OpenWatch lock_opened(data(), std::string(singleinstance::LockFileName));
    Child& second = Start({"serve", "--fake-card"}, FreePort());
    ASSERT_TRUE(lock_opened.Wait(30s)) << "the second instance never tried the lock: " << second.Err();
    ASSERT_TRUE(second.Running()) << second.Err();

    const auto sent = std::chrono::steady_clock::now();
    second.Signal(sig);
    EXPECT_EQ(second.Wait(20s), -1) << "not ended by the signal: " << second.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the signal was held";
    EXPECT_EQ(second.Err(), "mizo: " + name + " during start-up; exiting\n");
  }

  EXPECT_EQ(Fetch("GET", "/health").Status, 200);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(40s), 0) << first->Err();
}

}  // namespace
}  // namespace mizo::cmd::e2e
