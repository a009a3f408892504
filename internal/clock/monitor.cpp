#include "internal/clock/monitor.h"

namespace mizo::clock {

namespace {

// No fiscal device of this system ran before 2020: an earlier reading means
// the clock was never set (a lost RTC battery, say).
const base::Time& PlausibilityFloor() {
  static const base::Time floor = base::Date(2020, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  return floor;
}

}  // namespace

std::string_view String(SyncState s) {
  switch (s) {
    case SyncState::Synced: return "SYNCED";
    case SyncState::Unsynced: return "UNSYNCED";
    case SyncState::SteppedBack: return "STEPPED_BACK";
  }
  return "SYNCED";
}

SyncState Monitor::Observe(base::Time t) {
  // base::Time holds no monotonic reading; only the zone needs dropping.
  t = t.UTC();
  std::lock_guard lock(mu_);
  if (t.Before(PlausibilityFloor())) {
    if (state_ != SyncState::SteppedBack) state_ = SyncState::Unsynced;
  } else if (state_ == SyncState::Unsynced) {
    state_ = SyncState::Synced;
  }
  if (!last_observed_.IsZero() && t.Before(max_observed_.Add(-tolerance_))) {
    state_ = SyncState::SteppedBack;
    last_back_jump_ = max_observed_.Sub(t);
    ++back_steps_;
  }
  last_observed_ = t;
  if (t.After(max_observed_)) max_observed_ = t;
  return state_;
}

MonitorSnapshot Monitor::Snapshot() const {
  std::lock_guard lock(mu_);
  return MonitorSnapshot{
      .State = state_,
      .LastObserved = last_observed_,
      .MaxObserved = max_observed_,
      .BackSteps = back_steps_,
      .LastBackJumpMS = last_back_jump_.Milliseconds(),
  };
}

std::shared_ptr<Monitor> NewMonitor() { return std::make_shared<Monitor>(); }

}  // namespace mizo::clock
