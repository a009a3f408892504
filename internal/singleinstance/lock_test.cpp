#include "internal/singleinstance/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace mizo::singleinstance {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string LockPath() const { return dir_ + "/mizo.lock"; }
  // The whole refusal: the platform's error alone after the colon.
  std::string HeldText() const {
    return "another MIZO instance already owns " + dir_ + " (lock " + LockPath() + "): resource temporarily unavailable";
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void ExpectHeldElsewhere(const base::Result<Lock>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), HeldText());
    EXPECT_EQ(base::Errno(r.error()), EWOULDBLOCK) << r.error().Message();
  }

  // Whether process pid has no descriptor open on path, waiting up to 10 s.
  static bool WaitUntilClosedIn(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(10); steady_clock::now() < deadline;) {
      bool open = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code rec;
        if (std::filesystem::read_symlink(e.path(), rec).string() == path) open = true;
      }
      if (!ec && !open) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(SingleInstance, SecondAcquireFailsUntilRelease) {
  const mode_t old = ::umask(0);
  auto first = Acquire(dir_ + "/");  // missing directory, trailing separator
  ::umask(old);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());

  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(LockPath()), std::to_string(::getpid()) + "\n");

  ExpectHeldElsewhere(Acquire(dir_));

  first->Release();
  EXPECT_FALSE(first->Held());
  first->Release();  // twice is fine
  Lock absent;
  absent.Release();
  EXPECT_TRUE(std::filesystem::exists(LockPath())) << "the lock file is never deleted";

  auto again = Acquire(dir_);
  ASSERT_TRUE(again) << again.error().Message();

  // Moving hands the lock over; destroying the holder releases it.
  {
    Lock moved = std::move(*again);
    EXPECT_FALSE(again->Held());
    ExpectHeldElsewhere(Acquire(dir_));
  }
  EXPECT_TRUE(Acquire(dir_));
}

TEST_F(SingleInstance, StaleFileDoesNotBlock) {
  std::filesystem::create_directories(dir_);
  std::ofstream(LockPath()) << "99999999\nleft by a crashed process\n";
  auto lock = Acquire(dir_);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Read(LockPath()), std::to_string(::getpid()) + "\n");
}

TEST_F(SingleInstance, CreateAndOpenFailures) {
  std::ofstream(root_ + "/file") << "x";
  auto r = Acquire(root_ + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("single-instance: create " + root_ + "/file/sub: mkdir ", 0), 0u)
      << r.error().Message();

  std::filesystem::create_directories(dir_ + "/mizo.lock");  // a directory cannot be opened for writing
  r = Acquire(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("single-instance: open lock: open " + LockPath() + ": ", 0), 0u)
      << r.error().Message();
}

// Another process holds the lock while it lives; a child it started does
// not keep the lock after it is gone, whatever way it went.
TEST_F(SingleInstance, OtherProcessesAndTheirChildren) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder: take the lock, start a long-running program, report its
    // pid, wait for the word and exit without releasing, as a crash would.
    auto lock = Acquire(dir_);
    pid_t sleeper = -1;
    if (lock) {
      char arg0[] = "sleep", arg1[] = "30";
      char* argv[] = {arg0, arg1, nullptr};
      if (::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) sleeper = -1;
    }
    [[maybe_unused]] ssize_t w = ::write(to_parent[1], &sleeper, sizeof sleeper);
    char go;
    [[maybe_unused]] ssize_t r = ::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(to_parent[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(to_parent[0]);
  ASSERT_GT(sleeper, 0) << "the holder could not lock or start its child";
  // posix_spawn returns once the child's exec has begun; its copy of the
  // close-on-exec lock descriptor goes a moment later, and on a loaded
  // machine that moment can come after the holder's exit.
  ASSERT_TRUE(WaitUntilClosedIn(sleeper, LockPath())) << "the child kept the lock file open";

  ExpectHeldElsewhere(Acquire(dir_));

  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);

  // The holder is gone, its child still runs: the lock is free.
  ASSERT_EQ(::kill(sleeper, 0), 0) << "the child must still be alive for this check";
  auto lock = Acquire(dir_);
  EXPECT_TRUE(lock) << lock.error().Message();
  ::kill(sleeper, SIGKILL);
  // The sleeper was re-parented when the holder exited; reap it if it is ours.
  ::waitpid(sleeper, &status, WNOHANG);
}

TEST_F(SingleInstance, AcquireWaitGivesUpAfterItsWait) {
  auto held = Acquire(dir_);
  ASSERT_TRUE(held);
  struct Case {
    base::Duration timeout;
    milliseconds at_least, below;
  } cases[] = {
      {1200 * base::Millisecond, milliseconds(1200), milliseconds(2000)},
      // Shorter than one retry interval: one attempt, or two at most.
      {100 * base::Millisecond, milliseconds(0), milliseconds(700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.String());
    const auto start = steady_clock::now();
    auto r = AcquireWait(dir_, c.timeout);
    const auto elapsed = steady_clock::now() - start;
    ExpectHeldElsewhere(r);
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
}

TEST_F(SingleInstance, AcquireWaitSucceedsSoonAfterTheHolderLetsGo) {
  auto held = Acquire(dir_);
  ASSERT_TRUE(held);
  const auto start = steady_clock::now();
  std::thread holder([&] {
    std::this_thread::sleep_for(milliseconds(700));
    held->Release();
  });
  auto r = AcquireWait(dir_, 10 * base::Second);
  const auto elapsed = steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(elapsed, milliseconds(700));
  EXPECT_LT(elapsed, milliseconds(700 + 300 + 400));
}

}  // namespace
}  // namespace mizo::singleinstance
