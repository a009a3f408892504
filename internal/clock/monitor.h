// The wall-clock monitor: invoices carry the computer's time, so every
// status request feeds the current time here, and the monitor notices a
// clock that reads implausibly early or that steps backwards.
//
// A step back is remembered for the life of the monitor (the service
// process): once the clock has gone back, invoices may already carry times
// out of order, and only a restart after the clock is fixed clears it.
//
// Thread-safe: Observe and Snapshot may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/time.h"

namespace mizo::clock {

enum class SyncState { Synced, Unsynced, SteppedBack };

// "SYNCED", "UNSYNCED" or "STEPPED_BACK".
std::string_view String(SyncState s);

// A copy of the monitor's state.
struct MonitorSnapshot {
  SyncState State = SyncState::Synced;
  base::Time LastObserved;
  base::Time MaxObserved;
  int64_t BackSteps = 0;
  int64_t LastBackJumpMS = 0;  // size of the latest step back, whole ms (truncated)
};

class Monitor {
 public:
  // Tolerance 2 s, state SYNCED, nothing observed.
  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Records the current time t and returns the resulting state. A time
  // before 2020 makes the state UNSYNCED (unless it has stepped back); a
  // time more than the tolerance behind the latest one seen makes it
  // STEPPED_BACK for good and counts one step, at every such observation.
  SyncState Observe(base::Time t);

  MonitorSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  const base::Duration tolerance_ = 2 * base::Second;
  base::Time last_observed_;              // guarded by mu_; zero before the first
  base::Time max_observed_;               // guarded by mu_
  SyncState state_ = SyncState::Synced;   // guarded by mu_
  base::Duration last_back_jump_;         // guarded by mu_
  int64_t back_steps_ = 0;                // guarded by mu_
};

// A monitor shared by the tasks that feed and read it.
std::shared_ptr<Monitor> NewMonitor();

}  // namespace mizo::clock
