// The fiscal job queue: fiscalization strictly one job at a time.
//
// A bounded first-in-first-out list of jobs with exactly one worker thread,
// which runs the process function on one job after another, in arrival
// order. Submit blocks its caller until the job's outcome is there (or the
// caller's context ends). A request id still queued or running is never
// processed twice: a second submission with the same id and digest joins the
// job in flight and gets its outcome; the same id with another digest is
// refused with ErrDuplicateConflict. A full queue refuses with ErrQueueFull,
// a closed one with ErrQueueClosed.
//
// The queue knows nothing of invoices: the payload and the response are
// opaque values handed between the submitter and the process function.
//
// Events go to the sink synchronously. FISCAL_JOB_QUEUED, FISCAL_DUPLICATE_
// JOINED, FISCAL_DUPLICATE_CONFLICT and FISCAL_QUEUE_FULL are delivered on
// the submitting thread while the queue's lock is held: the sink must be
// quick and must never call back into the queue. FISCAL_JOB_STARTED,
// FISCAL_JOB_COMPLETED and FISCAL_JOB_FAILED come from the worker without
// the lock.
//
// Faults of the hooks never stop the queue. A process function that throws
// fails its own job with ErrWorkerPanic; a sink that throws loses only the
// event it was given; a clock that throws is replaced by the current time
// for that reading. Each is written to the diagnostic log. Whatever happens
// to a job on the worker, its waiters get an answer and the worker goes on
// with the next job.
//
// Thread safety: Submit, Metrics, Close and Drained may be called from any
// thread at the same time. The Queue owns its worker: destroying it closes
// the queue and waits until every queued job has been processed.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace mizo::fiscalqueue {

// Refusals and the failure of a throwing process function; recognised by
// identity (base::Is). Never destroyed, so late threads may still use them.
inline const base::Error& ErrQueueFull = *new base::Error(base::New("fiscal queue full"));
inline const base::Error& ErrQueueClosed = *new base::Error(base::New("fiscal queue is closed"));
inline const base::Error& ErrDuplicateConflict =
    *new base::Error(base::New("duplicate RequestId with a different request"));
inline const base::Error& ErrWorkerPanic =
    *new base::Error(base::New("fiscal worker recovered from a panic"));

// What a job produced; every waiter of the job receives it.
struct Outcome {
  std::any Response;
  base::Error Err;
  bool Duplicate = false;
};

class Queue;

// One submission. The process function sees the fields below; the outcome
// and its done signal are the queue's.
class Job {
 public:
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  std::string RequestID;  // may be empty: such a job is never joined
  std::string Digest;
  std::uint64_t Seq = 0;  // 1 for the queue's first job
  std::any Payload;
  base::Time EnqueuedAt;
  base::Time StartedAt;  // set by the worker before the process function runs

 private:
  friend class Queue;
  Job() = default;

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mu_; set once
  Outcome outcome_;    // written before done_, read only after it
};

// Runs on the worker thread, one job at a time. An error in the outcome is
// passed to the waiters unchanged; an exception becomes ErrWorkerPanic.
using ProcessFunc = std::function<Outcome(const base::Context& ctx, const Job& job)>;

using EventType = std::string;
inline constexpr std::string_view EventJobQueued = "FISCAL_JOB_QUEUED";
inline constexpr std::string_view EventJobStarted = "FISCAL_JOB_STARTED";
inline constexpr std::string_view EventJobCompleted = "FISCAL_JOB_COMPLETED";
inline constexpr std::string_view EventJobFailed = "FISCAL_JOB_FAILED";
inline constexpr std::string_view EventQueueFull = "FISCAL_QUEUE_FULL";
inline constexpr std::string_view EventDuplicateJoined = "FISCAL_DUPLICATE_JOINED";
inline constexpr std::string_view EventDuplicateConflict = "FISCAL_DUPLICATE_CONFLICT";

// The detail of the FISCAL_JOB_FAILED event for a throwing process function.
inline constexpr std::string_view WorkerPanicDetail = "worker panic recovered";

struct Event {
  EventType Type;
  std::string RequestID;
  std::uint64_t Seq = 0;  // 0 where no job is meant (conflict, full)
  std::int64_t QueueWaitMs = 0;
  std::int64_t ProcessMs = 0;
  std::string Detail;
};

using EventSink = std::function<void(const Event& event)>;
using Clock = std::function<base::Time()>;

struct Metrics {
  int Capacity = 0;
  int Depth = 0;   // jobs waiting, the running one not included
  int Active = 0;  // 0 or 1
  std::int64_t OldestQueuedMs = 0;
  std::uint64_t TotalEnqueued = 0;
  std::uint64_t TotalCompleted = 0;  // failed jobs included
  std::uint64_t TotalRejectedFull = 0;
  std::uint64_t TotalDuplicateJoined = 0;
  std::uint64_t TotalDuplicateConflict = 0;
  base::Time LastCompletedAt;  // the zero time before the first job ends
};

// {"capacity":..,"depth":..,...,"lastCompletedAt":"RFC 3339"}.
void WriteJSON(base::json::Writer& w, const Metrics& m);

class Queue {
 public:
  // Starts the worker at once. capacity <= 0 means 256; a null clock means
  // the current time in UTC; a null sink drops events. worker_ctx is what
  // the process function gets (Background never ends).
  Queue(int capacity, ProcessFunc process, base::Context worker_ctx = {}, Clock clock = nullptr,
        EventSink sink = nullptr);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues the job (or joins the one in flight) and waits for its outcome.
  // Returns the response, the error and whether the answer is a duplicate's.
  // When ctx ends first: no response, ctx's error, not duplicate; the job
  // runs on regardless.
  Outcome Submit(const base::Context& ctx, std::string request_id, std::string digest,
                 std::any payload);

  // A copy taken under the queue's lock.
  fiscalqueue::Metrics Metrics() const;

  // Refuses further submissions; queued jobs are still processed, then the
  // worker ends. Idempotent.
  void Close();

  // True when the worker has ended before ctx ends. Does not close.
  bool Drained(const base::Context& ctx);

 private:
  Outcome Wait(const base::Context& ctx, const std::shared_ptr<Job>& job, bool joiner);
  void Worker();
  // Takes the next job and marks it running; null once the queue is closed
  // and empty (the worker's end is then recorded).
  std::shared_ptr<Job> Take();
  // Everything the worker does with one job; whatever it throws, the job is
  // answered.
  void Handle(const std::shared_ptr<Job>& job);
  Outcome RunProcess(const Job& job);
  // Publishes the outcome to the waiters and ends the job's bookkeeping.
  void Finish(const std::shared_ptr<Job>& job, Outcome outcome) noexcept;
  void EmitCompletion(const Job& job, const base::Error& err);
  // Never throws: the event is built and delivered inside the sink's guard.
  void Emit(std::string_view type, const std::string& request_id, std::uint64_t seq, std::int64_t queue_wait_ms,
            std::int64_t process_ms, std::string_view detail) const noexcept;
  // The clock's reading, or the current time when the clock throws.
  base::Time Now() const noexcept;

  const int capacity_;
  const ProcessFunc process_;
  const base::Context worker_ctx_;
  const Clock clock_;
  const EventSink sink_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // new job or Close; the worker waits on it
  std::condition_variable drained_cv_;  // the worker has ended
  std::deque<std::shared_ptr<Job>> waiting_;                             // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Job>> in_flight_;      // guarded by mu_
  std::uint64_t last_seq_ = 0;                                           // guarded by mu_
  int running_ = 0;                                                      // guarded by mu_
  bool closed_ = false;                                                  // guarded by mu_
  bool worker_ended_ = false;                                            // guarded by mu_
  fiscalqueue::Metrics counters_;  // the Total* fields and LastCompletedAt; guarded by mu_

  std::thread worker_;
};

// The queue of the given settings with its worker running.
std::unique_ptr<Queue> New(int capacity, ProcessFunc process, base::Context worker_ctx = {},
                           Clock clock = nullptr, EventSink sink = nullptr);

}  // namespace mizo::fiscalqueue
