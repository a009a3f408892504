#include "cmd/mizo/tools/cardtool.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/base/strings.h"
#include "internal/card/pcsc/reader.h"
#include "internal/card/pcsc/transport.h"
#include "internal/secureelement/service.h"

namespace mizo::cmd {

base::Result<RealCardSession> OpenRealCardSession(const base::Context& ctx, card::Manager& manager) {
  namespace pcsc = card::pcsc;
  auto readers = pcsc::ListReaders();
  if (!readers || readers->empty()) return base::Fail(base::New("no PC/SC reader available"));
  const pcsc::ReaderInfo& first = readers->front();
  if (!pcsc::CardPresent(first)) return base::Fail(base::Errorf("no card present in reader {}", first.Name));

  auto session = manager.Open(ctx, pcsc::New(first.Name));
  if (!session) return base::Fail(base::Wrapf("open card: {}", session.error()));
  const secureelement::Service se;
  auto profile = se.SelectAndVersion(ctx, **session);
  if (!profile) {
    manager.Invalidate(base::Background());
    return base::Fail(base::Wrapf("SE select/version: {}", profile.error()));
  }
  if (auto id = se.ResolveIdentity(ctx, **session, *profile); !id) {
    manager.Invalidate(base::Background());
    return base::Fail(base::Wrapf("resolve identity: {}", id.error()));
  }
  return RealCardSession{*session, *profile};
}

bool IsTTY(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

PINLine ReadPINLine(int fd) {
  // One byte at a time, so that nothing after the line is taken from the
  // input; a PIN line is short.
  std::string line;
  PINLine out;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.Err = base::SyscallErr("read");
      break;
    }
    if (n == 0) {
      out.Err = base::New("EOF");
      break;
    }
    if (line.size() == MaxPINLine) {
      out.Err = base::Errorf("PIN line longer than {} bytes", MaxPINLine);
      line.clear();
      break;
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  out.text = std::string(base::TrimSpace(line));
  return out;
}

namespace {

// The terminal state that a signal handler must put back while the hidden
// prompt waits. Process-wide because a signal handler can reach nothing
// else; written only while no handler is installed.
struct EchoRestore {
  int fd = -1;
  int err_fd = 2;
  termios saved{};
};
EchoRestore g_restore;

constexpr std::array<int, 4> kPromptSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreEchoAndDie(int sig) {
  // Async-signal-safe calls only. A PIN typed half-way is dropped, so that
  // it does not reach the shell as its next command line.
  ::tcflush(g_restore.fd, TCIFLUSH);
  ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.saved);
  [[maybe_unused]] ssize_t n = ::write(g_restore.err_fd, "\n", 1);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered as the handler returns: the default action
}

// Echo off on fd for its lifetime, with the signal handlers above for the
// signals whose action is still the default.
class EchoOff {
 public:
  explicit EchoOff(int fd, int err_fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    g_restore = {fd, err_fd, t};
    for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
      struct sigaction current {};
      if (::sigaction(kPromptSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction handler {};
      handler.sa_handler = &RestoreEchoAndDie;
      ::sigemptyset(&handler.sa_mask);
      for (int s : kPromptSignals) ::sigaddset(&handler.sa_mask, s);
      installed_[i] = ::sigaction(kPromptSignals[i], &handler, nullptr) == 0;
    }
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW keeps what the operator typed ahead of the prompt.
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    if (active_) ::tcsetattr(fd_, TCSANOW, &g_restore.saved);
    for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
      if (!installed_[i]) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigemptyset(&dfl.sa_mask);
      ::sigaction(kPromptSignals[i], &dfl, nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  bool active_ = false;
  std::array<bool, kPromptSignals.size()> installed_{};
};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

PINLine ReadPINHidden(std::string_view prompt, int fd, int err_fd) {
  PINLine line;
  {
    // Echo goes off before the prompt shows: digits typed as soon as it
    // appears must not reach the screen.
    EchoOff off(fd, err_fd);
    WriteAll(err_fd, prompt);
    line = ReadPINLine(fd);
  }
  WriteAll(err_fd, "\n");
  return line;
}

std::optional<std::string> ObtainPIN(bool pin_stdin, std::string_view required_line, int in_fd, std::FILE* out,
                                     int err_fd) {
  if (pin_stdin) return ReadPINLine(in_fd).text;
  std::fflush(out);  // what the tool printed comes before the prompt
  if (IsTTY(in_fd)) return ReadPINHidden(PINPrompt, in_fd, err_fd).text;
  std::fwrite(required_line.data(), 1, required_line.size(), out);
  std::fflush(out);
  return std::nullopt;
}

std::string PromptPIN(bool pin_stdin, int in_fd, std::FILE* out, int err_fd) {
  return ObtainPIN(pin_stdin, PINRequiredLine, in_fd, out, err_fd).value_or("");
}

}  // namespace mizo::cmd
