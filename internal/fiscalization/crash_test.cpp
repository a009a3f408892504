// A signing process killed at random moments loses and duplicates nothing.
//
// The simulated card lives in this (the parent) process, so that it survives
// the signer: a child process (this test program again, running only
// SignCrashChild) reaches it through a socket and signs invoices in a loop
// until it is killed with SIGKILL. After each kill the parent opens the card
// as the service does, reconciles, and checks that the card's counter, the
// audit package files and the last-invoice record agree.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/base/fs.h"
#include "internal/fiscalization/signing_fixture_test.h"
#include "internal/fiscallog/fiscallog.h"

extern char** environ;

namespace mizo::fiscalization {
namespace {

using namespace testfixture;
using namespace std::chrono_literals;

constexpr const char* kChildEnv = "MIZO_SIGN_CRASH_CHILD";
constexpr int kChildCardFd = 3;
constexpr uint32_t kTransportFailure = 0xFFFFFFFF;

bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Frames: a 4-byte big-endian length, then that many bytes; the length
// kTransportFailure alone stands for a failed exchange.
bool WriteFrame(int fd, uint32_t length, std::span<const uint8_t> bytes) {
  const uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return WriteAll(fd, head, 4) && WriteAll(fd, bytes.data(), bytes.size());
}

std::optional<uint32_t> ReadLength(int fd) {
  uint8_t head[4];
  if (!ReadAll(fd, head, 4)) return std::nullopt;
  return uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
}

// The child's card: every command goes to the parent's simulated card.
class SocketTransport final : public card::Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  base::Result<card::Bytes> ATR(const base::Context&) override { return card::Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}; }
  base::Result<void> Connect(const base::Context&) override { return base::Ok(); }
  base::Result<void> Disconnect(const base::Context&, bool) override { return base::Ok(); }
  std::string ReaderName() override { return "card server"; }
  base::Result<card::Bytes> Transmit(const base::Context&, std::span<const std::uint8_t> apdu) override {
    if (!WriteFrame(fd_, static_cast<uint32_t>(apdu.size()), apdu)) return base::Fail(base::New("card server gone"));
    auto length = ReadLength(fd_);
    if (!length) return base::Fail(base::New("card server gone"));
    if (*length == kTransportFailure) return base::Fail(base::New("card server: transport failure"));
    card::Bytes answer(*length);
    if (!ReadAll(fd_, answer.data(), answer.size())) return base::Fail(base::New("card server gone"));
    return answer;
  }

 private:
  int fd_;
};

// Serves one child's commands on the parent's card until the child is gone.
class CardServer {
 public:
  CardServer(int fd, std::shared_ptr<card::DevTransport> card)
      : fd_(fd), card_(std::move(card)), thread_([this] { Serve(); }) {}
  ~CardServer() { thread_.join(); }

  // Waits until the child has sent a SIGN INVOICE, or has gone.
  bool WaitFirstSign(std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return signs_ > 0 || gone_; }) && signs_ > 0;
  }

 private:
  void Serve() {
    base::Context ctx;
    for (;;) {
      auto length = ReadLength(fd_);
      if (!length) break;
      card::Bytes apdu(*length);
      if (!ReadAll(fd_, apdu.data(), apdu.size())) break;
      // Once read, a command is carried out whatever becomes of the child:
      // a card acts on what has reached it.
      auto answer = card_->Transmit(ctx, apdu);
      if (apdu.size() > 1 && apdu[0] == 0x88 && apdu[1] == 0x13) {
        std::lock_guard lk(mu_);
        ++signs_;
        cv_.notify_all();
      }
      const bool sent = answer ? WriteFrame(fd_, static_cast<uint32_t>(answer->size()), *answer)
                               : WriteFrame(fd_, kTransportFailure, {});
      if (!sent) break;
    }
    std::lock_guard lk(mu_);
    gone_ = true;
    cv_.notify_all();
  }

  const int fd_;
  const std::shared_ptr<card::DevTransport> card_;
  std::mutex mu_;
  std::condition_variable cv_;
  int signs_ = 0;      // guarded by mu_
  bool gone_ = false;  // guarded by mu_
  std::thread thread_;
};

Request LoopSale(uint32_t counter) {
  Request r = DecodeOrFail(kNormalSale);
  r.ID = "inv-" + std::to_string(counter);
  return r;
}

// The child: opens the card as the API's worker does and signs until killed.
// Each invoice's RequestId names the counter it expects, so the parent can
// tell an invoice signed twice or lost.
TEST(SignCrashChild, SignsUntilKilled) {
  const char* dir = std::getenv(kChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of SignCrash";
  base::Context ctx;
  auto session = card::NewSession(ctx, 1, std::make_shared<SocketTransport>(kChildCardFd));
  if (!session) _exit(10);
  secureelement::Service se;
  auto profile = se.SelectAndVersion(ctx, **session);
  if (!profile || !se.ResolveIdentity(ctx, **session, *profile) ||
      !se.VerifyPIN(ctx, **session, "8067", *profile)) {
    _exit(11);
  }
  auto key = se.TaxCorePublicKey(ctx, **session);
  if (!key) _exit(12);
  Service svc = DefaultService(dir, *key, kResponseConfig);
  auto flog = fiscallog::New(base::JoinPath({dir, "logs"}));
  if (!flog) _exit(15);
  // As the API's fiscal worker writes it.
  svc.OnStored = [&](const SignedInvoice& invoice) {
    flog->Log({.Level = std::string(fiscallog::LevelInfo),
               .Category = std::string(fiscallog::CategoryFiscal),
               .Event = std::string(EventInvoiceSigned),
               .CardUID = invoice.Response.SignedBy,
               .InvoiceNumber = invoice.Response.InvoiceNumber});
  };
  for (;;) {
    const uint32_t next = svc.Completed.LastTotalCounter(kCardUID) + 1;
    auto r = svc.Sign(ctx, *session, *profile, LoopSale(next));
    if (!r) {
      fmt::print(stderr, "sign {}: {}\n", next, r.error().Message());
      _exit(13);
    }
    if (r->Response.TotalCounter != next) _exit(14);
  }
}

class SignCrash : public SigningTest {
 public:
  // Starts this program as the signing child, with the card on fd 3.
  pid_t Spawn(int card_fd, const std::string& stderr_path) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0);
    exe[n > 0 ? n : 0] = 0;
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kChildEnv) + "=" + dir_);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SignCrashChild.SignsUntilKilled";
    char* argv[] = {exe, filter.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, card_fd, kChildCardFd);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // The counters of the card's package files, leftover temporary files of
  // a killed write aside.
  std::set<uint32_t> PackageCounters() const {
    std::set<uint32_t> out;
    auto entries = base::ReadDir(storage::Layout{dir_}.Audits(kCardUID));
    if (!entries) return out;
    const std::string prefix = std::string(kCardUID) + "-" + std::string(kCardUID) + "-";
    for (const base::DirEntry& e : *entries) {
      std::string_view name = e.name;
      if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
      name = name.substr(prefix.size(), name.size() - prefix.size() - 5);
      uint32_t counter = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), counter);
      EXPECT_TRUE(ec == std::errc() && end == name.data() + name.size()) << e.name;
      out.insert(counter);
    }
    return out;
  }
};

TEST_F(SignCrash, KilledAtRandomMomentsLosesAndDuplicatesNothing) {
  constexpr int kKills = 50;
  UseFreshCard();  // its counter starts at 0, as this data directory does
  const std::string log_path = dir_ + "-child.log";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  std::map<std::string, int> outcomes;
  uint32_t counter = 0;
  const std::string fiscal_dir = base::JoinPath({dir_, "logs"});
  auto flog = fiscallog::New(fiscal_dir);
  ASSERT_TRUE(flog) << flog.error().Message();
  // How often the fiscal log names each invoice, by the signer's event or
  // by recovery's.
  auto logged = [&] {
    std::map<std::string, int> out;
    const std::string text =
        base::ReadFile(base::JoinPath({fiscal_dir, std::string(fiscallog::DefaultName)})).value_or("");
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      auto e = fiscallog::Decode(rest.substr(0, end));
      if (e && (e->Event == EventInvoiceSigned || e->Event == EventInvoiceRecovered)) ++out[e->InvoiceNumber];
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  };

  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(card_->Connect(ctx_));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pid_t pid = -1;
    {
      CardServer server(fds[0], card_);
      pid = Spawn(fds[1], log_path);
      close(fds[1]);
      ASSERT_GT(pid, 0);
      const bool signing = server.WaitFirstSign(60s);
      if (signing) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(signing) << "the child never signed; see " << log_path;
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself with status " << WEXITSTATUS(status) << "; see " << log_path;
    }  // the server has seen the child go
    close(fds[0]);

    // The card opened again, as the service does after a restart: without
    // the TaxCore key, which recovery reads from the card when it needs it.
    auto session = card::NewSession(ctx_, 100 + static_cast<uint64_t>(i), card_);
    ASSERT_TRUE(session) << session.error().Message();
    secureelement::Service se;
    auto profile = se.SelectAndVersion(ctx_, **session);
    ASSERT_TRUE(profile);
    ASSERT_TRUE(se.ResolveIdentity(ctx_, **session, *profile));
    Service svc = DefaultService(dir_, nullptr, kResponseConfig);
    LogLines log;
    auto settled = svc.Reconcile(ctx_, *session, *profile, log.Logger(), *flog);
    ASSERT_TRUE(settled) << settled.error().Message();
    EXPECT_TRUE(settled->Resolved) << settled->Detail;
    EXPECT_FALSE(settled->Ambiguous) << settled->Detail;
    ++outcomes[settled->Detail];

    // Every invoice the card signed is stored once, and no other.
    auto last = se.LastSignedInvoice(ctx_, **session, false, *profile);
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_GE(last->TotalCounter, counter);
    counter = last->TotalCounter;
    std::set<uint32_t> want;
    for (uint32_t k = 1; k <= counter; ++k) want.insert(k);
    EXPECT_EQ(PackageCounters(), want);
    std::map<std::string, int> once;
    for (uint32_t k : want) once["TEST0001-TEST0001-" + std::to_string(k)] = 1;
    EXPECT_EQ(logged(), once) << "the fiscal log names every signed invoice once";
    EXPECT_FALSE(base::ReadDir(storage::Layout{dir_}.Quarantine(kCardUID))) << "no package was set aside";
    auto record = svc.Completed.Last(kCardUID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Response.TotalCounter, counter);
    EXPECT_EQ(record->RequestID, "inv-" + std::to_string(counter));
    EXPECT_EQ(record->Response.InvoiceNumber, "TEST0001-TEST0001-" + std::to_string(counter));
    EXPECT_EQ(IntentState(), std::nullopt);
    ASSERT_TRUE((*session)->Close(ctx_, false));
    if (HasFailure()) break;
  }
  EXPECT_GE(counter, static_cast<uint32_t>(kKills));
  for (const auto& [detail, n] : outcomes) std::printf("  %3d x %s\n", n, detail.c_str());
  (void)unlink(log_path.c_str());
}

}  // namespace
}  // namespace mizo::fiscalization
