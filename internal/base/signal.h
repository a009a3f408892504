// Termination signals handled on one thread, as Go's signal.NotifyContext.
//
// A process that handles SIGINT and SIGTERM itself blocks them in main
// before it starts any thread (BlockSignals), so that every thread inherits
// the mask and no thread is ever interrupted by them; one SignalNotifier
// thread then takes them with sigwait. Signals that arrive before the
// notifier exists stay pending and are taken when it starts.
#pragma once

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace mizo::base {

// Blocks sigs in the calling thread and so in every thread it starts
// afterwards. Call it in main before any thread exists.
Result<void> BlockSignals(std::initializer_list<int> sigs);

// Writes to a closed pipe or socket fail with EPIPE instead of ending the
// process; process-wide.
void IgnoreSIGPIPE();

// Waits for sigs, which must be blocked in every thread, on a thread of its
// own. Context() ends (Canceled) on the first of them; later ones are
// absorbed until Stop. With no signals the context never ends. Not
// copyable; Context, Received and Stop may be called from any thread.
class SignalNotifier {
 public:
  explicit SignalNotifier(std::vector<int> sigs);
  ~SignalNotifier();  // Stop
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  base::Context Context() const { return ctx_.ctx; }
  // The first signal taken, 0 before it.
  int Received() const { return received_.load(); }
  // Ends the subscription and joins the thread. Signals arriving afterwards
  // stay blocked and pending: the process is no longer interrupted by them.
  void Stop();

 private:
  void Loop();

  const std::vector<int> sigs_;
  CancelableContext ctx_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace mizo::base
