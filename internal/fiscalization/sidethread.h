// A thread beside a caller, for one task at a time: the caller hands it a
// step that would make it wait (an fsync'd write), does other work meanwhile,
// then waits for the step. Cheaper than a thread per task, since a sign
// lasts a few milliseconds and starting a thread costs tens of microseconds.
//
// One caller holds the thread at a time, from a Begin that returned true to
// its Wait; another caller meanwhile is turned away and runs its step
// itself. Begin and Wait are safe from several threads. The thread starts at
// the first Begin; the destructor stops and joins it, so it must not run on
// that thread, and a holder must have waited before it runs. A task should
// not throw: one that does is logged and counts as returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mizo::fiscalization {

class SideThread {
 public:
  SideThread() = default;
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Hands task to the thread and returns true; the caller must then Wait
  // before anything the task uses goes away. False, with task not run, when
  // another caller holds the thread or the thread cannot be started.
  bool Begin(std::function<void()> task);
  // Blocks until the task of the caller's Begin has returned, and frees the
  // thread for the next caller. Only for a caller whose Begin returned true,
  // once.
  void Wait();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;  // any change below
  std::function<void()> task_;  // guarded by mu_: handed over, not yet taken
  bool held_ = false;           // guarded by mu_: from Begin to Wait
  bool running_ = false;        // guarded by mu_: handed over, not yet returned
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;          // started under mu_ by the first Begin
};

}  // namespace mizo::fiscalization
