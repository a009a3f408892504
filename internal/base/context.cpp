#include "internal/base/context.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace mizo::base {

using Clock = Context::Clock;
using TimePoint = Clock::time_point;

namespace {

TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d) {
  auto since = std::chrono::duration_cast<Clock::duration>(t.time_since_epoch());
  auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step.count() > 0 && since > Clock::duration::max() - step) return TimePoint::max();
  if (step.count() < 0 && since < Clock::duration::min() - step) return TimePoint::min();
  return t + step;
}

}  // namespace

namespace detail {

// A callback of OnDone. Its life: registered (in the state's list) -> pending
// (taken out by the ending thread) -> running -> done; deregistration before
// it runs makes it removed.
struct DoneCallback {
  enum class Status { kRegistered, kPending, kRunning, kDone, kRemoved };
  explicit DoneCallback(std::function<void()> f) : fn(std::move(f)) {}

  std::function<void()> fn;  // moved out by the thread that runs it
  // The rest is guarded by the owning CancelState's mu_.
  Status status = Status::kRegistered;
  std::thread::id runner;
  std::list<std::shared_ptr<DoneCallback>>::iterator pos;  // while registered
};

class CancelState;

// The process-wide deadline thread. Holds states weakly: a context that
// nobody can reach any more is not kept alive for its deadline.
class DeadlineTimer {
 public:
  using Key = std::pair<TimePoint, std::uint64_t>;

  // Leaked on purpose: the detached thread may outlive static destruction.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(const Key& key, std::weak_ptr<CancelState> state) {
    bool earliest;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      auto it = entries_.emplace(key, std::move(state)).first;
      earliest = it == entries_.begin();
    }
    if (earliest) cv_.notify_one();
  }

  void Remove(const Key& key) {
    std::weak_ptr<CancelState> gone;  // released outside the lock
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

  std::size_t Pending() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_.size();
  }

 private:
  DeadlineTimer() = default;
  // The thread's top: a fault is logged and the timer goes on, since every
  // deadline of the process depends on it.
  void Run() {
    for (;;) {
      try {
        Serve();
      } catch (...) {
        LogPanic("context deadline timer panic; still serving", std::current_exception());
      }
    }
  }
  void Serve();

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                                 // guarded by mu_
  std::map<Key, std::weak_ptr<CancelState>> entries_;  // guarded by mu_
};

// The cancellation node of a WithCancel/WithDeadline context, shared by the
// context's nodes, its CancelFunc, its registrations and (weakly) its
// parent's child set and the timer.
//
// Locking: no two CancelState locks are ever held at once, nor a state lock
// together with the timer's; children are ended and callbacks run after the
// lock is released, so a callback may use any context freely.
class CancelState {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline), id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {}

  ~CancelState() {
    if (parent_) parent_->RemoveChild(this);
    if (deadline_) DeadlineTimer::Instance().Remove(TimerKey());
  }

  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Links a new state to its parent and timer; it is born ended when the
  // parent has ended or the deadline has passed.
  static std::shared_ptr<CancelState> Make(const std::shared_ptr<CancelState>& parent,
                                           std::optional<TimePoint> deadline) {
    auto s = std::make_shared<CancelState>(parent, deadline);
    if (parent) {
      Error parent_err;
      {
        std::lock_guard<std::mutex> g(parent->mu_);
        if (parent->err_) {
          parent_err = parent->err_;
        } else {
          parent->children_.emplace(s.get(), s);
        }
      }
      if (parent_err) {
        s->Cancel(parent_err);
        return s;
      }
    }
    if (deadline) {
      if (*deadline <= Clock::now()) {
        s->Cancel(DeadlineExceeded);
      } else {
        // Racing with an end of s leaves at worst an entry that fires as a
        // no-op or goes with s's destructor.
        DeadlineTimer::Instance().Add(s->TimerKey(), s);
      }
    }
    return s;
  }

  void Cancel(const Error& err) {
    std::vector<std::shared_ptr<CancelState>> children;
    std::list<std::shared_ptr<DoneCallback>> callbacks;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (err_) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      children.reserve(children_.size());
      for (auto& [raw, weak] : children_) {
        if (auto child = weak.lock()) children.push_back(std::move(child));
      }
      children_.clear();
      for (auto& cb : callbacks_) cb->status = DoneCallback::Status::kPending;
      callbacks.swap(callbacks_);
    }
    done_cv_.notify_all();
    if (parent_) parent_->RemoveChild(this);
    if (deadline_) DeadlineTimer::Instance().Remove(TimerKey());
    for (auto& child : children) child->Cancel(err);
    children.clear();
    for (auto& cb : callbacks) Run(*cb);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Only after Done(): err_ is written once, before done_ is released.
  const Error& Err() const { return err_; }

  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [&] { return static_cast<bool>(err_); });
  }

  bool WaitUntil(TimePoint t) {
    std::unique_lock<std::mutex> lk(mu_);
    return done_cv_.wait_until(lk, t, [&] { return static_cast<bool>(err_); });
  }

  // Registers cb, or returns false when the state has already ended.
  bool Register(const std::shared_ptr<DoneCallback>& cb) {
    std::lock_guard<std::mutex> g(mu_);
    if (err_) return false;
    cb->pos = callbacks_.insert(callbacks_.end(), cb);
    return true;
  }

  void Deregister(DoneCallback& cb) {
    std::unique_lock<std::mutex> lk(mu_);
    switch (cb.status) {
      case DoneCallback::Status::kRegistered:
        callbacks_.erase(cb.pos);  // the caller still holds cb
        cb.status = DoneCallback::Status::kRemoved;
        break;
      case DoneCallback::Status::kPending:
        cb.status = DoneCallback::Status::kRemoved;
        break;
      case DoneCallback::Status::kRunning:
        if (cb.runner == std::this_thread::get_id()) break;
        callback_cv_.wait(lk, [&] { return cb.status == DoneCallback::Status::kDone; });
        break;
      case DoneCallback::Status::kDone:
      case DoneCallback::Status::kRemoved:
        break;
    }
  }

  std::size_t ChildCount() {
    std::lock_guard<std::mutex> g(mu_);
    return children_.size();
  }

 private:
  DeadlineTimer::Key TimerKey() const { return {*deadline_, id_}; }

  void RemoveChild(CancelState* child) {
    std::lock_guard<std::mutex> g(mu_);
    children_.erase(child);  // only a weak handle: nothing is destroyed here
  }

  void Run(DoneCallback& cb) noexcept {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (cb.status != DoneCallback::Status::kPending) return;
      cb.status = DoneCallback::Status::kRunning;
      cb.runner = std::this_thread::get_id();
      fn = std::move(cb.fn);
    }
    // A callback that throws ends only itself: the others, and the thread
    // that ended the context (any thread, the deadline timer's included),
    // go on.
    try {
      fn();
    } catch (...) {
      LogPanic("context callback panic", std::current_exception());
    }
    fn = nullptr;  // its captures go before a deregistering thread resumes
    {
      std::lock_guard<std::mutex> g(mu_);
      cb.status = DoneCallback::Status::kDone;
    }
    callback_cv_.notify_all();
  }

  static inline std::atomic<std::uint64_t> next_id_{0};

  const std::shared_ptr<CancelState> parent_;  // nearest cancellable ancestor
  const std::optional<TimePoint> deadline_;    // own deadline, on the timer
  const std::uint64_t id_;

  std::mutex mu_;
  std::condition_variable done_cv_;      // signalled when err_ is set
  std::condition_variable callback_cv_;  // signalled when a callback is done
  std::atomic<bool> done_{false};
  Error err_;  // guarded by mu_; immutable once done_
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children_;  // guarded by mu_
  std::list<std::shared_ptr<DoneCallback>> callbacks_;                      // guarded by mu_
};

void DeadlineTimer::Serve() {
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::weak_ptr<CancelState>> due;
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    TimePoint now = Clock::now();
    TimePoint first = entries_.begin()->first.first;
    if (now < first) {
      cv_.wait_until(lk, first);
      continue;
    }
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    lk.unlock();
    for (auto& weak : due) {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded);
    }
    due.clear();
    lk.lock();
  }
}

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;  // null: this context never ends
  std::optional<TimePoint> deadline;   // earliest in the chain
  const void* key = nullptr;           // set on value nodes only
  std::shared_ptr<const void> value;
};

struct ContextAccess {
  static CancelState* State(const Context& ctx) { return ctx.node_ ? ctx.node_->state.get() : nullptr; }

  static const std::shared_ptr<CancelState>* SharedState(const Context& ctx) {
    return ctx.node_ && ctx.node_->state ? &ctx.node_->state : nullptr;
  }

  static const ContextNode* Node(const Context& ctx) { return ctx.node_.get(); }

  // A cancellable child; own_deadline is set only when earlier than the
  // parent's.
  static CancelableContext Derive(const Context& parent, std::optional<TimePoint> own_deadline) {
    const ContextNode* p = parent.node_.get();
    auto node = std::make_shared<ContextNode>();
    node->parent = parent.node_;
    node->state = CancelState::Make(p ? p->state : nullptr, own_deadline);
    node->deadline = own_deadline ? own_deadline : (p ? p->deadline : std::nullopt);
    CancelFunc cancel = [state = node->state] {
      // The function may be destroyed by a callback while it runs.
      std::shared_ptr<CancelState> keep = state;
      keep->Cancel(Canceled);
    };
    return {Context(std::move(node)), std::move(cancel)};
  }

  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
    auto node = std::make_shared<ContextNode>();
    node->parent = parent.node_;
    if (parent.node_) {
      node->state = parent.node_->state;
      node->deadline = parent.node_->deadline;
    }
    node->key = key;
    node->value = std::move(value);
    return Context(std::move(node));
  }
};

const void* FindValue(const ContextNode* node, const void* key) {
  for (; node != nullptr; node = node->parent.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return ContextAccess::WithValue(parent, key, std::move(value));
}

std::size_t ChildCount(const Context& ctx) {
  CancelState* s = ContextAccess::State(ctx);
  return s ? s->ChildCount() : 0;
}

std::size_t PendingDeadlines() { return DeadlineTimer::Instance().Pending(); }

// What WaitCond's waker must notify, and from which thread it waits.
struct WakeTask {
  WakeTask(std::mutex& m, std::condition_variable& c) : mu(&m), cv(&c), waiter(std::this_thread::get_id()) {}
  std::mutex* mu;
  std::condition_variable* cv;
  const std::thread::id waiter;
};

// Delivers the wake-ups that the ending thread could not: their mutex was
// held (by the waiter between checks, or by the ending thread itself). It
// only ever try_locks a waiter's mutex, and while it holds one it also holds
// its own, so a waiter holding its mutex can withdraw its task without
// waiting. Started on first need, detached and leaked like the timer.
class Waker {
 public:
  static Waker& Instance() {
    static Waker* waker = new Waker();
    return *waker;
  }

  void Post(std::shared_ptr<WakeTask> task) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // The caller holds task->mu, so the task is not being delivered now.
  void Withdraw(const WakeTask* task) {
    std::shared_ptr<WakeTask> gone;
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->get() == task) {
        gone = std::move(*it);
        tasks_.erase(it);
        return;
      }
    }
  }

 private:
  Waker() = default;

  // The thread's top, as the deadline timer's.
  void Run() {
    for (;;) {
      try {
        Serve();
      } catch (...) {
        LogPanic("context waker panic; still serving", std::current_exception());
      }
    }
  }

  void Serve() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !tasks_.empty(); });
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        WakeTask& t = **it;
        if (!t.mu->try_lock()) {
          ++it;
          continue;
        }
        t.cv->notify_all();
        t.mu->unlock();
        it = tasks_.erase(it);
      }
      // Mutexes still held elsewhere: retry shortly.
      if (!tasks_.empty()) cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                         // guarded by mu_
  std::list<std::shared_ptr<WakeTask>> tasks_;  // guarded by mu_
};

CondWaker::CondWaker(const Context& ctx, std::mutex& mu, std::condition_variable& cv)
    : task_(std::make_shared<WakeTask>(mu, cv)) {
  reg_ = ctx.OnDone([task = task_] {
    // On the waiter's own thread (pred ended ctx, or ctx had just ended) the
    // waiter holds mu and checks ctx before it waits.
    if (std::this_thread::get_id() == task->waiter) return;
    if (task->mu->try_lock()) {
      task->cv->notify_all();
      task->mu->unlock();
      return;
    }
    Waker::Instance().Post(task);
  });
}

CondWaker::~CondWaker() {
  // The callback never blocks on mu, so waiting for it with mu held is safe.
  reg_.Reset();
  Waker::Instance().Withdraw(task_.get());
}

}  // namespace detail

using detail::CancelState;
using detail::ContextAccess;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    cb_ = std::move(other.cb_);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (!state_) return;
  state_->Deregister(*cb_);
  state_.reset();
  cb_.reset();
}

Error Context::Err() const {
  CancelState* s = ContextAccess::State(*this);
  if (s == nullptr || !s->Done()) return Error();
  return s->Err();
}

bool Context::Done() const {
  CancelState* s = ContextAccess::State(*this);
  return s != nullptr && s->Done();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const detail::ContextNode* n = ContextAccess::Node(*this);
  return n ? n->deadline : std::nullopt;
}

void Context::Wait() const {
  if (CancelState* s = ContextAccess::State(*this)) {
    s->Wait();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(AddSaturating(Clock::now(), timeout));
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  if (CancelState* s = ContextAccess::State(*this)) return s->WaitUntil(deadline);
  std::this_thread::sleep_until(deadline);
  return false;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  const std::shared_ptr<CancelState>* s = ContextAccess::SharedState(*this);
  if (s == nullptr || !fn) return {};
  auto cb = std::make_shared<detail::DoneCallback>(std::move(fn));
  if ((*s)->Register(cb)) return DoneRegistration(*s, std::move(cb));
  cb->fn();
  return {};
}

Context Background() { return Context(); }

CancelableContext WithCancel(const Context& parent) { return ContextAccess::Derive(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  std::optional<TimePoint> inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) return ContextAccess::Derive(parent, std::nullopt);
  return ContextAccess::Derive(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, AddSaturating(Clock::now(), timeout));
}

}  // namespace mizo::base
