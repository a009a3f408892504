#include "internal/httpserver/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace mizo::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BodyBudget, TakesOnlyWhatFits) {
  struct Case {
    const char* what;
    int64_t capacity;
    int64_t held;  // taken before
    int64_t take;
    bool ok;
  };
  const Case cases[] = {
      {"room left", 100, 40, 60, true},
      {"one byte over", 100, 40, 61, false},
      {"more than the whole budget", 100, 0, 101, false},
      {"nothing", 100, 100, 0, true},
      {"no bound", 0, 1'000'000, int64_t{1} << 40, true},
  };
  for (const Case& c : cases) {
    BodyBudget b(c.capacity);
    ASSERT_TRUE(b.TryTake(c.held)) << c.what;
    EXPECT_EQ(b.TryTake(c.take), c.ok) << c.what;
    EXPECT_EQ(b.InUse(), c.held + (c.ok ? c.take : 0)) << c.what;
    // A wait changes nothing for what never fits, and fails at once.
    if (c.take > c.capacity && c.capacity > 0) {
      auto bounded = base::WithTimeout(base::Background(), 5s);
      const auto t0 = Clock::now();
      EXPECT_FALSE(b.Take(bounded.ctx, c.take)) << c.what;
      EXPECT_LT(Clock::now() - t0, 1s) << c.what;
    }
  }
}

TEST(BodyBudget, WaiterAdmittedWhenRoomComesBack) {
  BodyBudget b(100);
  ASSERT_TRUE(b.TryTake(80));
  auto waiter = std::async(std::launch::async, [&] {
    auto ctx = base::WithTimeout(base::Background(), 10s);
    const bool got = b.Take(ctx.ctx, 50);
    ctx.cancel();
    return got;
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  b.Give(30);  // 50 in use: room for 50
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(b.InUse(), 100);
}

TEST(BodyBudget, WaitEndsWithItsContext) {
  BodyBudget b(100);
  ASSERT_TRUE(b.TryTake(100));
  const auto t0 = Clock::now();
  auto timed = base::WithTimeout(base::Background(), 100ms);
  EXPECT_FALSE(b.Take(timed.ctx, 1));
  EXPECT_GE(Clock::now() - t0, 100ms);

  // Closing the server ends the wait at once.
  auto server = base::WithCancel(base::Background());
  auto waiter = std::async(std::launch::async, [&] { return b.Take(server.ctx, 1); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  server.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(b.InUse(), 100);
}

// A share that holds bytes never waits for more: two requests each holding
// half and waiting for the other's half would wait for ever.
TEST(BodyShare, NeverWaitsWhileHolding) {
  BodyBudget b(100);
  BodyShare first(b), second(b);
  ASSERT_TRUE(first.GrowTo(base::Background(), 50));
  ASSERT_TRUE(second.GrowTo(base::Background(), 50));
  auto bounded = base::WithTimeout(base::Background(), 5s);
  const auto t0 = Clock::now();
  EXPECT_FALSE(first.GrowTo(bounded.ctx, 60));
  EXPECT_LT(Clock::now() - t0, 1s);
  bounded.cancel();
  EXPECT_EQ(first.Held(), 50);  // kept
  EXPECT_TRUE(first.GrowTo(base::Background(), 40));  // already covered
  second.Release();
  EXPECT_TRUE(first.TryGrowTo(100));
  EXPECT_EQ(b.InUse(), 100);
  {
    BodyShare gone(b);
    EXPECT_FALSE(gone.TryGrowTo(1));
  }
  first.Release();
  EXPECT_EQ(first.Held(), 0);
  EXPECT_EQ(b.InUse(), 0);
}

// Many connections taking and returning shares at once: the budget is never
// exceeded and everything comes back.
TEST(BodyBudget, ConcurrentSharesStayWithinCapacity) {
  constexpr int64_t kCapacity = 1000;
  BodyBudget b(kCapacity);
  std::atomic<bool> over{false};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        BodyShare s(b);
        auto ctx = base::WithTimeout(base::Background(), 20ms);
        // Some grow in steps as chunked bodies do; some never wait.
        const int64_t size = 100 + 50 * ((t + i) % 8);
        bool ok = s.GrowTo(ctx.ctx, size / 2) && s.GrowTo(ctx.ctx, size);
        ctx.cancel();
        if (b.InUse() > kCapacity) over = true;
        if (ok) ++granted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(b.InUse(), 0);
}

}  // namespace
}  // namespace mizo::httpserver
