// The card runtime's test fixture: TMPDIR and the data directory in a
// temporary folder, an API server, and the diagnostic lines captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/mizo/service/card_runtime.h"
#include "internal/api/status.h"
#include "internal/api/uistate.h"
#include "internal/base/signal.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"
#include "testing/pki_card.h"
#include "testing/tempdir.h"
#include "testing/test_ca.h"
#include "testing/tls_peer.h"

namespace mizo::cmd {

// A PKI card in a session of its own, TMPDIR and the data directory in a
// temporary folder, an API server, and the diagnostic lines captured.
class CardRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("MIZO_HOLD_REMOTE_WORKER");
    previous_ = base::SetDefaultLogger(std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_ += line;
    }));
    api::Settings settings;
    settings.Manager = manager_;
    settings.Gate = card::NewGate();
    settings.Log = fiscallog::Discard();
    settings.DataDir = dir_ / "data";
    settings.Config = remote::ConfigStore{.Layout = {.Root = dir_ / "data"}, .Environment = "sandbox", .OnCorrupt = {}};
    stores_ = {.Log = settings.Log, .Fiscal = settings.Fiscal, .Config = settings.Config};
    server_ = std::make_shared<api::Server>(settings);
    cfg_.DataDir = dir_ / "data";
    cfg_.Environment = "sandbox";
  }
  void TearDown() override {
    base::SetDefaultLogger(previous_);
    ::unsetenv("MIZO_HOLD_REMOTE_WORKER");
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A session on a PKI card whose certificate names url ("" none). The
  // loopback URL with "sandbox" in its path keeps every connection on this
  // machine.
  std::shared_ptr<card::Session> Card(std::string url, const testing::TestCA* issuer = nullptr) {
    auto card = testing::PKICard::New({.taxcore_url = std::move(url), .issuer = issuer});
    EXPECT_TRUE(card) << card.error().Message();
    auto session = card::NewSession(base::Background(), 7, *card);
    EXPECT_TRUE(session) << session.error().Message();
    return *session;
  }
  // Trust anchors through the client's seam: the build embeds none.
  taxcore::CertPool Roots() {
    auto ca = testing::TestCA::New();
    EXPECT_TRUE(ca) << ca.error().Message();
    return taxcore::CertPool{.System = false, .Certs = {ca->Cert()}};
  }
  // The loopback TaxCore, answering 404 to all but the token: its server CA
  // becomes the client's trust anchor, and it requires a card certificate
  // from card_ca_. Returns the URL a card names ("sandbox" in its path).
  std::string StartTaxCore() {
    // As the program does at start: a peer closing a TLS connection must
    // not kill the process.
    base::IgnoreSIGPIPE();
    auto server_ca = testing::TestCA::New("TaxCore Sandbox Server CA");
    auto card_ca = testing::TestCA::New("TaxCore Sandbox Card CA");
    EXPECT_TRUE(server_ca && card_ca);
    if (!server_ca || !card_ca) return "";
    server_ca_.emplace(std::move(*server_ca));
    card_ca_.emplace(std::move(*card_ca));
    auto peer = testing::TLSPeer::Start(*server_ca_, card_ca_->Cert(),
                                        [](const testing::PeerRequest&) { return testing::PeerAnswer{.Status = 404}; });
    EXPECT_TRUE(peer) << peer.error().Message();
    if (!peer) return "";
    peer_ = std::move(*peer);
    return peer_->URL() + "/sandbox/";
  }
  taxcore::CertPool TaxCoreRoots() const { return {.System = false, .Certs = {server_ca_->Cert()}}; }
  secureelement::CapabilityProfile Profile() const {
    secureelement::CapabilityProfile p;
    p.PKIAppletAID = testing::PKICardOptions{}.aid;
    return p;
  }
  std::vector<std::string> PINDirs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  std::string Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The manual audit trigger, as from this machine.
  std::unique_ptr<httpserver::ResponseRecorder> AskForAudit() {
    httpserver::Request r = httpserver::NewRequest("POST", "/api/v3/diag/audit");
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:40000";
    auto w = std::make_unique<httpserver::ResponseRecorder>();
    server_->Routes()(*w, r);
    return w;
  }

  testing::TempDir dir_{"mizo-runtime"};
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;  // none: TMPDIR was unset
  const std::shared_ptr<card::Manager> manager_ = std::make_shared<card::Manager>();
  ProcessStores stores_;  // as serve hands them to the card runtime
  std::shared_ptr<api::Server> server_;
  config::Config cfg_;
  std::shared_ptr<base::Logger> previous_;
  std::optional<testing::TestCA> server_ca_, card_ca_;
  std::unique_ptr<testing::TLSPeer> peer_;
  std::mutex mu_;
  std::string lines_;  // guarded by mu_
};

}  // namespace mizo::cmd
