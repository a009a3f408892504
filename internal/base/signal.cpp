#include "internal/base/signal.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "internal/base/log.h"

namespace mizo::base {

namespace {

sigset_t SetOf(const std::vector<int>& sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  return set;
}

}  // namespace

// The process-wide signal thread. Created once and never destroyed: its
// detached thread runs until the process ends.
//
// Delivery runs without mu_, so a notifier's callbacks may use any lock;
// Unsubscribe waits for a delivery in progress (unless it is called from
// one), so a stopped notifier is never touched again.
class SignalDispatcher {
 public:
  SignalDispatcher(std::vector<int> sigs, std::function<void(int)> end)
      : sigs_(std::move(sigs)), end_(std::move(end)) {}

  static std::atomic<SignalDispatcher*>& Installed() {
    static std::atomic<SignalDispatcher*> installed{nullptr};
    return installed;
  }

  void Start() {
    std::thread t([this] { Loop(); });
    {
      std::lock_guard lk(mu_);
      thread_id_ = t.get_id();
    }
    t.detach();
  }

  bool Covers(const std::vector<int>& sigs) const {
    return std::all_of(sigs.begin(), sigs.end(),
                       [&](int s) { return std::find(sigs_.begin(), sigs_.end(), s) != sigs_.end(); });
  }

  void Subscribe(SignalNotifier* n) {
    std::lock_guard lk(mu_);
    subs_.push_back(n);
    subscribed_ = true;
  }

  void Unsubscribe(SignalNotifier* n) {
    std::unique_lock lk(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), n), subs_.end());
    if (std::this_thread::get_id() == thread_id_) return;
    idle_cv_.wait(lk, [&] { return delivering_ == 0; });
  }

 private:
  void Loop() {
    const sigset_t set = SetOf(sigs_);
    for (;;) {
      // Nothing may end this thread: signals nobody takes stay pending, and
      // the process could then be stopped only by force.
      try {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        Dispatch(sig);
      } catch (...) {
        LogPanic("signal thread panic; still taking signals", std::current_exception());
      }
    }
  }

  void Dispatch(int sig) {
    std::vector<SignalNotifier*> subs;
    bool before_subscription = false;
    {
      std::lock_guard lk(mu_);
      before_subscription = !subscribed_;
      if (!before_subscription) {
        subs = subs_;
        ++delivering_;
      }
    }
    if (before_subscription) {
      end_(sig);
      DieBySignal(sig);  // end must not return; should it, the signal still ends the process
    }
    struct Delivered {
      SignalDispatcher* d;
      ~Delivered() {
        {
          std::lock_guard lk(d->mu_);
          --d->delivering_;
        }
        d->idle_cv_.notify_all();
      }
    } delivered{this};
    // With no notifier of this signal subscribed any more, it is absorbed.
    for (SignalNotifier* n : subs) {
      {
        std::lock_guard lk(mu_);
        if (std::find(subs_.begin(), subs_.end(), n) == subs_.end()) continue;  // stopped meanwhile
      }
      if (std::find(n->sigs_.begin(), n->sigs_.end(), sig) != n->sigs_.end()) n->Take(sig);
    }
  }

  const std::vector<int> sigs_;
  const std::function<void(int)> end_;

  std::mutex mu_;
  std::condition_variable idle_cv_;     // delivering_ dropped to 0
  std::vector<SignalNotifier*> subs_;   // guarded by mu_
  bool subscribed_ = false;             // guarded by mu_; a notifier has subscribed once
  int delivering_ = 0;                  // guarded by mu_
  std::thread::id thread_id_;           // guarded by mu_
};

Result<void> BlockSignals(std::initializer_list<int> sigs) {
  sigset_t set = SetOf(std::vector<int>(sigs));
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return Fail(SyscallErr("pthread_sigmask", rc));
  return Ok();
}

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<void> EndProcessOnSignalUntilSubscribed(std::vector<int> sigs, std::function<void(int sig)> end) {
  if (sigs.empty() || !end) return Fail(New("signal thread: no signals or no end action"));
  auto* d = new SignalDispatcher(std::move(sigs), std::move(end));
  SignalDispatcher* none = nullptr;
  if (!SignalDispatcher::Installed().compare_exchange_strong(none, d)) {
    delete d;
    return Fail(New("signal thread: already started"));
  }
  try {
    d->Start();
  } catch (const std::exception& e) {
    // Left allocated: a notifier may have seen it meanwhile.
    SignalDispatcher::Installed().store(nullptr);
    return Fail(Errorf("signal thread: {}", e.what()));
  }
  return Ok();
}

void DieBySignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Directed at this thread, which no longer blocks it: delivered, with
  // its default action, before raise returns.
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default action does not end the process
}

std::string SignalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

SignalNotifier::SignalNotifier(std::vector<int> sigs) : sigs_(std::move(sigs)), ctx_(WithCancel(Background())) {
  if (sigs_.empty()) return;
  if (SignalDispatcher* d = SignalDispatcher::Installed().load(); d && d->Covers(sigs_)) {
    d->Subscribe(this);
    subscribed_.store(true);
    return;
  }
  thread_ = std::thread([this] { Loop(); });
}

SignalNotifier::~SignalNotifier() { Stop(); }

void SignalNotifier::Take(int sig) {
  int none = 0;
  if (received_.compare_exchange_strong(none, sig)) ctx_.cancel();
}

void SignalNotifier::Loop() {
  const sigset_t set = SetOf(sigs_);
  for (;;) {
    // As the process-wide thread: nothing ends this one but Stop.
    try {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      Take(sig);
    } catch (...) {
      LogPanic("signal thread panic; still taking signals", std::current_exception());
    }
  }
}

void SignalNotifier::Stop() {
  if (subscribed_.exchange(false)) {
    SignalDispatcher::Installed().load()->Unsubscribe(this);
    return;
  }
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes the waiting thread with a signal directed at it alone; it sees the
  // flag and ends. A real signal arriving meanwhile is absorbed alike.
  ::pthread_kill(thread_.native_handle(), sigs_.front());
  thread_.join();
}

}  // namespace mizo::base
