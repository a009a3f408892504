/*
 * Checks the gate from one and from several threads: who holds it, who is refused, how a wait ends
 * and that the slot is freed on every kind of exit tried. Where a test needs a taken gate, Holding
 * parks another thread inside DoAtomic. Its constructor returns once the slot is held, and Release
 * returns once it is free again, so checks after either need no sleep.
 */
#include "internal/card/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace mizo::card {
namespace {

using namespace std::chrono_literals;

// Holds a gate from another thread until released.
class Holding {
 public:
  // The thread keeps references to this object and to the gate, so the gate must outlive it; the
  // tests declare the gate first.
  Holding(Gate& g, std::string label) {
    thread_ = std::thread([this, &g, label] {
      (void)g.DoAtomic(base::Background(), label, [this] {
        entered_.set_value();
        release_.get_future().wait();
        return base::Ok();
      });
    });
    // DoAtomic sets the label before it runs the function, so from here on Holder() already gives
    // it.
    entered_.get_future().wait();
  }
  ~Holding() { Release(); }
  // May be called twice, as when the destructor follows an explicit call: after the join the
  // thread is no longer joinable. A second set_value would throw.
  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    // The thread ends only after DoAtomic has cleared the label and freed the slot.
    thread_.join();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(CardGate, DoAtomicRunsAsHolder) {
  auto g = NewGate();
  EXPECT_EQ(g->Holder(), "");
  std::string seen;
  auto r = g->DoAtomic(base::Background(), "SIGN INVOICE", [&]() -> base::Result<void> {
    // Holder() takes the gate's mutex, so this call also shows that the mutex is not held while
    // the function runs; otherwise it would deadlock.
    seen = g->Holder();
    return base::Fail(base::New("card said no"));
  });
  EXPECT_EQ(seen, "SIGN INVOICE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "card said no");
  EXPECT_EQ(g->Holder(), "");
}

TEST(CardGate, TryDoOnHeldGateReturnsAtOnce) {
  auto g = NewGate();
  Holding hold(*g, "SIGN INVOICE");
  bool ran = false;
  auto r = g->TryDo("AMOUNT STATUS", [&] {
    ran = true;
    return base::Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(g->Holder(), "SIGN INVOICE");
  hold.Release();
  EXPECT_EQ(g->Holder(), "");
}

TEST(CardGate, TryDoOnFreeGateRuns) {
  auto g = NewGate();
  std::string seen;
  auto r = g->TryDo("AMOUNT STATUS", [&] {
    seen = g->Holder();
    return base::Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(seen, "AMOUNT STATUS");
  auto failed = g->TryDo("AMOUNT STATUS", [] { return base::Result<void>(base::Fail(base::New("x"))); });
  ASSERT_FALSE(failed);  // an error means the function ran
  EXPECT_EQ(failed.error().Message(), "x");
  EXPECT_EQ(g->Holder(), "");
}

TEST(CardGate, WaitEndsWithContextError) {
  auto g = NewGate();
  Holding hold(*g, "START AUDIT");
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
  };
  // An already-ended context and one that ends while waiting.
  for (const Case& c : {Case{"ended", 0ms}, Case{"ends", 30ms}}) {
    // The gate stays held through both cases, so only the end of the context can end the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), c.timeout);
    bool ran = false;
    auto r = g->DoAtomic(ctx, "VERIFY PIN", [&] {
      ran = true;
      return base::Ok();
    });
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << c.name;
    EXPECT_FALSE(ran) << c.name;
    // A waiter that gives up must leave the real holder's label alone.
    EXPECT_EQ(g->Holder(), "START AUDIT") << c.name;
  }
}

TEST(CardGate, CancelWakesWaiter) {
  auto g = NewGate();
  Holding hold(*g, "END AUDIT");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture is there because a structured binding cannot be captured by name before
  // C++20.
  std::thread canceller([&cancel = cancel] {
    // The pause lets the main thread begin waiting first; should cancel come earlier, the result
    // is the same.
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = g->DoAtomic(ctx, "VERIFY PIN", [] { return base::Ok(); });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

TEST(CardGate, WaiterRunsWhenSlotFreed) {
  auto g = NewGate();
  auto hold = std::make_unique<Holding>(*g, "SIGN INVOICE");
  std::atomic<bool> ran = false;
  std::thread waiter([&] {
    auto r = g->DoAtomic(base::Background(), "VERIFY PIN", [&] {
      ran = true;
      return base::Ok();
    });
    EXPECT_TRUE(r);
  });
  // Gives the waiter time to reach the gate. On a slow machine it may not have got there, but the
  // check below still holds.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
  hold.reset();
  // ran may be expected to be true only after this join.
  waiter.join();
  EXPECT_TRUE(ran);
}

TEST(CardGate, ExceptionFreesSlot) {
  auto g = NewGate();
  EXPECT_THROW((void)g->DoAtomic(base::Background(), "SE DIRECTIVE",
                                 []() -> base::Result<void> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(g->Holder(), "");
  // The empty label alone does not prove that the slot is free; a TryDo that runs does.
  auto r = g->TryDo("AMOUNT STATUS", [] { return base::Ok(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(CardGate, AbsentGateRunsAtOnce) {
  int runs = 0;
  auto fn = [&] {
    ++runs;
    return base::Ok();
  };
  EXPECT_TRUE(DoAtomic(nullptr, base::Background(), "SIGN INVOICE", fn));
  auto r = TryDo(nullptr, "AMOUNT STATUS", fn);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // One run from each of the two calls without a gate.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Holder(nullptr), "");

  auto g = NewGate();
  Holding hold(*g, "PKI SIGN");
  EXPECT_EQ(Holder(g.get()), "PKI SIGN");
  // The same function is refused once a real gate is held.
  EXPECT_FALSE(*TryDo(g.get(), "AMOUNT STATUS", fn));
}

TEST(CardGate, OneHolderAtATime) {
  auto g = NewGate();
  // Plain integers on purpose: only the gate keeps the threads apart, so two holders at once could
  // show as inside above 1 or as a lost count.
  int inside = 0;   // written only by holders
  int counter = 0;  // written only by holders
  std::atomic<int> tried = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        auto step = [&]() -> base::Result<void> {
          EXPECT_EQ(++inside, 1);
          ++counter;
          --inside;
          return base::Ok();
        };
        // Worker 0 never waits and counts only the attempts that ran; the other three wait for
        // their turn.
        if (w == 0) {
          auto r = g->TryDo("AMOUNT STATUS", step);
          ASSERT_TRUE(r);
          if (*r) ++tried;
        } else {
          ASSERT_TRUE(g->DoAtomic(base::Background(), "SIGN INVOICE", step));
        }
        (void)g->Holder();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Three waiting workers with 100 rounds each give 300, and the successful tries of worker 0 come
  // on top.
  EXPECT_EQ(counter, 300 + tried.load());
  EXPECT_EQ(g->Holder(), "");
}

}  // namespace
}  // namespace mizo::card
