// Notices clients that go away while their handler runs, as Go's
// background read does. Internal to the server.
//
// A connection is watched from the moment its request has been read whole
// until its handler returns. Only a reset (or another socket error) means
// the client has gone: a client that shuts down its sending side after the
// request (a half-close) still reads the answer, so an end of input only
// narrows the watch to errors. The watcher stops watching a connection as
// soon as the client sends more (a pipelined request), because more bytes
// are no sign of a client leaving. A client that closes without a reset
// looks like a half-close until the answer's write fails.
//
// One thread, started on the first Add, polls every watched socket; Add and
// Remove may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/log.h"

namespace mizo::httpserver {

class Watcher {
 public:
  // Faults of the watcher's thread are reported to logger.
  explicit Watcher(std::shared_ptr<base::Logger> logger);
  // Stops and joins the thread; callbacks are no longer called.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches fd and calls on_gone (on the watcher's thread, at most once)
  // when the client closes or resets the connection. on_gone must not
  // block and must not call the watcher. Returns the id for Remove.
  uint64_t Add(int fd, std::function<void()> on_gone);

  // After Remove the callback is not called; the watcher lets go of the
  // socket at its next turn (closing relies on shutdown, not on that).
  // Id 0 is ignored.
  void Remove(uint64_t id);

 private:
  struct Entry {
    int fd;
    std::function<void()> on_gone;
    bool input_ended = false;  // the client half-closed: watch for errors only
  };

  void Wake();
  void Run();
  void Turn();

  std::shared_ptr<base::Logger> logger_;
  int wake_;
  std::mutex mu_;
  bool stop_ = false;                  // guarded by mu_
  uint64_t next_ = 0;                  // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace mizo::httpserver
