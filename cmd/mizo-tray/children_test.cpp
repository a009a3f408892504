/*
 * Runs real child processes to check how they are started and how their ends are collected: signal
 * state, reaping, error texts, the output bound and the arguments of the desktop helpers. Scripts
 * in a temporary folder take the place of programs whose outcome must be known. Tests that change
 * signals or PATH do so for the whole process and put the old state back.
 */
#include "cmd/mizo-tray/children.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/mizo-tray/desktop.h"
#include "cmd/mizo-tray/testutil_test.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

using namespace std::chrono_literals;

using testutil::WaitNonEmpty;
using testutil::WriteScript;

// The child's view of its start, from /proc: no blocked and no ignored
// signal, whatever the tray has blocked or ignored.
TEST(Children, StartWithCleanSignals) {
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &prev);
  Collected got = RunCollect({"/bin/grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"});
  // Restored before the first check, so that a failing ASSERT cannot leave the changed signal
  // state to later tests.
  pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  sigaction(SIGPIPE, &old, nullptr);

  EXPECT_FALSE(got.Err);
  // The standard signals 1 to 31; the C library's own real-time signals
  // above them are not a program's to set.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(got.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << got.output;
  EXPECT_EQ(blocked, 0u) << got.output;
  // Signal n is bit n-1, so 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE (13) would show
  // as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << got.output;
}

TEST(Children, ReaperCollectsEveryChild) {
  Reaper reaper;
  for (int i = 0; i < 3; ++i) SpawnDetached(reaper, {.argv = {"/bin/true"}});
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (reaper.Pending() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reaper.Pending(), 0u);
  // -1 with ECHILD means no child at all; a running one would give 0 and a zombie its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no zombie left to collect
  EXPECT_EQ(errno, ECHILD);
}

TEST(Children, ReaperStopsWhileAChildRunsOn) {
  pid_t pid = -1;
  {
    Reaper reaper;
    auto started = Spawn({.argv = {"/bin/sleep", "30"}});
    ASSERT_TRUE(started);
    pid = *started;
    reaper.Watch(pid);
  }  // returns although the child runs
  // Signal 0 only asks whether the pid exists. The Reaper gave the child up without waiting for
  // it, so the test has to kill and collect it itself.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Children, RunCollectResults) {
  testing::TempDir dir;
  WriteScript(dir / "ok", "echo out; echo err >&2\n");
  WriteScript(dir / "fails", "echo broken >&2; exit 3\n");
  struct Case {
    std::string prog;
    std::string want_err;
    std::string want_output;
  } cases[] = {
      {dir / "ok", "", "out\nerr\n"},
      {dir / "fails", "exit status 3", "broken\n"},
      {dir / "missing", "fork/exec " + (dir / "missing") + ": No such file or directory", ""},
  };
  for (const auto& c : cases) {
    Collected got = RunCollect({c.prog});
    EXPECT_EQ(got.Err ? got.Err.Message() : "", c.want_err) << c.prog;
    EXPECT_EQ(got.output, c.want_output) << c.prog;
  }
}

TEST(Children, OutputBeyondTheBoundIsDropped) {
  // 100000 bytes are more than a pipe holds by default on Linux (65536), so head ends with status
  // 0 only because the excess is read too.
  Collected got = RunCollect({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, 1000);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.output.size(), 1000u);
}

// The desktop helpers are found on PATH and get their arguments as given.
TEST(Desktop, HelpersGetTheirArguments) {
  testing::TempDir dir;
  WriteScript(dir / "xdg-open", "printf '%s\\n' \"$@\" >> " + (dir / "opened") + "\n");
  WriteScript(dir / "notify-send", "printf '%s|' \"$@\" > " + (dir / "notified") + "\n");
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  {
    Reaper reaper;
    Desktop desktop(reaper, "/state/tamrik-orvex-mizo");
    desktop.OpenBrowser("http://127.0.0.1:5000/");
    EXPECT_EQ(WaitNonEmpty(dir / "opened"), "http://127.0.0.1:5000/\n");
    desktop.Notify("Tamrik Orvex MIZO", "Servis pokrenut.");
    EXPECT_EQ(WaitNonEmpty(dir / "notified"), "Tamrik Orvex MIZO|Servis pokrenut.|");
    // The stub appends, so the address opened first would otherwise still be in the file and the
    // folder would not be its only line.
    std::filesystem::remove(dir / "opened");
    desktop.OpenLogFolder();
    EXPECT_EQ(WaitNonEmpty(dir / "opened"), "/state/tamrik-orvex-mizo\n");
  }
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace mizo::tray
