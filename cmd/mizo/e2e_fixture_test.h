// Test helpers that run the real `mizo` program as a child process, in a
// temporary home, temporary folder and data directory of its own, with an
// empty configuration file and a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/fiscallog/fiscallog.h"
#include "testing/http_client.h"
#include "testing/process.h"

namespace mizo::cmd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One invoice under the simulated card's label "Ђ" (U+0402), as UTF-8.
inline std::string Invoice(std::string_view name, int amount = 100) {
  return fmt::format(
      R"({{"dateAndTimeOfIssue":"2024-05-01T10:00:00+02:00","invoiceType":0,"transactionType":0,)"
      R"("payment":[{{"amount":{0},"paymentType":1}}],)"
      R"("items":[{{"name":"{1}","quantity":1,"labels":["{2}"],"unitPrice":{0},"totalAmount":{0}}}]}})",
      amount, name, "\xD0\x82");
}

using mizo::testing::Child;
using mizo::testing::FreePort;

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
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"MIZO_CONFIG", (root_ / "config.json").string()},
        {"MIZO_DATA_DIR", data().string()},
        {"MIZO_BIND", "127.0.0.1:" + std::to_string(port)},
        {"TZ", "UTC"},
    };
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return env;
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
        auto r = testing::Fetch(addr_, "GET", "/health");
        if (r && r->Status == 200) return &c;
        std::this_thread::sleep_for(50ms);
      }
      if (c.Running()) return nullptr;  // neither serving nor ended
      if (c.Err().find("address already in use") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  testing::ClientResponse Fetch(std::string_view method, std::string_view target, std::string_view headers = {},
                                   std::string_view body = {}) {
    auto r = testing::Fetch(addr_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    return r ? *r : testing::ClientResponse{};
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
  std::map<std::string, std::string> extra_env_;  // added to (or replacing) Env's variables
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
