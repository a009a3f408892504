#include "internal/fiscalization/sidethread.h"

#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace mizo::fiscalization {

SideThread::~SideThread() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SideThread::Begin(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (held_ || stop_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        try {
          run();
        } catch (...) {
          // Only the locking itself could get here. Wake a waiter and turn
          // every later caller away, so that steps run on their own threads.
          base::LogPanic("fiscalization: side thread failed", std::current_exception());
          try {
            std::lock_guard fault(mu_);
            stop_ = true;
            running_ = false;
            cv_.notify_all();
          } catch (...) {
          }
        }
      });
    } catch (...) {
      return false;
    }
  }
  task_ = std::move(task);
  held_ = running_ = true;
  cv_.notify_all();
  return true;
}

void SideThread::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !running_; });
  held_ = false;
}

void SideThread::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || task_; });
    // A task handed over before the stop still runs: its holder waits for it.
    if (!task_) return;
    std::function<void()> task = std::move(task_);
    task_ = nullptr;
    lk.unlock();
    try {
      task();
    } catch (...) {
      base::LogPanic("fiscalization: side task failed", std::current_exception());
    }
    task = nullptr;
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace mizo::fiscalization
