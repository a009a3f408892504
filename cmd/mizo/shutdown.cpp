/*
 * Blocks until one of two contexts ends, then runs the steps that are set, in a fixed order, and
 * returns which context was the cause. The queue drain and the HTTP stop receive the same
 * time-limited context, so time spent on the first is lost to the second. The fiscal log closes
 * last, after the steps before it have finished.
 */
#include "cmd/mizo/shutdown.h"

#include <chrono>

namespace mizo::cmd {

ShutdownCause runShutdown(const base::Context& request, const base::Context& signal, const ShutdownSteps& steps,
                          const base::Logger& log, base::Duration budget) {
  {
    base::CancelableContext either = base::WithCancel(base::Background());
    base::DoneRegistration on_request = request.OnDone(either.cancel);
    base::DoneRegistration on_signal = signal.OnDone(either.cancel);
    either.ctx.Wait();
  }
  const ShutdownCause cause = signal.Done() ? ShutdownCause::Signal : ShutdownCause::Request;
  log.Info(cause == ShutdownCause::Signal ? "shutdown signal received; draining"
                                          : "shutdown requested via localhost API; draining");
  if (steps.markNotReady) steps.markNotReady();

  // The budget starts counting here, so neither the wait nor markNotReady uses any of it.
  base::CancelableContext limit =
      base::WithTimeout(base::Background(), std::chrono::nanoseconds(budget.Nanoseconds()));
  if (steps.drainQueue && !steps.drainQueue(limit.ctx)) {
    log.Warn("fiscal queue did not fully drain within shutdown budget");
  }
  if (steps.shutdownHTTP) steps.shutdownHTTP(limit.ctx);
  if (steps.closeCard) steps.closeCard();
  if (steps.closeLog) steps.closeLog();
  limit.cancel();
  return cause;
}

}  // namespace mizo::cmd
