// A clock for the tray's tests: time moves only when a wait would block, and
// then at once to the wait's deadline, so timed logic runs without sleeping.
#pragma once

#include <functional>

#include "cmd/mizo-tray/clock.h"

namespace mizo::tray {

class FakeClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable&, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    if (ready()) return true;
    if (deadline > now_) now_ = deadline;
    if (OnAdvance) {
      // Without the waiter's lock, so that the hook may queue work for it.
      lk.unlock();
      OnAdvance();
      lk.lock();
    }
    return ready();
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  // Time since the clock's start.
  std::chrono::nanoseconds Elapsed() const { return now_ - TimePoint{}; }

  // Called after every wait that moved the time (tests act at a point of
  // the run, or stop a runaway loop). Not safe with several waiting threads.
  std::function<void()> OnAdvance;

 private:
  TimePoint now_{};
};

}  // namespace mizo::tray
