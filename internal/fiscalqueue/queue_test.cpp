/*
 * Tests the fiscal queue through its public interface with real threads. Most tests hold the
 * process function at a Turnstile, use Recorder to wait until the queue has reached a known state,
 * and then submit the request under test, so the interleaving is fixed without sleeps. Jobs are
 * submitted through std::async because Submit blocks until the outcome is there. Waiters are woken
 * before the worker updates its counters and sends the completion event, so tests that check
 * completion counts first wait for that event or for Drained.
 */
#include "internal/fiscalqueue/queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"

namespace mizo::fiscalqueue {
namespace {

using namespace std::chrono_literals;

// The context of every wait on the queue: a regression fails the test
// instead of hanging it until ctest's timeout.
base::Context Deadline() { return base::WithTimeout({}, 10s).ctx; }

// Takes over the default diagnostic logger for its lifetime.
class LogCapture {
 public:
  // The callback uses mu_ and text_, which are declared before previous_ and so are already
  // constructed when the logger is installed. The lock is needed because the worker logs while the
  // test thread may read.
  LogCapture()
      : previous_(base::SetDefaultLogger(std::make_shared<base::Logger>([this](std::string_view line) {
          std::lock_guard lk(mu_);
          text_ += line;
        }))) {}
  ~LogCapture() { base::SetDefaultLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  std::shared_ptr<base::Logger> previous_;
};

// Collects the queue's events and lets a test wait for one.
class Recorder {
 public:
  void operator()(const Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    // Notified for each event, whatever its type; every waiter counts its own type again.
    cv_.notify_all();
  }

  // Waits until n events of the type have arrived.
  void WaitFor(std::string_view type, std::size_t n = 1) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return CountLocked(type) >= n; }))
        << "no " << n << "x " << type;
  }

  std::vector<Event> Of(std::string_view type) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> Types() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.Type);
    return out;
  }

 private:
  // The caller holds mu_.
  std::size_t CountLocked(std::string_view type) const {
    std::size_t n = 0;
    for (const Event& e : events_) n += e.Type == type;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Holds the process function until the test lets a number of jobs through.
class Turnstile {
 public:
  // Lets the job through anyway after a while, so that a test that failed
  // before its Allow cannot hang the queue's destructor.
  void Pass() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return permits_ > 0; })) {
      ADD_FAILURE() << "job held at the turnstile for 10 s";
      return;
    }
    // Each pass uses up one permit. Permits add up, so a test may allow jobs that have not reached
    // the turnstile yet.
    --permits_;
  }
  void Allow(int n) {
    std::lock_guard lk(mu_);
    permits_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
};

// A queue whose process function answers "done-<payload>" once the
// turnstile lets it through.
class FiscalQueue : public ::testing::Test {
 protected:
  void Start(int capacity) {
    queue_ = New(
        capacity,
        [this](const base::Context&, const Job& job) {
          turnstile_.Pass();
          // The cast throws unless the payload holds a std::string; a bare string literal would be
          // stored in the std::any as a const char* and fail the job.
          return Outcome{std::string("done-") + std::any_cast<std::string>(job.Payload), {}, false};
        },
        {}, nullptr, [this](const Event& e) { events_(e); });
  }

  void TearDown() override {
    // Tests that build their own local queue leave queue_ null.
    if (!queue_) return;
    // Permits come before the reset, because destroying the queue joins a worker that may still be
    // held at the turnstile.
    turnstile_.Allow(1000);
    queue_.reset();
  }

  // The arguments are copied into the task, so they outlive the call. The destructor of the
  // returned future waits for Submit to return, so a test body does not end, and TearDown does not
  // destroy the queue, while a submitter is still inside it.
  std::future<Outcome> SubmitAsync(std::string id, std::string digest, std::string payload,
                                   base::Context ctx = Deadline()) {
    return std::async(std::launch::async, [=, this] { return queue_->Submit(ctx, id, digest, payload); });
  }

  static std::string Text(const Outcome& o) { return std::any_cast<std::string>(o.Response); }

  // The recorder and the turnstile are declared before queue_, so they are destroyed after it,
  // when the worker that uses them has ended.
  Recorder events_;
  Turnstile turnstile_;
  std::unique_ptr<Queue> queue_;
};

TEST_F(FiscalQueue, CapacityOneRefusesWhenFullAndJoinsTheWaitingDuplicate) {
  Start(1);
  auto running = SubmitAsync("r1", "d1", "a");
  // r1 has to be running before r2 arrives; while it still waited it would fill the single place
  // and r2 would be refused.
  events_.WaitFor(EventJobStarted);
  auto waiting = SubmitAsync("r2", "d2", "b");
  events_.WaitFor(EventJobQueued, 2);

  Outcome full = queue_->Submit(Deadline(), "r3", "d3", std::string("c"));
  EXPECT_TRUE(base::Is(full.Err, ErrQueueFull));
  EXPECT_FALSE(full.Response.has_value());
  // Joining takes no place in the list, so it works although the queue is full. The different
  // payload shows that the answer comes from the job already waiting.
  auto joined = SubmitAsync("r2", "d2", "ignored");
  events_.WaitFor(EventDuplicateJoined);

  Metrics m = queue_->Metrics();
  EXPECT_EQ(m.Depth, 1);
  EXPECT_EQ(m.Active, 1);
  EXPECT_EQ(m.TotalRejectedFull, 1u);
  EXPECT_EQ(m.TotalDuplicateJoined, 1u);

  // Two permits serve three submitters, since r2 and its duplicate share one job.
  turnstile_.Allow(2);
  EXPECT_EQ(Text(running.get()), "done-a");
  Outcome first = waiting.get();
  Outcome second = joined.get();
  EXPECT_EQ(Text(first), "done-b");
  EXPECT_FALSE(first.Duplicate);
  EXPECT_EQ(Text(second), "done-b");
  EXPECT_TRUE(second.Duplicate);

  ASSERT_EQ(events_.Of(EventQueueFull).size(), 1u);
  EXPECT_EQ(events_.Of(EventQueueFull)[0].RequestID, "r3");
  EXPECT_EQ(events_.Of(EventQueueFull)[0].Seq, 0u);
  ASSERT_EQ(events_.Of(EventDuplicateJoined).size(), 1u);
  // r2 was the second job queued, and the join event carries the number of the job joined.
  EXPECT_EQ(events_.Of(EventDuplicateJoined)[0].Seq, 2u);
  events_.WaitFor(EventJobCompleted, 2);
  EXPECT_EQ(queue_->Metrics().TotalCompleted, 2u);
  EXPECT_EQ(queue_->Metrics().TotalEnqueued, 2u);
}

TEST_F(FiscalQueue, DuplicateOfTheRunningJobGetsItsResponse) {
  Start(4);
  auto first = SubmitAsync("r1", "d1", "a");
  events_.WaitFor(EventJobStarted);
  // A job stays joinable while it runs: taking it from the waiting list does not remove it from
  // the in-flight map.
  auto second = SubmitAsync("r1", "d1", "other payload");
  events_.WaitFor(EventDuplicateJoined);
  turnstile_.Allow(1);

  Outcome a = first.get();
  Outcome b = second.get();
  EXPECT_EQ(Text(a), "done-a");
  EXPECT_FALSE(a.Duplicate);
  EXPECT_EQ(Text(b), "done-a");
  EXPECT_TRUE(b.Duplicate);
  EXPECT_EQ(queue_->Metrics().TotalEnqueued, 1u);
}

TEST_F(FiscalQueue, SameRequestIdWithAnotherDigestConflicts) {
  Start(4);
  // Occupies the worker so that r1 is still waiting when the conflicting request comes. Its empty
  // id keeps it out of duplicate detection.
  auto blocker = SubmitAsync("", "d0", "x");
  events_.WaitFor(EventJobStarted);
  auto first = SubmitAsync("r1", "d1", "a");
  events_.WaitFor(EventJobQueued, 2);

  Outcome conflict = queue_->Submit(Deadline(), "r1", "d1-changed", std::string("b"));
  EXPECT_TRUE(base::Is(conflict.Err, ErrDuplicateConflict));
  EXPECT_EQ(conflict.Err.Message(), "duplicate RequestId with a different request");
  ASSERT_EQ(events_.Of(EventDuplicateConflict).size(), 1u);
  EXPECT_EQ(events_.Of(EventDuplicateConflict)[0].RequestID, "r1");
  // No job belongs to the refused request, so the event has Seq 0; the job already holding the id
  // is left untouched, as its answer below shows.
  EXPECT_EQ(events_.Of(EventDuplicateConflict)[0].Seq, 0u);
  EXPECT_EQ(queue_->Metrics().TotalDuplicateConflict, 1u);

  turnstile_.Allow(2);
  blocker.get();
  Outcome a = first.get();
  EXPECT_FALSE(a.Err);
  EXPECT_EQ(Text(a), "done-a");
}

TEST_F(FiscalQueue, EmptyRequestIdsAreSeparateJobsInArrivalOrder) {
  std::vector<std::uint64_t> order;  // written only by the worker
  std::atomic<int> concurrent{0};
  std::atomic<int> most{0};
  queue_ = New(8, [&](const base::Context&, const Job& job) {
    int now = ++concurrent;
    // Only the single worker is expected here, so a second concurrent process call would show as a
    // maximum of 2.
    most = std::max(most.load(), now);
    turnstile_.Pass();
    order.push_back(job.Seq);
    --concurrent;
    return Outcome{job.Seq, {}, false};
  }, {}, nullptr, [this](const Event& e) { events_(e); });

  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(SubmitAsync("", "same", "p"));
    // Waits for each job to be queued before submitting the next, so result i belongs to sequence
    // number i + 1. All five share a digest, yet without an id none is joined.
    events_.WaitFor(EventJobQueued, i + 1);
  }
  turnstile_.Allow(5);
  for (std::size_t i = 0; i < results.size(); ++i) {
    Outcome o = results[i].get();
    EXPECT_EQ(std::any_cast<std::uint64_t>(o.Response), i + 1);
    EXPECT_FALSE(o.Duplicate);
  }
  queue_->Close();
  // Once Drained returns true the worker has finished with the local variables its process
  // function refers to. That matters because queue_ lives on until TearDown, and it makes reading
  // order from this thread sound.
  ASSERT_TRUE(queue_->Drained(Deadline()));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(FiscalQueue, CloseRefusesNewWorkButDrainsTheQueued) {
  Start(4);
  auto running = SubmitAsync("r1", "d1", "a");
  events_.WaitFor(EventJobStarted);
  auto queued = SubmitAsync("r2", "d2", "b");
  events_.WaitFor(EventJobQueued, 2);

  auto [idle_ctx, cancel] = base::WithTimeout({}, 20ms);
  // One job is held and one is waiting, so the worker cannot end and the wait runs out after 20
  // ms.
  EXPECT_FALSE(queue_->Drained(idle_ctx)) << "drained before Close";
  cancel();

  queue_->Close();
  // The second call checks that closing twice does no harm.
  queue_->Close();
  // r1 is still held at the turnstile with the same digest, so an open queue would have joined it.
  Outcome again = queue_->Submit(Deadline(), "r1", "d1", std::string("a"));
  EXPECT_TRUE(base::Is(again.Err, ErrQueueClosed)) << "a closed queue refuses even a request in flight";
  EXPECT_EQ(again.Err.Message(), "fiscal queue is closed");
  EXPECT_EQ(queue_->Metrics().TotalDuplicateJoined, 0u);

  turnstile_.Allow(2);
  EXPECT_EQ(Text(running.get()), "done-a");
  EXPECT_EQ(Text(queued.get()), "done-b");
  auto [ctx, cancel2] = base::WithTimeout({}, 10s);
  EXPECT_TRUE(queue_->Drained(ctx));
  cancel2();
}

TEST_F(FiscalQueue, DrainedAfterCloseOfAnIdleQueue) {
  Start(1);
  // The idle worker waits for new work, so this also checks that Close wakes it.
  queue_->Close();
  auto [ctx, cancel] = base::WithTimeout({}, 10s);
  EXPECT_TRUE(queue_->Drained(ctx));
  cancel();
  EXPECT_TRUE(events_.Types().empty()) << "refusals of a closed queue emit nothing";
}

TEST_F(FiscalQueue, CancelledWaiterLeavesTheJobRunning) {
  Start(4);
  auto [ctx, cancel] = base::WithCancel({});
  auto waiter = SubmitAsync("r1", "d1", "a", ctx);
  events_.WaitFor(EventJobStarted);
  // Joins before the cancellation, so the job has a second waiter whose own context is still
  // alive.
  auto joiner = SubmitAsync("r1", "d1", "a");
  events_.WaitFor(EventDuplicateJoined);
  cancel();

  Outcome gone = waiter.get();
  EXPECT_TRUE(base::Is(gone.Err, base::Canceled));
  EXPECT_FALSE(gone.Response.has_value());
  EXPECT_FALSE(gone.Duplicate);

  // One permit is enough: the cancelled submitter left its job in place, and the joiner waits for
  // that same job.
  turnstile_.Allow(1);
  Outcome o = joiner.get();
  EXPECT_EQ(Text(o), "done-a");
  events_.WaitFor(EventJobCompleted);
  EXPECT_EQ(queue_->Metrics().TotalCompleted, 1u);
}

TEST_F(FiscalQueue, ThrowingProcessFailsTheJobAndTheWorkerGoesOn) {
  // Declared before q and so destroyed after it, when the worker no longer sends events.
  Recorder events;
  auto q = New(2, [](const base::Context&, const Job& job) -> Outcome {
    if (job.RequestID == "boom") throw std::runtime_error("bad");
    return Outcome{std::string("ok"), {}, false};
  }, {}, nullptr, [&](const Event& e) { events(e); });

  Outcome failed = q->Submit(Deadline(), "boom", "d", {});
  EXPECT_TRUE(base::Is(failed.Err, ErrWorkerPanic));
  EXPECT_FALSE(failed.Response.has_value());
  // Without this wait the queued event of the next job could come before the second failure event,
  // and the exact sequence compared below would vary.
  events.WaitFor(EventJobFailed, 2);  // the waiter is woken before the completion event
  Outcome next = q->Submit(Deadline(), "fine", "d", {});
  EXPECT_FALSE(next.Err);
  EXPECT_EQ(std::any_cast<std::string>(next.Response), "ok");

  events.WaitFor(EventJobCompleted);
  std::vector<Event> fails = events.Of(EventJobFailed);
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].Detail, "worker panic recovered");
  // The first failure event comes straight from the catch around the process function and carries
  // no times; the second is the regular completion event, whose detail is the error's message.
  EXPECT_EQ(fails[0].ProcessMs, 0);
  EXPECT_EQ(fails[0].QueueWaitMs, 0);
  EXPECT_EQ(fails[1].Detail, "fiscal worker recovered from a panic");
  EXPECT_EQ(fails[0].RequestID, "boom");
  EXPECT_EQ(fails[1].Seq, 1u);
  EXPECT_EQ(events.Types(),
            (std::vector<std::string>{"FISCAL_JOB_QUEUED", "FISCAL_JOB_STARTED", "FISCAL_JOB_FAILED",
                                      "FISCAL_JOB_FAILED", "FISCAL_JOB_QUEUED", "FISCAL_JOB_STARTED",
                                      "FISCAL_JOB_COMPLETED"}));
  // The failed job counts as completed too.
  EXPECT_EQ(q->Metrics().TotalCompleted, 2u);
}

// Hooks that throw, a standard exception or anything else: each fault costs
// at most the event it hit, every submitter still gets its own job's answer
// (duplicates and refusals included), the worker goes on, and the fault is
// in the diagnostic log.
TEST_F(FiscalQueue, ThrowingHooksNeverStopTheWorkerNorItsAnswers) {
  struct Case {
    const char* name;
    bool sink_throws;
    bool clock_throws;
    std::function<void()> fault;
    // Text that must appear in the diagnostic log after the case has run.
    const char* logged;
  };
  const Case cases[] = {
      {"sink throws std::runtime_error", true, false, [] { throw std::runtime_error("sink broke"); },
       "fiscal queue: event sink panic"},
      {"sink throws a non-standard value", true, false, [] { throw 42; }, "err=\"unknown exception\""},
      {"clock throws", false, true, [] { throw std::runtime_error("clock broke"); }, "fiscal queue: clock panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last: the queue's worker has ended before the previous
    // logger is restored.
    LogCapture log;
    Recorder events;
    Turnstile turnstile;
    const base::Error refused = base::New("card refused");
    auto q = New(
        1,
        [&](const base::Context&, const Job& job) -> Outcome {
          turnstile.Pass();
          if (job.RequestID == "refused") return Outcome{{}, refused, false};
          if (job.RequestID == "boom") throw std::runtime_error("process broke");
          return Outcome{"done-" + job.RequestID, {}, false};
        },
        {},
        [&] {
          if (c.clock_throws) c.fault();
          return base::NowUTC();
        },
        [&](const Event& e) {
          // Recorded before the fault is thrown, so WaitFor and the event counts below work even
          // with a sink that throws each time.
          events(e);
          if (c.sink_throws) c.fault();
        });
    auto submit = [&](std::string id, std::string digest) {
      return std::async(std::launch::async, [&q, id, digest] { return q->Submit(Deadline(), id, digest, {}); });
    };

    auto running = submit("a", "d");
    events.WaitFor(EventJobStarted);
    auto queued = submit("b", "d");
    events.WaitFor(EventJobQueued, 2);
    // a is running and b fills the only place, so c is refused.
    EXPECT_TRUE(base::Is(q->Submit(Deadline(), "c", "d", {}).Err, ErrQueueFull));
    auto joined = submit("b", "d");
    events.WaitFor(EventDuplicateJoined);
    EXPECT_TRUE(base::Is(q->Submit(Deadline(), "b", "other", {}).Err, ErrDuplicateConflict));

    // One permit for each job that runs: a, b, refused, boom and after. The full, joined and
    // conflicting submissions reach no process function.
    turnstile.Allow(5);
    Outcome a = running.get();
    Outcome b = queued.get();
    Outcome b2 = joined.get();
    // Checked before the cast, which would throw on the empty response of a failed job and hide
    // the actual error.
    ASSERT_FALSE(a.Err) << a.Err.Message();
    EXPECT_EQ(std::any_cast<std::string>(a.Response), "done-a");
    ASSERT_FALSE(b2.Err) << b2.Err.Message();
    EXPECT_EQ(std::any_cast<std::string>(b.Response), "done-b");
    EXPECT_EQ(std::any_cast<std::string>(b2.Response), "done-b");
    EXPECT_FALSE(b.Duplicate);
    EXPECT_TRUE(b2.Duplicate);
    EXPECT_TRUE(base::Is(q->Submit(Deadline(), "refused", "d", {}).Err, refused));
    EXPECT_TRUE(base::Is(q->Submit(Deadline(), "boom", "d", {}).Err, ErrWorkerPanic));
    Outcome after = q->Submit(Deadline(), "after", "d", {});
    ASSERT_FALSE(after.Err) << after.Err.Message();
    EXPECT_EQ(std::any_cast<std::string>(after.Response), "done-after");

    q->Close();
    // The worker ends after sending its last completion event, so the counts below are final.
    EXPECT_TRUE(q->Drained(Deadline()));
    const Metrics m = q->Metrics();
    EXPECT_EQ(m.TotalEnqueued, 5u);
    EXPECT_EQ(m.TotalCompleted, 5u);
    EXPECT_EQ(m.TotalRejectedFull, 1u);
    EXPECT_EQ(m.TotalDuplicateJoined, 1u);
    EXPECT_EQ(m.TotalDuplicateConflict, 1u);
    EXPECT_EQ(m.Active + m.Depth, 0);
    // Every event reached the sink once, throwing or not.
    EXPECT_EQ(events.Of(EventJobCompleted).size(), 3u);
    // The job refused gives one failure event and boom gives two; a, b and after account for the
    // three completions.
    EXPECT_EQ(events.Of(EventJobFailed).size(), 3u);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // boom throws in every case, so this line is expected whichever hook is at fault.
    EXPECT_NE(text.find("ERROR fiscal queue: process panic request=boom err=\"process broke\""), std::string::npos)
        << text;
  }
}

// The worker's events carry the clock's durations and are delivered without
// the queue's lock: the sink may read the metrics then.
TEST_F(FiscalQueue, WorkerEventsCarryDurationsAndComeWithoutTheLock) {
  Recorder events;
  std::atomic<int64_t> now_ms{1000};
  // Declared ahead of its creation because the sink refers to it. The sink reads it for worker
  // events alone, which cannot occur before the first Submit.
  std::unique_ptr<Queue> q;
  std::atomic<int> metrics_reads{0};
  const base::Error refused = base::New("card refused");
  q = New(
      2,
      [&](const base::Context&, const Job& job) {
        // Time moves only here, 250 ms per job: the first runs from 1000 to 1250, the second from
        // 1250 to 1500.
        now_ms += 250;
        if (job.RequestID == "bad") return Outcome{{}, refused, false};
        return Outcome{std::string("ok"), {}, false};
      },
      {}, [&] { return base::UnixMilli(now_ms.load()).UTC(); },
      [&](const Event& e) {
        // The queued event is left out: it is delivered with the queue's lock held, and Metrics
        // would try to take that lock again.
        if (e.Type == EventJobStarted || e.Type == EventJobCompleted || e.Type == EventJobFailed) {
          (void)q->Metrics();
          ++metrics_reads;
        }
        // Recorded after the metrics read, so once the failure event is seen the counter already
        // includes it.
        events(e);
      });

  Outcome ok = q->Submit(Deadline(), "good", "d", {});
  EXPECT_FALSE(ok.Err);
  Outcome bad = q->Submit(Deadline(), "bad", "d", {});
  EXPECT_TRUE(base::Is(bad.Err, refused)) << "the process function's error is passed on unchanged";
  events.WaitFor(EventJobFailed);

  std::vector<Event> started = events.Of(EventJobStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].QueueWaitMs, 0);
  std::vector<Event> done = events.Of(EventJobCompleted);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].ProcessMs, 250);
  EXPECT_EQ(done[0].Seq, 1u);
  std::vector<Event> failed = events.Of(EventJobFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Detail, "card refused");
  EXPECT_EQ(failed[0].ProcessMs, 250);
  // Two started events, one completed and one failed.
  EXPECT_EQ(metrics_reads.load(), 4);
  EXPECT_EQ(q->Metrics().LastCompletedAt.UnixMilli(), 1500);
  q->Close();
  // The worker must have ended before the scope closes: metrics_reads is declared after q and is
  // destroyed before it.
  EXPECT_TRUE(q->Drained(Deadline()));
}

TEST_F(FiscalQueue, MetricsOfANewQueueAndTheirJSON) {
  // A capacity of 0 selects the default of 256.
  auto q = New(0, [](const base::Context&, const Job&) { return Outcome{}; });
  Metrics m = q->Metrics();
  EXPECT_EQ(m.Capacity, 256);
  EXPECT_EQ(m.Depth, 0);
  EXPECT_EQ(m.Active, 0);
  EXPECT_EQ(m.OldestQueuedMs, 0);
  EXPECT_EQ(m.TotalEnqueued + m.TotalCompleted + m.TotalRejectedFull + m.TotalDuplicateJoined +
                m.TotalDuplicateConflict,
            0u);
  EXPECT_TRUE(m.LastCompletedAt.IsZero());

  base::json::Writer w;
  WriteJSON(w, m);
  EXPECT_EQ(w.Finish().value(),
            R"({"capacity":256,"depth":0,"active":0,"oldestQueuedMs":0,"totalEnqueued":0,)"
            R"("totalCompleted":0,"totalRejectedFull":0,"totalDuplicateJoined":0,)"
            R"("totalDuplicateConflict":0,"lastCompletedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(FiscalQueue, OldestQueuedAgeFollowsTheClock) {
  std::atomic<int64_t> now_ms{5000};
  Turnstile turnstile;
  Recorder events;
  auto q = New(
      4, [&](const base::Context&, const Job&) { turnstile.Pass(); return Outcome{}; }, {},
      [&] { return base::UnixMilli(now_ms.load()).UTC(); }, [&](const Event& e) { events(e); });
  auto a = std::async(std::launch::async, [&] { return q->Submit(Deadline(), "a", "d", {}); });
  // With a running, b is the only waiting job, so the age read below is b's.
  events.WaitFor(EventJobStarted);
  auto b = std::async(std::launch::async, [&] { return q->Submit(Deadline(), "b", "d", {}); });
  events.WaitFor(EventJobQueued, 2);
  now_ms += 1234;
  // b was queued at 5000 and the clock now reads 6234.
  EXPECT_EQ(q->Metrics().OldestQueuedMs, 1234);
  turnstile.Allow(2);
  a.get();
  b.get();
  // Started events precede the process function, so both are recorded once the answers are back;
  // index 1 is b, taken when the clock already read 6234.
  EXPECT_EQ(events.Of(EventJobStarted)[1].QueueWaitMs, 1234);
}

// Many submitters at once: no job lost, duplicates answered by one job each.
TEST_F(FiscalQueue, ConcurrentSubmittersUnderLoad) {
  std::atomic<int> processed{0};
  // 16 ids with 3 submissions each make 48 jobs at most, so a capacity of 64 refuses none.
  auto q = New(64, [&](const base::Context&, const Job& job) {
    ++processed;
    return Outcome{job.RequestID, {}, false};
  });
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < 16; ++i) {
    for (int k = 0; k < 3; ++k) {
      // i is captured by value because the loop changes it while the tasks run.
      results.push_back(std::async(std::launch::async, [&, i] {
        return q->Submit(Deadline(), "req-" + std::to_string(i), "d", {});
      }));
    }
  }
  for (std::size_t n = 0; n < results.size(); ++n) {
    Outcome o = results[n].get();
    ASSERT_FALSE(o.Err) << o.Err.Message();
    // Results are stored three per id, so index 7 belongs to req-2.
    EXPECT_EQ(std::any_cast<std::string>(o.Response), "req-" + std::to_string(n / 3));
  }
  q->Close();
  ASSERT_TRUE(q->Drained(Deadline()));
  Metrics m = q->Metrics();
  // Only the sum is fixed. A submission that arrives after its id's earlier job has left the
  // in-flight map starts a new job instead of joining, so the number of jobs lies between 16 and
  // 48.
  EXPECT_EQ(m.TotalEnqueued + m.TotalDuplicateJoined, 48u);
  EXPECT_EQ(static_cast<std::uint64_t>(processed.load()), m.TotalEnqueued);
}

}  // namespace
}  // namespace mizo::fiscalqueue
