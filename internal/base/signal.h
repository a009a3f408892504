// Termination signals handled on one thread, as Go's signal.NotifyContext.
//
// A process that handles SIGINT and SIGTERM itself blocks them in main
// before it starts any thread (BlockSignals), so that every thread inherits
// the mask and no thread is ever interrupted by them; one thread then takes
// them with sigwait. Signals that arrive before that thread exists stay
// pending and are taken when it starts.
//
// Blocked signals would otherwise be held through a long start-up, where a
// program that has not subscribed yet must end on them at once. So main
// hands them to the process-wide signal thread (see
// EndProcessOnSignalUntilSubscribed): until the first SignalNotifier
// subscribes, a signal ends the process; from then on it goes to the
// notifiers.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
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

// Starts the process-wide signal thread, which takes sigs (blocked by
// BlockSignals) from now on. Before the first SignalNotifier subscribes, a
// signal taken runs end(sig), which must end the process; afterwards each
// goes to the notifiers subscribed at the time, and is absorbed while none
// is. Call once, in main, after BlockSignals; a second call fails. The
// thread is never stopped.
Result<void> EndProcessOnSignalUntilSubscribed(std::vector<int> sigs, std::function<void(int sig)> end);

// Ends the process by sig's default action, as if the program had never
// blocked or handled it (a service manager sees it stopped by the signal).
// Never returns.
[[noreturn]] void DieBySignal(int sig);

// "SIGTERM", "SIGINT", ...; "signal N" for a number without a name.
std::string SignalName(int sig);

// Waits for sigs, which must be blocked in every thread. When the process-
// wide signal thread takes all of them, the notifier subscribes to it;
// otherwise it takes them on a thread of its own. Context() ends (Canceled)
// on the first of them; later ones are absorbed until Stop. With no signals
// the context never ends. Not copyable; Context, Received and Stop may be
// called from any thread.
class SignalNotifier {
 public:
  explicit SignalNotifier(std::vector<int> sigs);
  ~SignalNotifier();  // Stop
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  base::Context Context() const { return ctx_.ctx; }
  // The first signal taken, 0 before it.
  int Received() const { return received_.load(); }
  // Ends the subscription; returns when the notifier is no longer given
  // signals. Signals arriving afterwards are absorbed by the process-wide
  // thread, or, with a thread of its own, stay blocked and pending: either
  // way the process is no longer interrupted by them.
  void Stop();

 private:
  friend class SignalDispatcher;

  void Loop();
  // A signal of sigs_ taken for this notifier.
  void Take(int sig);

  const std::vector<int> sigs_;
  CancelableContext ctx_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> subscribed_{false};  // to the process-wide thread
  std::thread thread_;
};

}  // namespace mizo::base
