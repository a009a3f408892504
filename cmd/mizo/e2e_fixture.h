// Test helpers that run the real `mizo` program as a child process, in a
// temporary home, temporary folder and data directory of its own, with an
// empty configuration file and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fiscallog/fiscallog.h"
#include "internal/httpserver/testclient.h"

namespace mizo::cmd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// One child process whose standard output and error are collected.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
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
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_) t.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (WEXITSTATUS), -1 for death by a signal; none while it
  // still runs after timeout. Once it is known, Out and Err are complete.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // The pipes close with the process: what it wrote is all read now.
        for (auto& t : readers_) t.join();
        readers_.clear();
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool Running() {
    Wait(0ms);
    return !status_;
  }

  std::string Out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits until standard error holds text.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos; });
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  std::vector<std::thread> readers_;
};

// A temporary home for one test: HOME, TMPDIR, the data directory and an
// empty configuration file, all under one folder removed at the end.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mizo-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"home", "tmp", "data"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "config.json") << "{}";
  }
  void TearDown() override {
    children_.clear();
    fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "data"; }

  std::map<std::string, std::string> Env(int port) const {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"MIZO_CONFIG", (root_ / "config.json").string()},
        {"MIZO_DATA_DIR", data().string()},
        {"MIZO_BIND", "127.0.0.1:" + std::to_string(port)},
        {"TZ", "UTC"},
    };
  }

  // Runs mizo with args and returns the child.
  Child& Start(const std::vector<std::string>& args, int port) {
    std::vector<std::string> argv{MIZO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    children_.push_back(std::make_unique<Child>(argv, Env(port)));
    return *children_.back();
  }

  // Starts `serve --fake-card` on a free port and waits until /health
  // answers; retries with another port when the first was taken meanwhile.
  Child* StartService() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      addr_ = "127.0.0.1:" + std::to_string(port_);
      Child& c = Start({"serve", "--fake-card"}, port_);
      if (!c.started()) return nullptr;
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end && c.Running()) {
        auto r = httpserver::Fetch(addr_, "GET", "/health");
        if (r && r->status == 200) return &c;
        std::this_thread::sleep_for(50ms);
      }
      if (c.Running()) return nullptr;  // neither serving nor ended
      if (c.Err().find("address already in use") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  httpserver::ClientResponse Fetch(std::string_view method, std::string_view target, std::string_view headers = {},
                                   std::string_view body = {}) {
    auto r = httpserver::Fetch(addr_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    return r ? *r : httpserver::ClientResponse{};
  }

  std::vector<fiscallog::Event> FiscalEvents() const {
    std::vector<fiscallog::Event> out;
    std::ifstream in(data() / "logs" / "mizo.log");
    for (std::string line; std::getline(in, line);) {
      if (auto e = fiscallog::Decode(line)) out.push_back(*e);
    }
    return out;
  }
  std::vector<fiscallog::Event> FiscalEvents(std::string_view name) const {
    std::vector<fiscallog::Event> out;
    for (auto& e : FiscalEvents()) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }

  fs::path root_;
  int port_ = 0;
  std::string addr_;
  std::vector<std::unique_ptr<Child>> children_;
};

// How often text occurs in s.
inline int Count(const std::string& s, std::string_view text) {
  int n = 0;
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace mizo::cmd::e2e
