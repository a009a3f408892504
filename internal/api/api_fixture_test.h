// Test fixture shared by the package's tests: the API's handler served on
// a free loopback port, and the simulated card behind a scripted reader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/api/routes.h"
#include "internal/api/server_internal.h"
#include "internal/card/dev_transport.h"
#include "internal/card/manager.h"
#include "internal/httpserver/server.h"
#include "testing/http_client.h"
#include "testing/scripted_transport.h"

namespace mizo::api {

namespace fs = std::filesystem;
namespace hs = httpserver;

// Holds a card gate as another card operation would, until released.
class GateHold {
 public:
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

// Reaches the Server's private state that the tests seed or inspect.
class ServerPeer {
 public:
  static void RecordLastInvoice(Server& s, const std::string& request_id,
                                const fiscalization::FiscalResponse& response) {
    s.impl_->recordLastInvoice(request_id, fiscalization::EncodeSignedInvoice(response).value());
  }
  static std::string SessionPIN(Server& s, const card::SessionSnapshot& session) { return s.impl_->sessionPIN(session); }
};

// The API's handler on a free loopback port, with a fiscal log in a
// temporary folder and TMPDIR pointed at its "tmp" (tmp()) while the test
// runs, so that what the server leaves there goes with the folder. Tests
// adjust settings_ first; the Server is built from them on first use (Api)
// and its routes once (Handler).
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mizo-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(tmp());
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp().c_str(), 1);
    auto log = fiscallog::New((dir_ / "logs").string());
    ASSERT_TRUE(log);
    settings_.Log = *log;
    settings_.Manager = std::make_shared<card::Manager>();
    settings_.Gate = card::NewGate();
    settings_.PIN.Store.Dir = dir_.string();
    settings_.BindAddress = "127.0.0.1:5000";
    settings_.RequestShutdown = [this] {
      ++shutdowns_;
      shutdown_called_.set_value();
    };
  }
  void TearDown() override {
    if (http_) {
      http_->Close();
      serve_.wait();
    }
    handler_ = nullptr;
    api_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  fs::path tmp() const { return dir_ / "tmp"; }
  Server& Api() {
    if (!api_) api_ = std::make_unique<Server>(settings_);
    return *api_;
  }
  // A new Server from settings_ as they stand now; not while serving.
  Server& Rebuild() {
    handler_ = nullptr;
    api_.reset();
    return Api();
  }
  const hs::Handler& Handler() {
    if (!handler_) handler_ = Api().Routes();
    return handler_;
  }
  void Start() { Serve(Handler()); }
  void Serve(hs::Handler h) {
    http_ = std::make_unique<hs::Server>(std::move(h), HTTPOptions());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    addr_ = http_->Addr();
    serve_ = std::async(std::launch::async, [this] { return http_->Serve(); });
  }
  testing::ClientResponse Fetch(std::string_view method, std::string_view target, std::string_view headers = {},
                           std::string_view body = {}) {
    auto r = testing::Fetch(addr_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    return r ? *r : testing::ClientResponse{};
  }
  // One request through the API's whole handler on this thread, as from a
  // client on this machine (or from remote_addr).
  std::unique_ptr<hs::ResponseRecorder> Call(std::string_view method, std::string_view target,
                                             std::string body = {}, std::string remote_addr = "127.0.0.1:40000") {
    hs::Request r = hs::NewRequest(method, target, std::move(body));
    r.host = "127.0.0.1";
    r.remote_addr = std::move(remote_addr);
    return Call(r);
  }
  std::unique_ptr<hs::ResponseRecorder> Call(hs::Request& r) {
    auto w = std::make_unique<hs::ResponseRecorder>();
    Handler()(*w, r);
    return w;
  }
  // Opens a card as the card runtime does: the secure element selected, its
  // profile handed to the server, its identity resolved.
  std::shared_ptr<card::Session> OpenCard(std::shared_ptr<card::Transport> t) {
    auto s = settings_.Manager->Open(base::Background(), std::move(t));
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) return nullptr;
    const secureelement::Service se;
    auto profile = se.SelectAndVersion(base::Background(), **s);
    EXPECT_TRUE(profile);
    if (!profile) return nullptr;
    Api().SetProfile(*profile);
    auto id = se.ResolveIdentity(base::Background(), **s, *profile);
    EXPECT_TRUE(id);
    return *s;
  }
  std::shared_ptr<card::DevTransport> DevCard() {
    auto t = card::NewDevTransport();
    EXPECT_TRUE(t);
    return t ? *t : nullptr;
  }
  // The simulated card behind a scripted reader: commands beyond the
  // script reach the card.
  std::shared_ptr<mizo::testing::ScriptedTransport> Scripted() {
    auto dev = DevCard();
    EXPECT_TRUE(dev->Connect(base::Background()));
    auto t = std::make_shared<mizo::testing::ScriptedTransport>();
    t->SetBacking(dev);
    return t;
  }
  std::vector<fiscallog::Event> FiscalEvents() {
    std::vector<fiscallog::Event> out;
    std::ifstream in(dir_ / "logs" / "mizo.log");
    for (std::string line; std::getline(in, line);) {
      if (auto e = fiscallog::Decode(line)) out.push_back(*e);
    }
    return out;
  }
  std::vector<fiscallog::Event> FiscalEvents(std::string_view name) {
    std::vector<fiscallog::Event> out;
    for (auto& e : FiscalEvents()) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;  // none: TMPDIR was unset
  Settings settings_;
  std::unique_ptr<Server> api_;
  hs::Handler handler_;
  std::unique_ptr<hs::Server> http_;
  std::string addr_;
  std::future<base::Result<void>> serve_;
  std::atomic<int> shutdowns_{0};
  std::promise<void> shutdown_called_;
};

}  // namespace mizo::api
