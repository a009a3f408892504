/*
 * Exercises the HTTP client against a real socket and the launcher against shell scripts in
 * temporary folders. FakePeer answers on its own thread: a test stores an answer under a route,
 * calls the client, and then checks the result or the request heads the peer recorded. The
 * launcher tests put a script named mizo where the lookup should find it and read back the log or
 * the returned text. Because the launcher takes its folders, PATH and marker as settings, the
 * tests stay clear of the real installation.
 */
#include "cmd/mizo-tray/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/mizo-tray/testutil_test.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

using testutil::Slurp;
using testutil::WriteScript;

// A loopback HTTP peer with one canned answer per "METHOD path"; it records
// the requests' heads. An answer marked silent is never sent (the client
// must give up on its own).
class FakePeer {
 public:
  // The defaults describe a 200 from a server the client accepts, so a test need spell out just
  // what differs.
  struct Answer {
    int status = 200;
    std::string server = "TamrikOrvexMIZO/2.0.0";
    std::string body{};
    bool silent = false;
  };

  // The zero port in the address lets the kernel choose a free one, and getsockname reads it back
  // for url(). The socket listens before the thread starts, so an early client waits in the
  // backlog instead of being refused.
  FakePeer() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses fd_, so it is joined before the descriptor is closed. When idle it notices
  // stop_ within about 50 ms; while holding a silent connection it is blocked in read until the
  // client hangs up.
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void Set(const std::string& route, Answer a) {
    std::lock_guard lk(mu_);
    answers_[route] = std::move(a);
  }
  std::vector<std::string> Heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time, so a silent answer holds up later requests until its client
  // closes.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A head may arrive in pieces, so reading goes on until the blank line; end of stream or an
      // error stops it early.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Cuts before the second space: "GET /health HTTP/1.1" has spaces at 3 and 11, so the key is
      // "GET /health", the form Set is given.
      std::string line = head.substr(0, head.find(' ', head.find(' ') + 1));
      Answer a;
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
        // A route without an answer still gets the default identity, so the client sees a 404 from
        // the service itself.
        if (auto it = answers_.find(line); it != answers_.end()) a = it->second;
        else a.status = 404;
      }
      if (!a.silent) {
        std::string resp = fmt::format("HTTP/1.1 {} X\r\n", a.status);
        // An empty server leaves the header out altogether instead of sending it blank.
        if (!a.server.empty()) resp += "Server: " + a.server + "\r\n";
        // size() counts bytes, as Content-Length requires, so the accented letters in kReadyDoc do
        // not shorten the body.
        resp += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", a.body.size(), a.body);
        (void)!::write(c, resp.data(), resp.size());
      } else {
        // Reads and discards until the client gives up and closes, when read returns 0.
        while (!stop_ && ::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<std::string> heads_;         // guarded by mu_
  std::thread thread_;
};

// Holds members UIState lacks, both at the top (readyToSign, events) and inside sections (detail,
// triesLeft, freeBytes), so decoding it also shows that unknown ones are skipped at both levels.
const char* kReadyDoc = R"({"overall":{"code":"READY","severity":"OK","label":"Spremno za izdavanje računa","detail":"x"},
  "readyToSign":true,"card":{"present":true,"uid":"ABCD1234"},"pin":{"state":"VERIFIED","triesLeft":3},
  "audit":{"required":false,"remote":"Mirovanje","local":"Mirovanje","poa":"Mirovanje","usagePercent":12.5},
  "storage":{"tier":"NORMAL","freeBytes":1},"events":[{"seq":1}]})";

// The name may be followed by a version and more, but a name one letter short, in another case or
// absent is refused.
TEST(ServiceProbe, IdentityHeader) {
  struct Case {
    std::string server;
    bool ours;
  } cases[] = {
      {"TamrikOrvexMIZO", true},
      {"TamrikOrvexMIZO/2.0.0 (linux)", true},
      {"TamrikOrvexMIZ", false},
      {"nginx", false},
      {"", false},
      {"tamrikorvexmizo/2.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOurs(Response{200, c.server, ""}), c.ours) << c.server;
}

// Status and identity are both required, while the body does not count: the row with an empty one
// is healthy.
TEST(ServiceProbe, HealthNeedsStatus200FromTheService) {
  struct Case {
    FakePeer::Answer answer;
    bool healthy;
  } cases[] = {
      {{200, "TamrikOrvexMIZO/2.0.0", "{\"ready\":true}", false}, true},
      {{200, "TamrikOrvexMIZO", "", false}, true},
      {{200, "Apache", "{\"ready\":true}", false}, false},
      {{503, "TamrikOrvexMIZO/2.0.0", "{\"ready\":false}", false}, false},
      {{200, "", "", false}, false},
  };
  FakePeer peer;
  LoopbackClient client;
  ServiceClient svc(client, peer.url());
  for (const auto& c : cases) {
    peer.Set("GET /health", c.answer);
    EXPECT_EQ(svc.Healthy(), c.healthy) << c.answer.server << " " << c.answer.status;
  }
  // Heads holds what the client sent, so this is the request's own header, not the one the peer
  // puts in its answers.
  const std::string head = peer.Heads().back();
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
}

TEST(ServiceProbe, NothingListening) {
  LoopbackClient client;
  // A port that was free a moment ago: connection refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket was bound but never listened, and a still holds the port number after the close.
  ServiceClient svc(client, fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)));
  EXPECT_FALSE(svc.Healthy());
  EXPECT_FALSE(svc.FetchUI());
  EXPECT_EQ(svc.StopDaemon(), StopResult::kNotRunning);
}

// The kernel completes the connection, so the 200 ms connect limit is not what ends the call; the
// 300 ms total limit is. The three-second bound leaves slack for a loaded machine.
TEST(ServiceProbe, HangingServiceIsGivenUpOn) {
  FakePeer peer;
  peer.Set("GET /health", {.silent = true});
  LoopbackClient client({.connect = base::Millisecond * 200, .total = base::Millisecond * 300});
  ServiceClient svc(client, peer.url());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(svc.Healthy());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ServiceProbe, FetchUI) {
  FakePeer peer;
  LoopbackClient client;
  ServiceClient svc(client, peer.url());

  peer.Set("GET /api/v3/ui", {200, "TamrikOrvexMIZO/2.0.0", kReadyDoc, false});
  auto doc = svc.FetchUI();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->overall.code, "READY");
  EXPECT_EQ(doc->overall.severity, "OK");
  EXPECT_EQ(doc->overall.label, "Spremno za izdavanje računa");
  EXPECT_TRUE(doc->card.present);
  EXPECT_EQ(doc->card.uid, "ABCD1234");
  EXPECT_EQ(doc->pin.state, "VERIFIED");
  EXPECT_EQ(doc->audit.remote, "Mirovanje");
  EXPECT_DOUBLE_EQ(doc->audit.usage_percent, 12.5);
  EXPECT_EQ(doc->storage.tier, "NORMAL");

  // Each row spoils one thing. The last body is 2097152 spaces followed by {}, which is valid
  // JSON, so its length of 2097154 bytes is the reason it must be refused.
  struct Case {
    std::string what;
    FakePeer::Answer answer;
  } failing[] = {
      {"foreign server", {200, "nginx", kReadyDoc, false}},
      {"not 200", {500, "TamrikOrvexMIZO", kReadyDoc, false}},
      {"not JSON", {200, "TamrikOrvexMIZO", "<html>", false}},
      {"wrong member type", {200, "TamrikOrvexMIZO", R"({"card":{"present":"yes"}})", false}},
      {"body too long", {200, "TamrikOrvexMIZO", std::string(2 << 20, ' ') + "{}", false}},
  };
  for (const auto& c : failing) {
    peer.Set("GET /api/v3/ui", c.answer);
    EXPECT_FALSE(svc.FetchUI()) << c.what;
  }
}

// Case is ignored in section names and in the names inside them, and sections missing from the
// document do not make it fail.
TEST(ServiceProbe, DecodeMatchesMembersInAnyCase) {
  auto doc = DecodeUIState(R"({"OVERALL":{"Code":"AUDIT_REQUIRED"},"Audit":{"USAGEPERCENT":81.26,"required":true}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->overall.code, "AUDIT_REQUIRED");
  EXPECT_TRUE(doc->audit.required);
  EXPECT_DOUBLE_EQ(doc->audit.usage_percent, 81.26);
}

TEST(ServiceProbe, StopResults) {
  struct Case {
    FakePeer::Answer answer;
    StopResult want;
  } cases[] = {
      {{200, "TamrikOrvexMIZO/2.0.0", R"({"status":"shutting down"})", false}, StopResult::kRequested},
      {{501, "TamrikOrvexMIZO/2.0.0", R"({"error":"shutdown is not wired in this mode"})", false}, StopResult::kFailed},
      {{403, "TamrikOrvexMIZO/2.0.0", "", false}, StopResult::kFailed},
      {{200, "other", "", false}, StopResult::kNotRunning},
  };
  FakePeer peer;
  LoopbackClient client;
  ServiceClient svc(client, peer.url());
  for (const auto& c : cases) {
    peer.Set("POST /api/v3/diag/shutdown", c.answer);
    EXPECT_EQ(svc.StopDaemon(), c.want) << c.answer.status << " " << c.answer.server;
  }
  // The rows all send the same request, so the last head stands for them: a POST without a body
  // must still state its type and a zero length.
  const std::string head = peer.Heads().back();
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 0"), std::string::npos) << head;
}

// Looks the program up before and after app/mizo exists. At first the search passes a PATH folder
// that does not exist and finds bin/mizo; afterwards app/mizo wins although bin/mizo is still
// there.
TEST(ServiceLauncher, ProgramBesideTheTrayComesFirst) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "bin");
  WriteScript(dir / "bin/mizo", "exit 0\n");
  EXPECT_EQ(*DaemonBinary(dir / "app", dir / "none:" + (dir / "bin")), dir / "bin/mizo");
  WriteScript(dir / "app/mizo", "exit 0\n");
  EXPECT_EQ(*DaemonBinary(dir / "app", dir / "bin"), dir / "app/mizo");

  auto missing = DaemonBinary(dir / "none", dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"mizo\": executable file not found in $PATH");
  // With both arguments empty, neither the folder check nor the PATH loop runs, which leaves the
  // not-found error.
  EXPECT_FALSE(DaemonBinary("", ""));
}

TEST(ServiceLauncher, LastLaunchError) {
  struct Case {
    std::string what;
    std::string log;
    std::string want;
  } cases[] = {
      {"last line", "---- launch 2026-12-17 10:00:00 ----\nstarting\nmizo: port 5000 je zauzet\n", "mizo: port 5000 je zauzet"},
      {"marker and blanks after it", "---- launch a ----\nmizo: no card\n---- launch b ----\n\n   \n", "mizo: no card"},
      {"only markers", "---- launch a ----\n---- launch b ----\n", ""},
      {"empty", "", ""},
      {"trimmed", "  \t spaced out \t\n", "spaced out"},
      {"cut to 160 bytes", std::string(300, 'e') + "\n", std::string(160, 'e')},
      // 159 ASCII bytes and a two-byte letter: the letter is not split.
      {"cut at a character", std::string(159, 'a') + "čč\n", std::string(159, 'a')},
  };
  testing::TempDir dir;
  Reaper reaper;
  ServiceLauncher launcher(reaper, {.log_dir = dir / "state"});
  EXPECT_EQ(launcher.LastLaunchError(), "");  // no log at all
  // The temporary stream truncates the file and closes it at the end of its statement, so each row
  // is read complete and alone. BootstrapLogPath has made the folder, which ofstream would not do.
  for (const auto& c : cases) {
    { std::ofstream(launcher.BootstrapLogPath(), std::ios::binary) << c.log; }
    EXPECT_EQ(launcher.LastLaunchError(), c.want) << c.what;
  }
}

TEST(ServiceLauncher, SpawnDaemonLogsItsOutput) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "app");
  WriteScript(dir / "app/mizo", "echo \"args: $*\"\necho 'mizo: cannot listen' >&2\n");
  Reaper reaper;
  ServiceLauncher launcher(reaper, {.log_dir = dir / "state", .exe_dir = dir / "app"});
  ASSERT_FALSE(launcher.SpawnDaemon());
  // The script runs on after SpawnDaemon returns, so the log has to be waited for. The awaited
  // text is the last thing the script writes, so the lines before it are there too.
  const std::string log = testutil::WaitFile(launcher.BootstrapLogPath(), [](const std::string& s) {
    return s.find("cannot listen") != std::string::npos;
  });
  EXPECT_TRUE(log.starts_with("---- launch ")) << log;
  EXPECT_NE(log.find("args: serve\n"), std::string::npos) << log;
  EXPECT_EQ(launcher.LastLaunchError(), "mizo: cannot listen");
  // Exactly 0700 is wanted: a folder that group or others can enter fails the comparison.
  EXPECT_EQ(std::filesystem::status(dir / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ServiceLauncher, SpawnDaemonWithoutProgram) {
  testing::TempDir dir;
  Reaper reaper;
  ServiceLauncher launcher(reaper, {.log_dir = dir / "state", .exe_dir = dir.path(), .path_env = dir.path()});
  base::Error err = launcher.SpawnDaemon();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "mizo binar nije pronađen pored aplikacije: exec: \"mizo\": executable file not found in $PATH");
  // The cause must be wrapped, not just quoted in the message, so that callers can still reach it.
  EXPECT_EQ(err.Unwrap().size(), 1u);
}

// One launcher gives both answers, so the marker has to be looked up on each call and not
// remembered.
TEST(ServiceLauncher, SystemServiceMarker) {
  testing::TempDir dir;
  Reaper reaper;
  ServiceLauncher launcher(reaper, {.log_dir = dir.path(), .marker = dir / "mizo.service"});
  EXPECT_FALSE(launcher.SystemServiceInstalled());
  { std::ofstream(dir / "mizo.service") << "[Unit]\n"; }
  EXPECT_TRUE(launcher.SystemServiceInstalled());
}

TEST(ServiceLauncher, SupportSnapshot) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "app");
  Reaper reaper;
  ServiceLauncher launcher(reaper, {.log_dir = dir / "state", .exe_dir = dir / "app", .path_env = dir / "none"});
  EXPECT_EQ(launcher.RunSupportSnapshot(), "mizo binar nije pronađen");

  WriteScript(dir / "app/mizo", "echo \"$1 $2\"; echo saved /tmp/mizo-support-x >&2\n");
  // Standard output and standard error come back as one text, in the order the script wrote them.
  EXPECT_EQ(launcher.RunSupportSnapshot(), "support snapshot\nsaved /tmp/mizo-support-x\n");

  // After a nonzero exit the result names the status, and the line the script printed is not part
  // of it.
  WriteScript(dir / "app/mizo", "echo 'mizo: support snapshot is not available' >&2; exit 1\n");
  EXPECT_EQ(launcher.RunSupportSnapshot(), "snapshot nije uspeo: exit status 1");
}

}  // namespace
}  // namespace mizo::tray
