/*
 * Builds small trees of contexts from Background(), ends nodes by cancel, by deadline or through a
 * parent, and checks what the rest of the tree then reports. Err, Deadline and Value are read
 * directly, while the waits and OnDone callbacks are also run against a second thread or the
 * deadline timer's thread. The ContextWaitCond fixture adds a mutex, a condition variable and a
 * flag for the WaitCond tests. ChildCount and PendingDeadlines expose the bookkeeping, so children
 * that are not let go show up as counts.
 */
#include "internal/base/context.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

const ContextKey<std::string> kUser;
const ContextKey<int> kAttempt;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kUser), nullptr);
  bool ran = false;
  // Held in a variable because destroying the registration removes the callback; without it the
  // check on ran would prove nothing.
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_FALSE(ran);
}

TEST(Context, TimeoutEndsWithoutPolling) {
  // Read before the context exists, so the deadline cannot be earlier than start + 50ms and the
  // lower bound below needs no tolerance.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  std::promise<void> fired;
  // Declared after fired, so it is destroyed first: deregistration waits for a callback still
  // running, which keeps the promise alive while the callback uses it.
  DoneRegistration reg = ctx.OnDone([&] { fired.set_value(); });
  ctx.Wait();
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 150ms);
  // Callbacks run on the timer thread, possibly just after Wait returns.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();  // a later cancel does not replace the first end
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [parent, cancel_parent] = WithCancel(root);
  Context valued = WithValue(parent, kAttempt, 1);  // a value node passes the end on
  auto [child, cancel_child] = WithCancel(valued);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_parent();
  // The grandchild's own deadline is an hour off, so its Canceled has to come from above.
  for (const Context& c : {parent, valued, child, grandchild}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(Is(c.Err(), Canceled));
    EXPECT_EQ(c.Err().Message(), "context canceled");
  }
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_root();
  EXPECT_TRUE(Is(sibling.Err(), Canceled));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  auto [expired, cancel_expired] = WithTimeout(Background(), -1s);
  struct Case {
    const char* name;
    Context parent;
    Error want;
  };
  for (const Case& c : {Case{"canceled", cancelled, Canceled}, Case{"expired", expired, DeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    // The child takes over the parent's error, so even a plain cancel node under the expired
    // parent reports DeadlineExceeded.
    EXPECT_EQ(WithCancel(c.parent).ctx.Err(), c.want);
    EXPECT_EQ(WithTimeout(c.parent, 1h).ctx.Err(), c.want);
    EXPECT_EQ(WithValue(c.parent, kAttempt, 2).Err(), c.want);
    EXPECT_EQ(detail::ChildCount(c.parent), 0u);
  }
}

TEST(Context, DeadlineIsEarliestInChain) {
  // One clock reading serves for the inputs and the expectations, which lets Deadline be compared
  // for exact equality.
  auto now = Clock::now();
  auto [parent, cancel_parent] = WithDeadline(Background(), now + 1h);
  struct Case {
    const char* name;
    Context ctx;
    std::optional<Clock::time_point> want;
  };
  const Case cases[] = {
      {"later child keeps parent's", WithDeadline(parent, now + 2h).ctx, now + 1h},
      {"earlier child wins", WithDeadline(parent, now + 10min).ctx, now + 10min},
      {"cancel child inherits", WithCancel(parent).ctx, now + 1h},
      {"value child inherits", WithValue(parent, kAttempt, 3), now + 1h},
      {"no deadline anywhere", WithCancel(Background()).ctx, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx.Deadline(), c.want);
    EXPECT_FALSE(c.ctx.Err());
  }
}

TEST(Context, ParentDeadlineEndsLongerChild) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // 5s is a ceiling for a slow machine. The child's own hour cannot pass in that time, so a true
  // result means the parent's 20ms deadline reached it.
  ASSERT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
}

TEST(Context, TimeoutEdges) {
  EXPECT_TRUE(Is(WithTimeout(Background(), 0ns).ctx.Err(), DeadlineExceeded));
  EXPECT_TRUE(Is(WithDeadline(Background(), Clock::now() - 1s).ctx.Err(), DeadlineExceeded));
  // A huge timeout saturates instead of wrapping into the past.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Err());
  ASSERT_TRUE(ctx.Deadline());
  // Added plainly to the current time, the largest nanosecond count would overflow and could land
  // in the past; a day's margin tells a saturated deadline from a wrapped one.
  EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h);
  EXPECT_FALSE(ctx.WaitFor(1ms));
  cancel();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
}

TEST(Context, WaitForAndWaitUntilReportEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() + 10ms));
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() - 1s));  // already ended: no wait
  t.join();
}

TEST(Context, ConcurrentCancelsEndOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([cancel = cancel] { cancel(); });
  // The callback runs in whichever thread wins the cancel, so joining them all makes sure it has
  // returned before runs is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Is(ctx.Err(), Canceled));
}

TEST(Context, ValuesFollowChainAndShadow) {
  Context a = WithValue(Background(), kUser, "alice");
  auto [b, cancel_b] = WithCancel(a);
  Context c = WithValue(b, kAttempt, 7);
  Context d = WithValue(c, kUser, std::string("bob"));

  ASSERT_NE(c.Value(kUser), nullptr);
  EXPECT_EQ(*c.Value(kUser), "alice");  // through a cancel node
  EXPECT_EQ(*c.Value(kAttempt), 7);
  EXPECT_EQ(*d.Value(kUser), "bob");  // the closer value shadows
  EXPECT_EQ(*a.Value(kUser), "alice");
  EXPECT_EQ(a.Value(kAttempt), nullptr);  // a parent does not see its child's values

  const ContextKey<std::string> other_key;  // same type, other identity
  EXPECT_EQ(d.Value(other_key), nullptr);
}

TEST(Context, OnDoneRunsOnceAndNotAfterDeregistration) {
  auto [ctx, cancel] = WithCancel(Background());
  int kept = 0, reset = 0, destroyed = 0;
  // Three fates for a registration: keep lives through the cancel, drop is reset before it, and
  // scoped is destroyed at its closing brace.
  DoneRegistration keep = ctx.OnDone([&] { ++kept; });
  DoneRegistration drop = ctx.OnDone([&] { ++reset; });
  { DoneRegistration scoped = ctx.OnDone([&] { ++destroyed; }); }
  drop.Reset();
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(destroyed, 0);

  // Already ended: runs at once, in this thread.
  std::thread::id where;
  DoneRegistration late = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Context, OnDoneDeregistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // started is set but the callback still sleeps, so Reset has to block until it returns; an early
  // return would leave finished false.
  reg.Reset();
  EXPECT_TRUE(finished);  // captures may be destroyed now
  t.join();
}

TEST(Context, OnDoneCallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  auto reg = std::make_unique<DoneRegistration>();
  int runs = 0;
  *reg = ctx.OnDone([&] {
    ++runs;
    reg.reset();  // must not wait for itself
  });
  // Runs the callback in this thread, where a reg.reset() that waited for the callback would hang.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg);
}

// A callback that throws ends only itself, whichever thread ends the
// context: the canceller's or the deadline timer's, which serves on.
TEST(Context, ThrowingCallbackEndsOnlyItself) {
  auto [ctx, cancel] = WithCancel(Background());
  int after = 0;
  DoneRegistration bad = ctx.OnDone([] { throw std::runtime_error("callback broke"); });
  DoneRegistration good = ctx.OnDone([&] { ++after; });
  cancel();
  EXPECT_EQ(after, 1);

  auto first = WithTimeout(Background(), 100ms);
  DoneRegistration on_timer;
  try {
    // An int is not a std::exception, so a handler for that type alone would let it end the timer
    // thread.
    on_timer = first.ctx.OnDone([] { throw 42; });
  } catch (int) {  // a slow machine: already ended, run here
  }
  EXPECT_TRUE(first.ctx.WaitFor(5s));
  // Needs a working timer after the throw: were that thread gone, nothing would end this context
  // and WaitFor would return false after 5s.
  auto second = WithTimeout(Background(), 1ms);
  EXPECT_TRUE(second.ctx.WaitFor(5s)) << "the deadline timer ended with the callback";
  EXPECT_EQ(second.ctx.Err().Message(), "context deadline exceeded");
}

struct ContextWaitCond : ::testing::Test {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // guarded by mu
};

TEST_F(ContextWaitCond, WakesOnPredicateOrEnd) {
  enum class Trigger { kPredicate, kCancel, kDeadline };
  struct Case {
    const char* name;
    Trigger trigger;
    bool want;
    Error want_err;
  };
  const Case cases[] = {
      {"predicate", Trigger::kPredicate, true, Error()},
      {"cancel", Trigger::kCancel, false, Canceled},
      {"deadline", Trigger::kDeadline, false, DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ready = false;
    // In the deadline row the helper thread just sleeps, and the 30ms timeout ends the wait.
    auto [ctx, cancel] = c.trigger == Trigger::kDeadline ? WithTimeout(Background(), 30ms) : WithCancel(Background());
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      if (c.trigger == Trigger::kPredicate) {
        // ready changes under mu, so the change cannot slip between the waiter's predicate check
        // and its sleep. The lock can be had here because WaitCond releases mu while it waits.
        std::lock_guard<std::mutex> g(mu);
        ready = true;
        cv.notify_all();
      } else if (c.trigger == Trigger::kCancel) {
        cancel();
      }
    });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_EQ(WaitCond(ctx, lk, cv, [&] { return ready; }), c.want);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_EQ(ctx.Err(), c.want_err);
    lk.unlock();
    t.join();
    cancel();
  }
}

TEST_F(ContextWaitCond, ImmediateOutcomes) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::unique_lock<std::mutex> lk(mu);
  // Nobody notifies cv here, so the ended context must be noticed without a wake-up.
  EXPECT_FALSE(WaitCond(ctx, lk, cv, [&] { return ready; }));
  ready = true;
  EXPECT_TRUE(WaitCond(ctx, lk, cv, [&] { return ready; }));  // the predicate wins a tie
  // The predicate itself ends the context once the waiter is registered: no
  // self-deadlock on mu.
  ready = false;
  auto [live, cancel_live] = WithCancel(Background());
  int calls = 0;
  EXPECT_FALSE(WaitCond(live, lk, cv, [&, cancel = cancel_live] {
    if (++calls == 2) cancel();
    return false;
  }));
  // Call 1 returns false on a live context, call 2 cancels it and returns false, and WaitCond
  // gives up without a third call.
  EXPECT_EQ(calls, 2);
}

TEST_F(ContextWaitCond, EndedWhileCancellerHoldsMutex) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> waiting{false};
  std::thread waiter([&, ctx = ctx] {
    std::unique_lock<std::mutex> lk(mu);
    // Set with mu held, so once the main thread has seen it and then gets mu, the waiter must have
    // let go of the lock inside WaitCond.
    waiting = true;
    EXPECT_FALSE(WaitCond(ctx, lk, cv, [&] { return ready; }));
  });
  while (!waiting) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);  // a Stop() that cancels under its own lock
    // Must return while this very thread holds mu, so it may not lock mu on the way; the waiter
    // gets mu back after the block ends.
    cancel();
  }
  waiter.join();
  EXPECT_TRUE(Is(ctx.Err(), Canceled));
}

TEST_F(ContextWaitCond, NoLostWakeups) {
  // Cancels land at every point of the waiter's check-then-wait window; a lost
  // wake-up would hang the waiter (the test's timeout catches that).
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([cancel = cancel, i] {
      for (int spin = 0; spin < i % 50; ++spin) std::this_thread::yield();
      cancel();
    });
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_FALSE(WaitCond(ctx, lk, cv, [] { return false; }));
    }
    t.join();
  }
}

TEST(Context, ShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::size_t timers = detail::PendingDeadlines();
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = WithTimeout(parent, 1h);
    // Still held when the count is read, so a zero comes from the cancel and not from this node's
    // destruction.
    Context grandchild = WithCancel(WithValue(child, kAttempt, i)).ctx;
    cancel();
    EXPECT_EQ(detail::ChildCount(child), 0u) << i;
  }
  for (int i = 0; i < 10000; ++i) {
    CancelableContext dropped = WithCancel(parent);  // never cancelled, just dropped
    EXPECT_FALSE(dropped.ctx.Err());
  }
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_EQ(detail::PendingDeadlines(), timers);

  // An ended child lets go of its parent even while it is still referenced.
  auto [ended, cancel_ended] = WithCancel(parent);
  EXPECT_EQ(detail::ChildCount(parent), 1u);
  cancel_ended();
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_TRUE(Is(ended.Err(), Canceled));

  // A live child is counted until its parent ends.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(detail::ChildCount(parent), 1u);
  cancel_parent();
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_TRUE(Is(child.Err(), Canceled));
  // The child's deadline was an hour off, so the parent's end must also have withdrawn the child's
  // pending entry.
  EXPECT_EQ(detail::PendingDeadlines(), timers);
}

}  // namespace
}  // namespace mizo::base
