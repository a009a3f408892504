// Child processes for tests and benchmarks that run the real programs: a
// program started with its own environment, its standard output and error
// collected, waited for with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mizo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// had.
int FreePort();

// One child process. Its standard input is a file (/dev/null unless given);
// its signal mask is empty and SIGPIPE, SIGINT and SIGTERM have their
// default actions, whatever the parent has. Destroying a Child that still runs kills it (SIGKILL) and
// reaps it. Use from one thread, except Out, Err and WaitErr.
class Child {
 public:
  // Starts args[0] (a path, not looked up) with exactly env, standard input
  // read from stdin_path.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& stdin_path = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends sig while the process has not been reaped.
  void Signal(int sig) const;

  // The exit status (WEXITSTATUS), -1 for death by a signal; none while it
  // still runs after timeout. Once it is known, Out and Err are complete.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Out() const;
  std::string Err() const;
  // Waits until standard error holds text.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Drain(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  std::vector<std::thread> readers_;
};

}  // namespace mizo::testing
