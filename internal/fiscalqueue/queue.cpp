/*
 * Passes jobs from submitting threads to one worker thread and hands each outcome back to everyone
 * waiting for it. Submit joins an in-flight job or appends a new one under the queue's lock, then
 * sleeps on the job's own condition variable. The worker loops through Take and Handle, where
 * RunProcess yields the outcome, Finish publishes it and updates the counters, and EmitCompletion
 * reports it last. Queue state is shared under the queue's mutex, a job's outcome under the job's
 * mutex, and no code here holds both at once.
 */
#include "internal/fiscalqueue/queue.h"

#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace mizo::fiscalqueue {

namespace {
constexpr int kDefaultCapacity = 256;
}  // namespace

void WriteJSON(base::json::Writer& w, const Metrics& m) {
  w.BeginObject();
  w.Key("capacity").Int(m.Capacity);
  w.Key("depth").Int(m.Depth);
  w.Key("active").Int(m.Active);
  w.Key("oldestQueuedMs").Int(m.OldestQueuedMs);
  w.Key("totalEnqueued").Uint(m.TotalEnqueued);
  w.Key("totalCompleted").Uint(m.TotalCompleted);
  w.Key("totalRejectedFull").Uint(m.TotalRejectedFull);
  w.Key("totalDuplicateJoined").Uint(m.TotalDuplicateJoined);
  w.Key("totalDuplicateConflict").Uint(m.TotalDuplicateConflict);
  w.Key("lastCompletedAt").Time(m.LastCompletedAt);
  w.EndObject();
}

Queue::Queue(int capacity, ProcessFunc process, base::Context worker_ctx, Clock clock, EventSink sink)
    : capacity_(capacity > 0 ? capacity : kDefaultCapacity),
      process_(std::move(process)),
      worker_ctx_(std::move(worker_ctx)),
      clock_(std::move(clock)),
      sink_(std::move(sink)) {
  counters_.Capacity = capacity_;
  // Started in the body, when the members the worker uses at once, such as the mutex and the list,
  // are already constructed.
  worker_ = std::thread([this] { Worker(); });
}

Queue::~Queue() {
  // Close has to come before the join: Take returns null, and so ends the worker, only on a closed
  // queue.
  Close();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<Queue> New(int capacity, ProcessFunc process, base::Context worker_ctx, Clock clock,
                           EventSink sink) {
  return std::make_unique<Queue>(capacity, std::move(process), std::move(worker_ctx), std::move(clock),
                                 std::move(sink));
}

// Submit, Take and Metrics call this while holding mu_, which is not recursive, so a clock must
// not call back into the queue.
base::Time Queue::Now() const noexcept {
  if (!clock_) return base::NowUTC();
  try {
    return clock_();
  } catch (...) {
    base::LogPanic("fiscal queue: clock panic", std::current_exception());
    return base::NowUTC();
  }
}

void Queue::Emit(std::string_view type, const std::string& request_id, std::uint64_t seq,
                 std::int64_t queue_wait_ms, std::int64_t process_ms, std::string_view detail) const noexcept {
  if (!sink_) return;
  // A sink that throws must neither kill the worker nor leave the lock's
  // holder half-way through its bookkeeping: only this event is lost.
  try {
    sink_(Event{EventType(type), request_id, seq, queue_wait_ms, process_ms, std::string(detail)});
  } catch (...) {
    base::LogPanic("fiscal queue: event sink panic", std::current_exception(),
                   {{"event", type}, {"request", request_id}});
  }
}

Outcome Queue::Submit(const base::Context& ctx, std::string request_id, std::string digest,
                      std::any payload) {
  std::shared_ptr<Job> job;
  bool joiner = false;
  {
    std::lock_guard lk(mu_);
    // Checked before the duplicate lookup, so a closed queue refuses even an id that is still in
    // flight.
    if (closed_) return Outcome{{}, ErrQueueClosed, false};
    if (!request_id.empty()) {
      if (auto it = in_flight_.find(request_id); it != in_flight_.end()) {
        if (it->second->Digest != digest) {
          ++counters_.TotalDuplicateConflict;
          Emit(EventDuplicateConflict, request_id, 0, 0, 0, {});
          return Outcome{{}, ErrDuplicateConflict, false};
        }
        ++counters_.TotalDuplicateJoined;
        // The joiner shares the first submission's job; its own payload is dropped.
        job = it->second;
        joiner = true;
        Emit(EventDuplicateJoined, request_id, job->Seq, 0, 0, {});
      }
    }
    if (!job) {
      // The running job has already left waiting_, so capacity 1 admits one running and one
      // waiting job.
      if (static_cast<int>(waiting_.size()) >= capacity_) {
        ++counters_.TotalRejectedFull;
        Emit(EventQueueFull, request_id, 0, 0, 0, {});
        return Outcome{{}, ErrQueueFull, false};
      }
      job = std::shared_ptr<Job>(new Job);
      job->RequestID = std::move(request_id);
      job->Digest = std::move(digest);
      job->Payload = std::move(payload);
      job->EnqueuedAt = Now();
      // Either the job is both queued and joinable or, when an allocation
      // fails, neither: a joinable job that never runs would hold its
      // joiners forever, a queued one nobody waits for would sign unasked.
      if (!job->RequestID.empty()) in_flight_[job->RequestID] = job;
      try {
        waiting_.push_back(job);
      } catch (...) {
        if (!job->RequestID.empty()) in_flight_.erase(job->RequestID);
        throw;
      }
      // Numbered after the insertion has succeeded, so a failed allocation uses up no sequence
      // number.
      job->Seq = ++last_seq_;
      ++counters_.TotalEnqueued;
      Emit(EventJobQueued, job->RequestID, job->Seq, 0, 0, {});
      work_cv_.notify_one();
    }
  }
  // mu_ is released by now; the worker needs it to take the job this caller waits for.
  return Wait(ctx, job, joiner);
}

Outcome Queue::Wait(const base::Context& ctx, const std::shared_ptr<Job>& job, bool joiner) {
  std::unique_lock lk(job->mu_);
  if (!base::WaitCond(ctx, lk, job->done_cv_, [&] { return job->done_; })) {
    return Outcome{{}, ctx.Err(), false};
  }
  // Copied rather than moved, because several waiters may read the same outcome.
  return Outcome{job->outcome_.Response, job->outcome_.Err, joiner || job->outcome_.Duplicate};
}

void Queue::Worker() {
  // The worker serves until the queue is closed and drained, whatever a job
  // or a hook does: a dead worker would leave every later submitter waiting.
  for (;;) {
    try {
      std::shared_ptr<Job> job = Take();
      if (!job) return;
      Handle(job);
    } catch (...) {
      base::LogPanic("fiscal queue: worker panic", std::current_exception());
    }
  }
}

std::shared_ptr<Job> Queue::Take() {
  std::unique_lock lk(mu_);
  // Waiting jobs are handed out even after Close; null is returned once the list is empty as well.
  work_cv_.wait(lk, [&] { return !waiting_.empty() || closed_; });
  if (waiting_.empty()) {
    worker_ended_ = true;
    drained_cv_.notify_all();
    return nullptr;
  }
  std::shared_ptr<Job> job = std::move(waiting_.front());
  waiting_.pop_front();
  // Counted under the same lock as the removal, so Metrics sees the job either waiting or running,
  // not in between.
  ++running_;
  job->StartedAt = Now();
  return job;
}

void Queue::Handle(const std::shared_ptr<Job>& job) {
  Outcome outcome;
  try {
    Emit(EventJobStarted, job->RequestID, job->Seq, job->StartedAt.Sub(job->EnqueuedAt).Milliseconds(), 0, {});
    outcome = RunProcess(*job);
  } catch (...) {
    base::LogPanic("fiscal queue: worker panic", std::current_exception(), {{"request", job->RequestID}});
    outcome = Outcome{{}, ErrWorkerPanic, false};
  }
  // Kept aside because the outcome is moved into the job, while the completion event is still to
  // be sent.
  const base::Error err = outcome.Err;
  Finish(job, std::move(outcome));
  EmitCompletion(*job, err);
}

Outcome Queue::RunProcess(const Job& job) {
  try {
    if (!process_) throw std::bad_function_call();
    return process_(worker_ctx_, job);
  } catch (...) {
    base::LogPanic("fiscal queue: process panic", std::current_exception(), {{"request", job.RequestID}});
    // EmitCompletion sends a second FISCAL_JOB_FAILED for the same job, so a throwing process
    // function yields two: this one with ProcessMs 0, the later one with the measured time.
    Emit(EventJobFailed, job.RequestID, job.Seq, 0, 0, WorkerPanicDetail);
    return Outcome{{}, ErrWorkerPanic, false};
  }
}

void Queue::Finish(const std::shared_ptr<Job>& job, Outcome outcome) noexcept {
  {
    std::lock_guard jl(job->mu_);
    job->outcome_ = std::move(outcome);
    // Set under the job's lock, so a waiter that has just found done_ false cannot miss the
    // notification below.
    job->done_ = true;
  }
  job->done_cv_.notify_all();

  const base::Time now = Now();
  std::lock_guard lk(mu_);
  if (!job->RequestID.empty()) {
    // Until this erase, a submission with the same id and digest still joins the finished job and
    // gets its stored outcome at once.
    if (auto it = in_flight_.find(job->RequestID); it != in_flight_.end() && it->second == job) {
      in_flight_.erase(it);
    }
  }
  --running_;
  ++counters_.TotalCompleted;
  counters_.LastCompletedAt = now;
}

void Queue::EmitCompletion(const Job& job, const base::Error& err) {
  const std::int64_t process_ms = Now().Sub(job.StartedAt).Milliseconds();
  if (err) {
    // Stays empty when Message throws, so the failure event is still sent, without a detail.
    std::string detail;
    try {
      detail = err.Message();
    } catch (...) {
      base::LogPanic("fiscal queue: error message panic", std::current_exception(),
                     {{"request", job.RequestID}});
    }
    Emit(EventJobFailed, job.RequestID, job.Seq, 0, process_ms, detail);
  } else {
    Emit(EventJobCompleted, job.RequestID, job.Seq, 0, process_ms, {});
  }
}

fiscalqueue::Metrics Queue::Metrics() const {
  std::lock_guard lk(mu_);
  fiscalqueue::Metrics m = counters_;
  m.Depth = static_cast<int>(waiting_.size());
  m.Active = running_;
  // New jobs are appended at the back, so the front one has waited longest.
  m.OldestQueuedMs = waiting_.empty() ? 0 : Now().Sub(waiting_.front()->EnqueuedAt).Milliseconds();
  return m;
}

void Queue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  work_cv_.notify_all();
}

bool Queue::Drained(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  // worker_ended_ is not reset, so calls after the worker's end return true at once; without a
  // Close the wait lasts until ctx ends.
  return base::WaitCond(ctx, lk, drained_cv_, [&] { return worker_ended_; });
}

}  // namespace mizo::fiscalqueue
