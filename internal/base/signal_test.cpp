#include "internal/base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace mizo::base
