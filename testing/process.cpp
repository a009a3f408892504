/*
 * Starts a program with posix_spawn, its output and error going into pipes, and runs one reader
 * thread per pipe that appends to out_ or err_ under mu_, so the child does not stall on a full
 * pipe. Wait polls for the exit, reaps the child and joins the readers. Signal, Running and the
 * destructor use pid_ and status_ to tell whether there is still a process to act on.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace mizo::testing {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still zero, so bind lets the kernel choose a port and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& stdin_path) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of started programs; the dup2 copies on 1 and 2 do not carry
  // the flag. An early return leaves pid_ at -1.
  if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are set explicitly.
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These pointers refer into args and envs, which must stay unchanged until the spawn.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed here first, or the readers would never see the end of the
  // stream. After a failed spawn they see it at once.
  readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
  readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  // Wait has emptied readers_ if it reaped the child; this joins those left, as after a failed
  // spawn.
  for (auto& t : readers_) t.join();
}

void Child::Signal(int sig) const {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !status_) {
    int st = 0;
    // Asked at least once even with a zero timeout, which Running relies on.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      // The pipes close with the process: what it wrote is all read now.
      for (auto& t : readers_) t.join();
      // Joining a thread twice throws, so the destructor must not find them again.
      readers_.clear();
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Child::Running() {
  Wait(0ms);
  return pid_ > 0 && !status_;
}

std::string Child::Out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Child::WaitErr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Searches all of err_, so text split over two reads or already there is found.
  return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos; });
}

void Child::Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken only after read returns, so Out and Err are not blocked while the child is silent.
    std::lock_guard lk(mu_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

}  // namespace mizo::testing
