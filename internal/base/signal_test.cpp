#include "internal/base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace mizo::base {
namespace {

using namespace std::chrono_literals;

// Each scenario runs in a fresh child process (death test, "threadsafe"
// style), where no other thread exists that could take a signal with its
// default action; the exit code names the first broken expectation.
[[noreturn]] void Scenario(bool signal_before_start) {
  if (!BlockSignals({SIGINT, SIGTERM})) ::_exit(2);
  if (signal_before_start) ::kill(::getpid(), SIGTERM);
  SignalNotifier n({SIGINT, SIGTERM});
  if (!signal_before_start) {
    if (n.Context().WaitFor(50ms)) ::_exit(3);
    ::kill(::getpid(), SIGTERM);
  }
  if (!n.Context().WaitFor(5s)) ::_exit(4);
  if (n.Received() != SIGTERM) ::_exit(5);
  ::kill(::getpid(), SIGINT);  // absorbed: the process lives on
  std::this_thread::sleep_for(50ms);
  if (n.Received() != SIGTERM) ::_exit(6);
  n.Stop();
  ::kill(::getpid(), SIGTERM);  // after Stop: stays pending
  std::this_thread::sleep_for(20ms);
  ::_exit(0);
}

TEST(SignalNotifier, FirstSignalEndsContextAndLaterOnesAreAbsorbed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "signal pending before the notifier starts" : "signal while waiting");
    EXPECT_EXIT(Scenario(before), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SignalNotifier, StopWithoutSignalEndsPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!BlockSignals({SIGTERM})) ::_exit(2);
        auto start = std::chrono::steady_clock::now();
        {
          SignalNotifier n({SIGTERM});
          n.Stop();
          if (n.Context().Done() || n.Received() != 0) ::_exit(3);
        }
        ::_exit(std::chrono::steady_clock::now() - start < 2s ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether sig is pending for the process or this thread.
bool Pending(int sig) {
  sigset_t set;
  sigemptyset(&set);
  return ::sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

// Each runs in a fresh child process with SIGINT and SIGTERM blocked and the
// process-wide signal thread started, whose end action exits with 40 + sig.
// A scenario that survives exits with 0, or with the code of the first
// broken expectation.
struct StartUpCase {
  const char* name;
  std::function<void()> scenario;
  std::function<bool(int)> status;
};

[[noreturn]] void RunStartUp(const std::function<void()>& scenario, std::function<void(int)> end) {
  if (!BlockSignals({SIGINT, SIGTERM})) ::_exit(2);
  if (!EndProcessOnSignalUntilSubscribed({SIGINT, SIGTERM}, std::move(end))) ::_exit(3);
  if (EndProcessOnSignalUntilSubscribed({SIGINT, SIGTERM}, [](int) { ::_exit(9); })) ::_exit(4);
  scenario();
  ::_exit(0);
}

// Long enough for any delivery; only a broken scenario waits it out.
void AwaitEnd() {
  std::this_thread::sleep_for(10s);
  ::_exit(5);
}

TEST(SignalThread, EndsTheProcessUntilANotifierSubscribesThenDelivers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StartUpCase cases[] = {
      {"SIGTERM during start-up", [] { ::kill(::getpid(), SIGTERM); AwaitEnd(); },
       ::testing::ExitedWithCode(40 + SIGTERM)},
      {"SIGINT during start-up", [] { ::kill(::getpid(), SIGINT); AwaitEnd(); },
       ::testing::ExitedWithCode(40 + SIGINT)},
      {"signals after subscription reach the notifier; after Stop they are absorbed",
       [] {
         {
           SignalNotifier n({SIGINT, SIGTERM});
           ::kill(::getpid(), SIGTERM);
           if (!n.Context().WaitFor(5s) || n.Received() != SIGTERM) ::_exit(6);
           n.Stop();
           ::kill(::getpid(), SIGTERM);
           for (int i = 0; i < 5000 && Pending(SIGTERM); ++i) std::this_thread::sleep_for(1ms);
         }
         // Signals are taken one after the other: once a new subscriber has
         // its SIGINT, the SIGTERM before it was absorbed, not fatal.
         SignalNotifier again({SIGINT});
         ::kill(::getpid(), SIGINT);
         if (!again.Context().WaitFor(5s) || again.Received() != SIGINT) ::_exit(7);
       },
       ::testing::ExitedWithCode(0)},
  };
  for (const StartUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunStartUp(c.scenario, [](int sig) { ::_exit(40 + sig); }), c.status, "");
  }
}

TEST(SignalThread, SignalPendingBeforeItStartsEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!BlockSignals({SIGINT, SIGTERM})) ::_exit(2);
        ::kill(::getpid(), SIGTERM);
        if (!EndProcessOnSignalUntilSubscribed({SIGINT, SIGTERM}, [](int sig) { ::_exit(40 + sig); })) ::_exit(3);
        AwaitEnd();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
}

// An end action that returns, and DieBySignal itself: the process dies by
// the signal, as one that never handled it.
TEST(SignalThread, EndActionThatReturnsStillEndsByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunStartUp([] { ::kill(::getpid(), SIGTERM); AwaitEnd(); }, [](int) {}),
              ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        if (!BlockSignals({SIGINT})) ::_exit(2);
        DieBySignal(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalThread, SignalNames) {
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(1000), "signal 1000");
}

}  // namespace
}  // namespace mizo::base
