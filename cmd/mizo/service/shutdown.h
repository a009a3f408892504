// The shutdown sequence of `mizo serve`: one run per process, on a task of
// its own, started before the service listens.
//
// It waits until the shutdown request or the signal subscription ends, then
// marks the service not ready, drains the fiscal queue and shuts the HTTP
// server down within one time budget, closes the card session and, last,
// the fiscal log. serve waits for it before it releases the instance lock.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"

namespace mizo::cmd {

// The budget shared by the queue drain and the HTTP shutdown.
inline constexpr base::Duration ShutdownBudget = 25 * base::Second;

// The steps, in the order they run; an absent step is skipped.
struct ShutdownSteps {
  std::function<void()> markNotReady;
  // Closes the fiscal queue (queued jobs still run) and waits until it has
  // drained or ctx ends; returns whether it drained.
  std::function<bool(const base::Context& ctx)> drainQueue;
  // Stops listening and waits for the requests in progress until ctx ends;
  // then abandons the connections left.
  std::function<void(const base::Context& ctx)> shutdownHTTP;
  std::function<void()> closeCard;
  std::function<void()> closeLog;
};

enum class ShutdownCause { Signal, Request };

// Waits until request or signal has ended (a signal wins when both have),
// logs why to log, and runs the steps. Returns the cause. A step that throws
// is logged and the next one runs; a failure outside the steps ends the
// process through fatal, since the service could no longer stop on its own.
ShutdownCause runShutdown(const base::Context& request, const base::Context& signal, const ShutdownSteps& steps,
                          const base::Logger& log, base::Duration budget = ShutdownBudget);

}  // namespace mizo::cmd
