/*
 * Plays a smart card by connecting to a virtual reader's TCP port and relaying its command frames
 * to a card::Transport; it also finds and controls the private daemon the tests use. Insert
 * connects the transport, dials the port and starts a thread that runs Serve until the connection
 * or the transport fails. Remove undoes this, and a joinable thread_ marks the card as inserted.
 * That stays so after Serve ends by itself, so Remove must come before another Insert. The mutex
 * guards the descriptor, the serving flag and the command count.
 */
#include "testing/vpcd_card.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/card/pcsc/reader.h"
#include "internal/base/strings.h"

namespace mizo::testing {

namespace {

// Control codes; power off (0), power on (1) and reset (2) are not answered
// and leave the served card as it is.
constexpr std::uint8_t kGetATR = 4;

// Without these every frame waits for a delayed ACK (~40 ms each).
void NoDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
void QuickAck(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // Linux may leave quick-ACK mode on its own, so it is set again before each receive.
    QuickAck(fd);
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the other side closed; a frame cut short is a failure as well.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFrame(int fd, const card::Bytes& data) {
  // Big-endian length: 300 bytes (0x012C) gives 0x01, 0x2C. Two bytes can express at most 65535.
  // Length and data share one buffer, so they are not sent as separate small writes.
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  const std::uint8_t* p = frame.data();
  std::size_t n = frame.size();
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could kill
    // the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

base::Result<int> Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SyscallErr("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Taken before close, which may overwrite errno.
    base::Error err = base::SyscallErr("connect");
    ::close(fd);
    return base::Fail(err);
  }
  NoDelay(fd);
  return fd;
}

}  // namespace

VpcdCard::VpcdCard(int port, std::shared_ptr<card::Transport> card, card::Bytes atr)
    : port_(port), card_(std::move(card)), atr_(std::move(atr)) {}

VpcdCard::~VpcdCard() { Remove(); }

base::Result<void> VpcdCard::Insert(std::chrono::milliseconds timeout) {
  if (thread_.joinable()) return base::Fail(base::New("vpcd card: already inserted"));
  // The transport comes first, because commands may arrive as soon as the port is connected.
  MIZO_TRY_VOID(card_->Connect(base::Background()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One attempt is made even with a zero timeout; the deadline only limits the retries.
  base::Result<int> fd = Dial(port_);
  while (!fd && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = Dial(port_);
  }
  if (!fd) {
    (void)card_->Disconnect(base::Background(), false);
    return base::Fail(base::Wrapf("vpcd card: port {}: {}", port_, fd.error()));
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    std::lock_guard lk(mu_);
    fd_ = *fd;
    // Set before the thread starts, so that Serve's final false cannot be overwritten by a late
    // true.
    serving_ = true;
  }
  cancel_ = cancel;
  // The thread gets its own copy of the descriptor and need not lock mu_ to read fd_.
  thread_ = std::thread([this, fd = *fd, ctx = ctx] { Serve(fd, ctx); });
  return base::Ok();
}

void VpcdCard::Serve(int fd, base::Context ctx) {
  for (;;) {
    std::uint8_t len[2];
    if (!ReadFull(fd, len, 2)) break;
    card::Bytes msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!ReadFull(fd, msg.data(), msg.size())) break;
    // Control codes are neither counted as commands nor passed to the transport.
    if (msg.size() == 1) {
      if (msg[0] == kGetATR && !WriteFrame(fd, atr_)) break;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      // Counted before Transmit, so a command the transport fails on counts too. The lock is
      // released before the exchange, which may take long, so the queries do not wait for it.
      ++commands_;
    }
    base::Result<card::Bytes> resp = card_->Transmit(ctx, msg);
    if (!resp || !WriteFrame(fd, *resp)) break;
  }
  // Stop receiving and sending: vpcd sees the card gone.
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is left open for Remove to close, so its number cannot be reused while fd_
  // still holds it.
  std::lock_guard lk(mu_);
  serving_ = false;
  cv_.notify_all();
}

void VpcdCard::Remove() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The shutdown ends a blocked receive or send, while the cancelled context is for an exchange
  // inside Transmit. Both must precede the join, which runs without mu_ because Serve locks it on
  // its way out.
  cancel_();
  thread_.join();
  {
    std::lock_guard lk(mu_);
    ::close(fd_);
    fd_ = -1;
  }
  (void)card_->Disconnect(base::Background(), false);
}

bool VpcdCard::Connected() const {
  std::lock_guard lk(mu_);
  return serving_;
}

bool VpcdCard::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // True at once when no card is being served, also before the first Insert.
  return cv_.wait_for(lk, timeout, [&] { return !serving_; });
}

int VpcdCard::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

namespace {

base::Result<void> RunScript(const PcscTestEnv& env, const char* command) {
  // The file named script holds the path of the script to run, not the script itself.
  auto script = base::ReadFile(env.dir + "/script");
  if (!script) return base::Fail(script.error());
  std::string path(base::TrimSpace(*script));
  std::vector<std::string> args = {"/bin/bash", path, command, env.dir};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until posix_spawn has
  // returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno, so rc is passed on.
  if (rc != 0) return base::Fail(base::SyscallErr("posix_spawn", rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // status is the raw wait status, not the exit code: on Linux, exit code 1 shows as 256.
    return base::Fail(base::Errorf("pcsc-env {} failed (status {})", command, status));
  }
  return base::Ok();
}

}  // namespace

base::Result<void> PcscTestEnv::Stop() const { return RunScript(*this, "stop"); }
base::Result<void> PcscTestEnv::Start() const { return RunScript(*this, "start"); }

base::Result<PcscTestEnv> FindPcscTestEnv() {
  const char* dir = std::getenv("MIZO_TEST_PCSCD");
  if (dir == nullptr || *dir == '\0') {
    return base::Fail(base::New("MIZO_TEST_PCSCD is not set: no private pcscd (make test starts one with scripts/pcsc-env)"));
  }
  PcscTestEnv env;
  env.dir = dir;
  env.socket = env.dir + "/run/pcscd.comm";
  auto port = base::ReadFile(env.dir + "/port");
  if (!port) return base::Fail(base::Wrapf("private pcscd: {}", port.error()));
  env.port = std::atoi(std::string(base::TrimSpace(*port)).c_str());
  struct stat st{};
  // Anything but a socket at this path, an ordinary file included, counts as not running.
  if (::stat(env.socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return base::Fail(base::Errorf("private pcscd in {} is not running", env.dir));
  }
  return env;
}

bool WaitCardPresent(const std::string& reader, bool want, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto readers = card::pcsc::ListReaders();
    // The pause is in the loop's step, so a failed listing also waits 20 ms before the next try.
    if (!readers) continue;
    for (const card::pcsc::ReaderInfo& r : *readers) {
      // A reader that is not listed matches neither value of want: waiting for an empty reader
      // also needs the reader to be there.
      if (r.Name == reader && card::pcsc::CardPresent(r) == want) return true;
    }
  }
  return false;
}

bool TestEnvsRequired() {
  const char* v = std::getenv("MIZO_REQUIRE_TEST_ENVS");
  // Just the exact text "1" counts; "true" or "yes" does not.
  return v != nullptr && std::string(v) == "1";
}

}  // namespace mizo::testing
