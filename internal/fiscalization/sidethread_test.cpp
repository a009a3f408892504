#include "internal/fiscalization/sidethread.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"

namespace mizo::fiscalization {
namespace {

// Runs the task elsewhere, lets its holder work meanwhile, and is the
// holder's alone until the holder has waited.
TEST(SideThread, RunsBesideItsHolderAndIsHeldUntilWaitedFor) {
  SideThread side;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id ran_on;
  bool finished = false;
  ASSERT_TRUE(side.Begin([&] {
    ran_on = std::this_thread::get_id();
    released.wait();
    finished = true;
  }));

  // While the task waits for the holder, nobody else gets the thread.
  bool other_ran = false;
  EXPECT_FALSE(side.Begin([&] { other_ran = true; }));
  std::thread other([&] { EXPECT_FALSE(side.Begin([&] { other_ran = true; })); });
  other.join();

  release.set_value();
  side.Wait();
  EXPECT_TRUE(finished);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(other_ran);

  // Freed by Wait, and the same thread serves the next holder.
  std::thread::id again_on;
  ASSERT_TRUE(side.Begin([&] { again_on = std::this_thread::get_id(); }));
  side.Wait();
  EXPECT_EQ(again_on, ran_on);
}

// A task that throws is logged and counts as returned: its holder is not
// left waiting and the thread goes on serving.
TEST(SideThread, ThrowingTaskIsLoggedAndTheThreadServesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = base::SetDefaultLogger(std::make_shared<base::Logger>([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }));
  SideThread side;
  ASSERT_TRUE(side.Begin([] { throw std::runtime_error("disk on fire"); }));
  side.Wait();
  bool ran = false;
  ASSERT_TRUE(side.Begin([&] { ran = true; }));
  side.Wait();
  base::SetDefaultLogger(previous);

  EXPECT_TRUE(ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fiscalization: side task failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("disk on fire"), std::string::npos) << lines[0];
}

// Many holders in turn from several threads: every task handed over runs
// once, every refused one not at all, and the destructor joins cleanly.
TEST(SideThread, HoldersTakeTurns) {
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> handed{0}, ran{0};
  {
    SideThread side;
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i) {
      callers.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          int step = 0;
          if (side.Begin([&] { step = 1; })) {
            side.Wait();
            ++handed;
            ran += step;
          }
        }
      });
    }
    for (std::thread& t : callers) t.join();
  }
  EXPECT_GT(handed.load(), 0);
  EXPECT_EQ(ran.load(), handed.load());
}

}  // namespace
}  // namespace mizo::fiscalization
