// Contexts with Go's semantics: a cancellation signal, an optional deadline
// and typed values, passed first to every operation that waits.
//
// A Context is a cheap, copyable handle to an immutable node that points at
// its parent. Background() (also a default-constructed Context) never ends and
// has no deadline and no values. WithCancel, WithDeadline and WithTimeout
// derive a child that ends when its CancelFunc is called, when its deadline
// passes or when its parent ends, whichever comes first; ending a child never
// affects its parent. A child's deadline is never later than its parent's.
// WithValue derives a child that carries one value under a typed key; Value
// finds the closest one up the chain.
//
// Err() is nil while the context is live and afterwards exactly Canceled or
// DeadlineExceeded (compare with Is), whichever ended it first.
//
// Deadlines fire on one process-wide timer thread, started on first use and
// never joined, so it does not hold up the process's exit. Callbacks
// registered with OnDone run on the thread that ends the context: the caller
// of a CancelFunc, or that timer thread for a deadline. They must be short and
// must not throw. WaitCond has a second helper thread, started only the first
// time a context ends while a waiter's mutex is held elsewhere.
//
// Ended children let go of their parent at once, and so does a child that
// nobody can reach any more (every handle and its CancelFunc dropped), so
// long-lived parents do not collect dead children.
//
// Thread safety: every function here, every Context method and every
// CancelFunc may be used from any thread at the same time. Assigning to one
// Context or DoneRegistration object while another thread uses that same
// object is not safe, as for any value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/errors.h"

namespace mizo::base {

// The errors of an ended context. Never destroyed, so threads still running
// during the process's exit may use them.
inline const Error& Canceled = *new Error(New("context canceled"));
inline const Error& DeadlineExceeded = *new Error(New("context deadline exceeded"));

// Ends its context with Canceled; idempotent; the context's first end wins.
using CancelFunc = std::function<void()>;

// Identifies a value of type T in a context by the key object's address; make
// each key a distinct, long-lived (usually namespace-scope) object:
//   inline const ContextKey<std::string> kRequestID;
template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;

namespace detail {
struct ContextNode;
class CancelState;
struct DoneCallback;
struct ContextAccess;
const void* FindValue(const ContextNode* node, const void* key);
}  // namespace detail

// Keeps a callback registered with Context::OnDone; like std::stop_callback.
// Destroying or resetting it deregisters the callback: afterwards it will not
// start, and if it is running on another thread right now, this waits until it
// has finished (unless called from inside the callback itself, which returns
// at once). Do not hold, while deregistering, a lock that the callback takes.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }

  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::CancelState> state, std::shared_ptr<detail::DoneCallback> cb)
      : state_(std::move(state)), cb_(std::move(cb)) {}

  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::DoneCallback> cb_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background.
  Context() = default;

  // Nil while live; then Canceled or DeadlineExceeded.
  Error Err() const;
  // Whether the context has ended (Err() is not nil).
  bool Done() const;
  // The earliest deadline in the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // The value of the closest WithValue for key, or null. The pointer lives
  // as long as any handle of this context.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(detail::FindValue(node_.get(), &key));
  }

  // Blocks until the context ends; forever for one that cannot end.
  void Wait() const;
  // Block until the context ends or the time is up; return whether it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs fn once when the context ends: at once, in this thread, when it has
  // already ended (the returned registration is then empty); never for a
  // context that cannot end. fn must not throw. Keep the registration alive
  // as long as fn may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::ContextNode> node_;  // null: Background
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();

// A child that ends with Canceled when cancel is called (or when parent ends).
// Call cancel once the work is done: it releases the child's resources at
// once (dropping every handle of the child does too).
CancelableContext WithCancel(const Context& parent);
// A child that also ends with DeadlineExceeded at deadline; already ended
// when the deadline has passed. A parent's earlier deadline is kept.
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// WithDeadline at now + timeout (saturating); timeout <= 0 is already past.
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

namespace detail {
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace detail

// A child carrying T{std::forward<V>(value)} under key; it ends with parent.
template <typename T, typename V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return detail::WithValue(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

namespace detail {
struct WakeTask;

// WaitCond's wake-up: notifies cv when ctx ends, never losing the wake-up
// against a waiter that holds mu, and never blocking the ending thread on mu
// (it may be holding mu itself). Constructed and destroyed by the waiter with
// mu held.
class CondWaker {
 public:
  CondWaker(const Context& ctx, std::mutex& mu, std::condition_variable& cv);
  ~CondWaker();
  CondWaker(const CondWaker&) = delete;
  CondWaker& operator=(const CondWaker&) = delete;

 private:
  std::shared_ptr<WakeTask> task_;
  DoneRegistration reg_;
};

// Live children of ctx's cancellation node (0 for Background and value-only
// chains), and deadlines waiting on the timer thread; for tests.
std::size_t ChildCount(const Context& ctx);
std::size_t PendingDeadlines();
}  // namespace detail

// Waits on cv (lk locked, as for cv.wait) until pred() holds or ctx ends.
// Returns pred()'s last value, with lk locked: false means ctx has ended (read
// ctx.Err()). Whoever makes pred true must notify cv as usual; ctx may be
// ended from any thread, also one holding lk's mutex.
template <typename Pred>
bool WaitCond(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  detail::CondWaker waker(ctx, *lk.mutex(), cv);
  while (!pred()) {
    if (ctx.Done()) return false;
    cv.wait(lk);
  }
  return true;
}

}  // namespace mizo::base
