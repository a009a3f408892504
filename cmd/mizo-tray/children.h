// Child processes of the tray: the desktop's helper programs, the service
// program and the support snapshot command.
//
// Every child is started with posix_spawn and an argument vector, never
// through a shell, with an empty signal mask and default dispositions for the
// signals the tray may ignore or block (SIGPIPE above all, which libcurl
// needs ignored here), and standard input from /dev/null. The tray opens
// every descriptor close-on-exec, so a child inherits only its standard
// streams: the service program it starts must never hold the tray's
// single-instance lock.
//
// A child that the tray does not wait for is handed to a Reaper, which
// collects its exit so that it never lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::tray {

struct SpawnOptions {
  // argv[0] is a path when it holds a '/', else it is looked up in PATH.
  std::vector<std::string> argv;
  // Standard output and error of the child; -1 is /dev/null. Not closed.
  int output_fd = -1;
  // The child leads a session of its own, so that it outlives the tray's
  // terminal and is not reached by signals sent to the tray's process group.
  bool new_session = false;
};

// Starts the child with the tray's environment and working directory. The
// error reads as Go's exec does: "fork/exec PATH: REASON".
base::Result<pid_t> Spawn(const SpawnOptions& options);

// Collects the exits of children nobody waits for, on a thread of its own
// that is woken by each child's exit (a pidfd per child). Children still
// running when the Reaper stops are left to run on; the system reaps them
// once the tray has gone. Watch is safe from several threads; Stop belongs
// to the owner.
class Reaper {
 public:
  Reaper();
  ~Reaper();  // Stop
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Watch(pid_t pid);
  // Ends the thread and waits for it.
  void Stop();
  // Children watched and not yet reaped (tests).
  std::size_t Pending() const;

 private:
  struct Entry {
    pid_t pid;
    int pidfd;  // -1: no pidfd could be had; polled instead
  };
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable reaped_;
  std::vector<Entry> entries_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  int wake_fd_ = -1;            // eventfd that wakes Loop for a new entry or Stop
  std::thread thread_;
};

// Starts a child and hands it to reaper (nothing when the start fails).
void SpawnDetached(Reaper& reaper, const SpawnOptions& options);

struct Collected {
  base::Error Err;     // the start error, or "exit status N" / "signal: NAME"
  std::string output;  // standard output and error together
};

// Runs the child to its end, its standard output and error collected
// together (at most max_output bytes kept; the rest is read and dropped).
Collected RunCollect(const std::vector<std::string>& argv, std::size_t max_output = 1 << 20);

}  // namespace mizo::tray
