// Test fixture shared by the package's tests: the API's handler served on
// a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/card/dev_transport.h"
#include "internal/card/manager.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testclient.h"

namespace mizo::api {

namespace fs = std::filesystem;
namespace hs = httpserver;

// Holds a card gate as another card operation would, until released.
class GateHold {
 public:
  // released_ is made from release_, so release_ must stay declared before it. The constructor
  // returns only once the callback runs inside the gate; until then the wait also keeps the local
  // promise held alive for the thread that refers to it.
  explicit GateHold(card::Gate& gate) : released_(release_.get_future().share()) {
    std::promise<void> held;
    auto is_held = held.get_future();
    thread_ = std::thread([&gate, &held, this] {
      (void)gate.DoAtomic(base::Background(), "CARD INSPECT", [&held, this]() -> base::Result<void> {
        held.set_value();
        released_.wait();
        return base::Ok();
      });
    });
    is_held.wait();
  }
  ~GateHold() { Release(); }
  // A joinable thread marks a gate still held. The early return lets the destructor follow an
  // explicit Release, as setting release_ twice would throw. After the join, DoAtomic has returned
  // and the gate is free again.
  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::thread thread_;
};

// The API's handler served on a free loopback port, with a fiscal log in a
// temporary folder.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side apart; remove_all clears
    // what an aborted run with the same name left behind.
    dir_ = fs::temp_directory_path() / ("mizo-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto log = fiscallog::New((dir_ / "logs").string());
    ASSERT_TRUE(log);
    api_.Log = *log;
    api_.Manager = std::make_shared<card::Manager>();
    api_.PIN.Store.Dir = dir_.string();
    api_.BindAddress = "127.0.0.1:5000";
    // The count is raised before the promise is set, so whoever waits on shutdown_called_ sees it.
    // A promise can be set once, so a test may trigger this hook only once.
    api_.RequestShutdown = [this] {
      ++shutdowns_;
      shutdown_called_.set_value();
    };
  }
  // Close makes Serve return, and the wait ensures that no serving thread still uses api_ or the
  // log when the folder is removed.
  void TearDown() override {
    if (http_) {
      http_->Close();
      serve_.wait();
    }
    fs::remove_all(dir_);
  }
  void Start() { Serve(api_.Routes()); }
  // Port 0 lets the system pick a free port, so the address is known only after Listen. The future
  // is kept in serve_, because dropping it would block here until Serve returns.
  void Serve(hs::Handler h) {
    http_ = std::make_unique<hs::Server>(std::move(h), HTTPOptions());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    addr_ = http_->Addr();
    serve_ = std::async(std::launch::async, [this] { return http_->Serve(); });
  }
  hs::ClientResponse Fetch(std::string_view method, std::string_view target, std::string_view headers = {},
                           std::string_view body = {}) {
    auto r = hs::Fetch(addr_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    return r ? *r : hs::ClientResponse{};
  }
  // Opens a card as the card runtime does: the secure element selected, its
  // profile handed to the server, its identity resolved.
  std::shared_ptr<card::Session> OpenCard(std::shared_ptr<card::Transport> t) {
    auto s = api_.Manager->Open(base::Background(), std::move(t));
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) return nullptr;
    auto profile = api_.SE.SelectAndVersion(base::Background(), **s);
    EXPECT_TRUE(profile);
    if (!profile) return nullptr;
    api_.SetProfile(*profile);
    auto id = api_.SE.ResolveIdentity(base::Background(), **s, *profile);
    EXPECT_TRUE(id);
    return *s;
  }
  std::shared_ptr<card::DevTransport> DevCard() {
    auto t = card::NewDevTransport();
    EXPECT_TRUE(t);
    return t ? *t : nullptr;
  }
  // Lines that do not decode are skipped, and a missing log gives no events.
  std::vector<fiscallog::Event> FiscalEvents() {
    std::vector<fiscallog::Event> out;
    std::ifstream in(dir_ / "logs" / "mizo.log");
    for (std::string line; std::getline(in, line);) {
      if (auto e = fiscallog::Decode(line)) out.push_back(*e);
    }
    return out;
  }

  fs::path dir_;
  Server api_;
  std::unique_ptr<hs::Server> http_;
  std::string addr_;
  std::future<base::Result<void>> serve_;
  std::atomic<int> shutdowns_{0};
  std::promise<void> shutdown_called_;
};

}  // namespace mizo::api
