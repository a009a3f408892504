/*
 * Starts child processes with posix_spawn and collects their exits. Spawn and RunCollect both go
 * through SpawnWith, which fixes the child's streams, signal state and session before it runs.
 * RunCollect stays with its child until the output ends and the exit is known, while a pid from
 * Spawn still needs a wait, which SpawnDetached passes to the Reaper's thread. That thread shares
 * entries_ and stopping_ with its callers under mu_ and is woken through an eventfd.
 */
#include "cmd/mizo-tray/children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/signal.h"

extern char** environ;

namespace mizo::tray {
namespace {

class Attributes {
 public:
  explicit Attributes(bool new_session) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);  // every signal the C library lets a program set
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // posix_spawn applies an attribute only when its flag is set. Both are needed: a blocked mask
    // and ignored signals survive an exec, whereas handlers do not.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

base::Result<pid_t> SpawnWith(const SpawnOptions& options, int out_fd) {
  if (options.argv.empty()) return base::Fail(base::New("spawn: no program"));
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), out_fd, 1);
    posix_spawn_file_actions_adddup2(fa.get(), out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  Attributes attr(options.new_session);
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string& prog = options.argv[0];
  pid_t pid = -1;
  int rc = prog.find('/') != std::string::npos
               ? ::posix_spawn(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ)
               : ::posix_spawnp(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
  // posix_spawn returns the error number itself instead of setting errno, so rc is what strerror
  // gets.
  if (rc != 0) return base::Fail(base::Errorf("fork/exec {}: {}", prog, std::strerror(rc)));
  return pid;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", base::SignalName(WTERMSIG(status)));
  return "unknown exit";
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnOptions& options) { return SpawnWith(options, options.output_fd); }

Reaper::Reaper() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

Reaper::~Reaper() { Stop(); }

void Reaper::Watch(pid_t pid) {
  // A child that has already exited stays a zombie until it is waited for, so its pid still names
  // it here and the pidfd is readable at once.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by the kernel
  std::lock_guard lk(mu_);
  if (stopping_) {
    if (fd >= 0) ::close(fd);
    return;
  }
  entries_.push_back({pid, fd});
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Reaper::Stop() {
  {
    std::lock_guard lk(mu_);
    if (wake_fd_ < 0) return;
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // The lock is released before the join because Loop needs mu_ to see stopping_. The descriptors
  // are closed only after it, since Loop may be polling them until then.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (e.pidfd >= 0) ::close(e.pidfd);
  }
  entries_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

std::size_t Reaper::Pending() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void Reaper::Loop() {
  try {
    for (;;) {
      // The set is rebuilt each round and polled without mu_, so Watch can add a child meanwhile.
      // The copied descriptors stay valid because only this thread closes watched ones until Stop
      // has joined it.
      std::vector<pollfd> fds;
      bool polled = false;  // an entry without a pidfd: look again in a while
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        fds.push_back({wake_fd_, POLLIN, 0});
        for (const Entry& e : entries_) {
          if (e.pidfd >= 0) fds.push_back({e.pidfd, POLLIN, 0});
          else polled = true;
        }
      }
      int n = ::poll(fds.data(), fds.size(), polled ? 500 : -1);
      if (n < 0 && errno != EINTR) {
        base::DefaultLogger()->Error("tray reaper poll failed", {{"err", std::strerror(errno)}});
        return;
      }
      // Resets the eventfd, or poll would keep returning at once. It is non-blocking, so a wake-up
      // caused by a child's exit does not stall here.
      uint64_t drained = 0;
      (void)!::read(wake_fd_, &drained, sizeof drained);
      std::lock_guard lk(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        int status = 0;
        // Every entry is tried, whatever woke the poll, which also covers those without a pidfd.
        // Zero means still running; -1 drops a pid that was already waited for elsewhere.
        if (::waitpid(it->pid, &status, WNOHANG) != 0) {  // exited, or not ours to wait for
          if (it->pidfd >= 0) ::close(it->pidfd);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
  } catch (...) {
    base::LogPanic("tray reaper", std::current_exception());
  }
}

void SpawnDetached(Reaper& reaper, const SpawnOptions& options) {
  if (auto pid = Spawn(options)) reaper.Watch(*pid);
}

Collected RunCollect(const std::vector<std::string>& argv, std::size_t max_output) {
  Collected out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.Err = base::SyscallErr("pipe");
    return out;
  }
  // The parent must close its own copy of the write end after the start, or the read loop would
  // never see the end of the output.
  auto pid = SpawnWith(SpawnOptions{.argv = argv}, p[1]);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    out.Err = pid.error();
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With max_output 1000 and 900 bytes held, a 4096-byte read keeps 100 and the next keeps 0.
    // Reading goes on regardless, so the child does not block on a full pipe.
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), max_output - std::min(max_output, out.output.size()));
    out.output.append(buf, keep);
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.Err = base::New(ExitText(status));
  return out;
}

}  // namespace mizo::tray
