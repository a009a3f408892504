#include "cmd/mizo/service/shutdown.h"

#include <chrono>
#include <exception>

#include "cmd/mizo/fatal.h"

namespace mizo::cmd {

namespace {

// A diagnostic line that cannot stop the sequence, whatever the logger does.
template <typename F>
void Note(F&& write) noexcept {
  try {
    write();
  } catch (...) {
  }
}

// Runs one step. One that throws is logged and the sequence goes on: each
// later step (answering the clients, closing the card and the log) is still
// worth doing.
template <typename F>
void Step(const base::Logger& log, std::string_view name, F&& run) {
  try {
    run();
  } catch (...) {
    base::LogPanic("shutdown step failed", std::current_exception(), {{"step", name}}, &log);
  }
}

ShutdownCause Run(const base::Context& request, const base::Context& signal, const ShutdownSteps& steps,
                  const base::Logger& log, base::Duration budget) {
  {
    base::CancelableContext either = base::WithCancel(base::Background());
    base::DoneRegistration on_request = request.OnDone(either.cancel);
    base::DoneRegistration on_signal = signal.OnDone(either.cancel);
    either.ctx.Wait();
  }
  const ShutdownCause cause = signal.Done() ? ShutdownCause::Signal : ShutdownCause::Request;
  Note([&] {
    log.Info(cause == ShutdownCause::Signal ? "shutdown signal received; draining"
                                            : "shutdown requested via localhost API; draining");
  });
  if (steps.markNotReady) Step(log, "mark not ready", steps.markNotReady);

  base::CancelableContext limit =
      base::WithTimeout(base::Background(), std::chrono::nanoseconds(budget.Nanoseconds()));
  if (steps.drainQueue) {
    Step(log, "drain fiscal queue", [&] {
      if (!steps.drainQueue(limit.ctx)) log.Warn("fiscal queue did not fully drain within shutdown budget");
    });
  }
  if (steps.shutdownHTTP) Step(log, "shut down HTTP server", [&] { steps.shutdownHTTP(limit.ctx); });
  if (steps.closeCard) Step(log, "close card session", steps.closeCard);
  if (steps.closeLog) Step(log, "close fiscal log", steps.closeLog);
  limit.cancel();
  return cause;
}

}  // namespace

ShutdownCause runShutdown(const base::Context& request, const base::Context& signal, const ShutdownSteps& steps,
                          const base::Logger& log, base::Duration budget) {
  // The top of the shutdown task. Failing outside the steps, the sequence
  // cannot be trusted to reach its end, and serve would wait for it with the
  // service no longer ready: end the process on purpose instead.
  try {
    return Run(request, signal, steps, log, budget);
  } catch (...) {
    fatal("shutdown: " + base::ExceptionText(std::current_exception()));
  }
}

}  // namespace mizo::cmd
