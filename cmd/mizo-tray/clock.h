// The tray's clock, injected so that its timed logic (start budget, poll
// intervals, the stop confirmation window) is tested without real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mizo::tray {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits on cv (lk held on entry and on return) until ready() holds or the
  // deadline on this clock has passed. Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
};

// steady_clock and the condition variable's own timed wait.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lk, deadline, ready);
  }
};

}  // namespace mizo::tray
