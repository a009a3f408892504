#include "internal/fiscalqueue/queue.h"

#include <utility>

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
  worker_ = std::thread([this] { Worker(); });
}

Queue::~Queue() {
  Close();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<Queue> New(int capacity, ProcessFunc process, base::Context worker_ctx, Clock clock,
                           EventSink sink) {
  return std::make_unique<Queue>(capacity, std::move(process), std::move(worker_ctx), std::move(clock),
                                 std::move(sink));
}

base::Time Queue::Now() const { return clock_ ? clock_() : base::NowUTC(); }

void Queue::Emit(const Event& event) const {
  if (!sink_) return;
  // A sink that throws must neither kill the worker nor leave the lock's
  // holder half-way through its bookkeeping.
  try {
    sink_(event);
  } catch (...) {
  }
}

Outcome Queue::Submit(const base::Context& ctx, std::string request_id, std::string digest,
                      std::any payload) {
  std::shared_ptr<Job> job;
  bool joiner = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Outcome{{}, ErrQueueClosed, false};
    if (!request_id.empty()) {
      if (auto it = in_flight_.find(request_id); it != in_flight_.end()) {
        if (it->second->Digest != digest) {
          ++counters_.TotalDuplicateConflict;
          Emit(Event{EventType(EventDuplicateConflict), request_id, 0, 0, 0, {}});
          return Outcome{{}, ErrDuplicateConflict, false};
        }
        ++counters_.TotalDuplicateJoined;
        job = it->second;
        joiner = true;
        Emit(Event{EventType(EventDuplicateJoined), request_id, job->Seq, 0, 0, {}});
      }
    }
    if (!job) {
      if (static_cast<int>(waiting_.size()) >= capacity_) {
        ++counters_.TotalRejectedFull;
        Emit(Event{EventType(EventQueueFull), request_id, 0, 0, 0, {}});
        return Outcome{{}, ErrQueueFull, false};
      }
      job = std::shared_ptr<Job>(new Job);
      job->RequestID = std::move(request_id);
      job->Digest = std::move(digest);
      job->Seq = ++last_seq_;
      job->Payload = std::move(payload);
      job->EnqueuedAt = Now();
      waiting_.push_back(job);
      if (!job->RequestID.empty()) in_flight_[job->RequestID] = job;
      ++counters_.TotalEnqueued;
      Emit(Event{EventType(EventJobQueued), job->RequestID, job->Seq, 0, 0, {}});
      work_cv_.notify_one();
    }
  }
  return Wait(ctx, job, joiner);
}

Outcome Queue::Wait(const base::Context& ctx, const std::shared_ptr<Job>& job, bool joiner) {
  std::unique_lock lk(job->mu_);
  if (!base::WaitCond(ctx, lk, job->done_cv_, [&] { return job->done_; })) {
    return Outcome{{}, ctx.Err(), false};
  }
  return Outcome{job->outcome_.Response, job->outcome_.Err, joiner || job->outcome_.Duplicate};
}

void Queue::Worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      work_cv_.wait(lk, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) {
        worker_ended_ = true;
        drained_cv_.notify_all();
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
      job->StartedAt = Now();
    }
    Emit(Event{EventType(EventJobStarted), job->RequestID, job->Seq,
               job->StartedAt.Sub(job->EnqueuedAt).Milliseconds(), 0, {}});

    Outcome outcome = RunProcess(*job);
    {
      std::lock_guard jl(job->mu_);
      job->outcome_ = outcome;
      job->done_ = true;
    }
    job->done_cv_.notify_all();

    {
      std::lock_guard lk(mu_);
      if (!job->RequestID.empty()) {
        if (auto it = in_flight_.find(job->RequestID); it != in_flight_.end() && it->second == job) {
          in_flight_.erase(it);
        }
      }
      --running_;
      ++counters_.TotalCompleted;
      counters_.LastCompletedAt = Now();
    }
    EmitCompletion(*job, outcome);
  }
}

Outcome Queue::RunProcess(const Job& job) {
  try {
    if (!process_) throw std::bad_function_call();
    return process_(worker_ctx_, job);
  } catch (...) {
    Emit(Event{EventType(EventJobFailed), job.RequestID, job.Seq, 0, 0, std::string(WorkerPanicDetail)});
    return Outcome{{}, ErrWorkerPanic, false};
  }
}

void Queue::EmitCompletion(const Job& job, const Outcome& outcome) {
  const int64_t process_ms = Now().Sub(job.StartedAt).Milliseconds();
  if (outcome.Err) {
    Emit(Event{EventType(EventJobFailed), job.RequestID, job.Seq, 0, process_ms, outcome.Err.Message()});
  } else {
    Emit(Event{EventType(EventJobCompleted), job.RequestID, job.Seq, 0, process_ms, {}});
  }
}

fiscalqueue::Metrics Queue::Metrics() const {
  std::lock_guard lk(mu_);
  fiscalqueue::Metrics m = counters_;
  m.Depth = static_cast<int>(waiting_.size());
  m.Active = running_;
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
  return base::WaitCond(ctx, lk, drained_cv_, [&] { return worker_ended_; });
}

}  // namespace mizo::fiscalqueue
