/*
 * Drives runShutdown with recorded steps and an in-memory log, then compares the step order, the
 * returned cause and the logged lines. Every default step goes through the fixture's Note, which
 * appends the step's name and then throws if that name is the one set in throwing_. Tests with
 * several cases empty the recorded lists before each case, so the exact counts they expect hold
 * per run. The last test is separate: it checks how fiscalLogLimits turns a retention setting into
 * age and file limits.
 */
#include "cmd/mizo/service/shutdown.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mizo/service/serve.h"

namespace mizo::cmd {
namespace {

using namespace std::chrono_literals;

// A diagnostic logger that keeps its lines, and steps that note their order.
class Shutdown : public ::testing::Test {
 protected:
  // The sink captures this and writes to mu_ and lines_. log_ is declared last, so both exist
  // before the logger is built and outlive it when the fixture is destroyed.
  Shutdown()
      : log_([this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        }) {}

  ShutdownSteps Steps() {
    ShutdownSteps s;
    s.markNotReady = [this] { Note("not ready"); };
    s.drainQueue = [this](const base::Context&) {
      Note("queue");
      return true;
    };
    s.shutdownHTTP = [this](const base::Context&) { Note("http"); };
    s.closeCard = [this] { Note("card"); };
    s.closeLog = [this] { Note("log"); };
    return s;
  }
  // The name is recorded before the throw, so a failing step still appears in steps_ and the
  // expected order is the same with or without a failure. An empty throwing_ matches no step.
  void Note(std::string step) {
    {
      std::lock_guard lk(mu_);
      steps_.push_back(step);
    }
    if (step == throwing_) throw std::runtime_error(step + " broke");
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<std::string> steps_;  // guarded by mu_
  std::string throwing_;            // the step that throws after its note
  base::Logger log_;
};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST_F(Shutdown, RunsTheStepsInOrderOnceAskedAndNamesTheCause) {
  struct Case {
    bool by_signal;
    bool by_request;
    ShutdownCause cause;
    std::string_view line;
  };
  const Case cases[] = {
      {false, true, ShutdownCause::Request, "shutdown requested via localhost API; draining"},
      {true, false, ShutdownCause::Signal, "shutdown signal received; draining"},
      {true, true, ShutdownCause::Signal, "shutdown signal received; draining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    steps_.clear();
    auto request = base::WithCancel(base::Background());
    auto signal = base::WithCancel(base::Background());
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      // The signal is cancelled first on purpose. In the case where both end, the other order
      // would let runShutdown wake on the request and read signal.Done() while it is still false,
      // giving Request now and then.
      if (c.by_signal) signal.cancel();
      if (c.by_request) request.cancel();
    });
    // Nothing runs before the trigger.
    const ShutdownCause cause = runShutdown(request.ctx, signal.ctx, Steps(), log_);
    later.join();
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(steps_, (std::vector<std::string>{"not ready", "queue", "http", "card", "log"}));
    auto lines = Lines();
    // A clean run logs the cause and nothing else: the queue step returns true and no step throws.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], std::string(c.line))) << lines[0];
  }
}

TEST_F(Shutdown, QueueThatDoesNotDrainIsLoggedAndHTTPGetsTheRestOfOneBudget) {
  auto request = base::WithCancel(base::Background());
  request.cancel();
  ShutdownSteps steps = Steps();
  steps.drainQueue = [this](const base::Context& ctx) {
    Note("queue");
    // Holds the drain until the budget context ends, so the whole 100 ms is used up before the
    // HTTP step starts.
    ctx.Wait();  // never drains
    return false;
  };
  bool http_ctx_ended = false;
  steps.shutdownHTTP = [&](const base::Context& ctx) {
    Note("http");
    http_ctx_ended = ctx.Done();
  };
  const auto start = std::chrono::steady_clock::now();
  runShutdown(request.ctx, base::Background(), steps, log_, 100 * base::Millisecond);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  // Far below the default budget of 25 s, so this also shows that the budget passed in is the one
  // applied.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(http_ctx_ended);  // the budget is shared, not renewed
  EXPECT_EQ(steps_, (std::vector<std::string>{"not ready", "queue", "http", "card", "log"}));
  auto lines = Lines();
  // The first line names the cause and the second is the warning about the queue.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[1], "WARN fiscal queue did not fully drain within shutdown budget")) << lines[1];
}

// A step that throws is logged by name and the later steps still run; a
// logger that throws stops nothing either.
TEST_F(Shutdown, ThrowingStepOrLoggerDoesNotStopTheSequence) {
  const std::vector<std::string> all = {"not ready", "queue", "http", "card", "log"};
  const std::pair<std::string, std::string_view> cases[] = {
      {"not ready", "mark not ready"},      {"queue", "drain fiscal queue"}, {"http", "shut down HTTP server"},
      {"card", "close card session"}, {"log", "close fiscal log"},
  };
  for (const auto& [step, name] : cases) {
    SCOPED_TRACE(step);
    lines_.clear();
    steps_.clear();
    throwing_ = step;
    auto request = base::WithCancel(base::Background());
    // The request has ended before the call, so the wait is over at once and the case needs no
    // second thread.
    request.cancel();
    EXPECT_EQ(runShutdown(request.ctx, base::Background(), Steps(), log_), ShutdownCause::Request);
    EXPECT_EQ(steps_, all);
    auto lines = Lines();
    // The cause line comes first, then one error for the failing step. With throwing_ set to
    // "card", the second line carries step="close card session" and err="card broke".
    ASSERT_EQ(lines.size(), 2u);
    const std::string want = fmt::format(R"(ERROR shutdown step failed step="{}" err="{} broke")", name, step);
    EXPECT_TRUE(Contains(lines[1], want)) << lines[1];
  }

  // From here only the logger fails. Both the cause line and the queue warning throw, and all five
  // steps must still be recorded.
  throwing_.clear();
  steps_.clear();
  const base::Logger broken([](std::string_view) { throw std::runtime_error("log broke"); });
  auto signal = base::WithCancel(base::Background());
  signal.cancel();
  ShutdownSteps steps = Steps();
  steps.drainQueue = [this](const base::Context&) {
    Note("queue");
    return false;  // its warning throws too
  };
  EXPECT_EQ(runShutdown(base::Background(), signal.ctx, steps, broken), ShutdownCause::Signal);
  EXPECT_EQ(steps_, all);
}

TEST(FiscalLogLimits, RetentionBelowOneMeansThirtyDays) {
  struct Case {
    int retention;
    LogLimits want;
  };
  // The file limit is the age in days plus 15: 1 gives 16 and 10 gives 25. Values of 0 and -3 fall
  // back to 30 days, hence 45 files.
  for (const Case& c : {Case{0, {30, 45}}, Case{-3, {30, 45}}, Case{1, {1, 16}}, Case{10, {10, 25}}}) {
    SCOPED_TRACE(c.retention);
    const LogLimits got = fiscalLogLimits(c.retention);
    EXPECT_EQ(got.MaxAgeDays, c.want.MaxAgeDays);
    EXPECT_EQ(got.MaxFiles, c.want.MaxFiles);
  }
}

}  // namespace
}  // namespace mizo::cmd
