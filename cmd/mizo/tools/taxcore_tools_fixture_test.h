// The supervised TaxCore tools' tests through the real PC/SC stack: the
// card runtime the program builds for a sandbox card in the first vpcd
// reader, and a loopback TaxCore with a scripted command queue. The program
// is its test variant, whose placeholder built-in root lets the TaxCore
// client start (the tax administration's roots are not shipped); it trusts
// the peer's test CA through OpenSSL's default paths (SSL_CERT_FILE), as a
// machine trusts TaxCore's root. No flag of the program is involved.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/mizo/tools/card_tools_fixture_test.h"
#include "internal/base/json.h"
#include "internal/commands/journal.h"
#include "internal/storage/layout.h"
#include "testing/pki_card.h"
#include "testing/test_ca.h"
#include "testing/tls_peer.h"

namespace mizo::cmd::e2e {

inline const std::string kCardPIN = mizo::testing::PKICardOptions{}.pin;
inline const std::string kCardUID = mizo::testing::PKICardOptions{}.uid;

// One queued command as TaxCore sends it; Payload is raw JSON.
struct QueuedCommand {
  std::string ID;
  int Type;
  std::string Payload;
  std::string UID = kCardUID;
};

inline std::string CommandsJSON(const std::vector<QueuedCommand>& queue) {
  std::string out = "[";
  for (const QueuedCommand& q : queue) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"commandId":{},"type":{},"payload":{},"uid":{}}})", base::json::Quote(q.ID), q.Type,
                       q.Payload, base::json::Quote(q.UID));
  }
  return out + "]";
}

// The four initialization commands: the configuration as a JSON string
// holding JSON, the tax rates as JSON, an id shorter than the 8 bytes the
// journal lines show.
inline std::vector<QueuedCommand> InitCommands() {
  return {
      {"7d1e5a0c-time", 1, R"("https://time.sandbox.taxcore.test")"},
      {"9b2f4e11-verif", 2, R"("https://sandbox.suf.test/v/?vl=")"},
      {"a3c09d72-config", 7,
       R"("{\"country\":\"RS\",\"endpoints\":{\"taxCoreApi\":\"https://api.sandbox.taxcore.test/\"}}")"},
      {"rates", 0,
       R"([{"validFrom":"2024-01-01T00:00:00+01:00","groupId":7,"taxCategories":[)"
       R"({"name":"VAT","categoryType":0,"taxRates":[{"rate":20,"label":"Ђ"},{"rate":10,"label":"Е"}],"orderId":1},)"
       R"({"name":"No VAT","categoryType":0,"taxRates":[{"rate":0,"label":"Г"}],"orderId":2}]}])"},
  };
}

// Times and the peer's port, which change from run to run.
inline std::string StableToolOutput(const std::string& out) {
  std::string s = Mask(out, "expiresAt      : [0-9T:-]+Z", "expiresAt      : {RFC3339}");
  return Mask(s, "https://127\\.0\\.0\\.1:[0-9]+", "https://127.0.0.1:{PORT}");
}

class TaxCoreToolsSandbox : public CardToolsSandbox {
 protected:
  void SetUp() override {
    CardToolsSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program_ = MIZO_TESTROOTS_BINARY;
    StartTaxCore([this](const mizo::testing::PeerRequest& r) { return Answer(r); });
    if (HasFatalFailure()) return;
    const std::string ca = (root_ / "taxcore-ca.pem").string();
    std::ofstream(ca, std::ios::binary) << mizo::testing::PEM(*server_ca_->Cert());
    extra_env_["SSL_CERT_FILE"] = ca;
    InsertCard();
  }

  // The card in the first reader, its certificate naming the peer. A
  // derived fixture may serve another.
  virtual void InsertCard() {
    vpcd_ = Insert(env_.port, kFirstReader, {.taxcore_url = peer_->URL() + "/sandbox/", .issuer = &*card_ca_},
                   &card_);
    ASSERT_TRUE(card_ && vpcd_->Connected());
  }

  void Queue(std::vector<QueuedCommand> queue) {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
  }
  // The command reports received, as "id=body".
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // Further endpoints of a derived fixture, tried first with the path
  // below "/sandbox"; none: the command endpoints below, else 404. Called on
  // the peer's threads.
  virtual std::optional<mizo::testing::PeerAnswer> Endpoint(const mizo::testing::PeerRequest&, std::string_view) {
    return std::nullopt;
  }

  // The command endpoints: the queue, and a report that takes its command
  // off it.
  mizo::testing::PeerAnswer Answer(const mizo::testing::PeerRequest& r) {
    std::string path = r.Target.substr(0, r.Target.find('?'));
    if (path.starts_with("/sandbox")) path.erase(0, std::string_view("/sandbox").size());
    if (auto answer = Endpoint(r, path)) return *answer;
    constexpr std::string_view kReport = "/api/v3/sdc/commands/";
    std::lock_guard lock(mu_);
    if (r.Method == "GET" && path == "/api/v3/sdc/commands") return {.Body = CommandsJSON(queue_)};
    if (r.Method == "PUT" && path.starts_with(kReport)) {
      const std::string id = path.substr(kReport.size());
      reports_.push_back(id + "=" + r.Body);
      std::erase_if(queue_, [&](const QueuedCommand& q) { return q.ID == id; });
      return {.Body = ""};
    }
    return {.Status = 404};
  }

  // The journal entries of the card, in file-name order.
  std::vector<commands::Command> Journal() const {
    commands::Journal j{.Layout = storage::Layout{data().string()}, .Now = {}, .OnCorrupt = {}};
    return j.List(kCardUID).value_or(std::vector<commands::Command>{});
  }

  // Files below the data directory; the configuration probe may leave
  // empty folders.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
      if (!e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }
  int PINGuardFolders() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp")) {
      n += e.path().filename().string().starts_with("mizo-pki-pin-");
    }
    return n;
  }

  std::shared_ptr<mizo::testing::PKICard> card_;
  std::unique_ptr<mizo::testing::VpcdCard> vpcd_;

  std::mutex mu_;
  std::vector<QueuedCommand> queue_;         // guarded by mu_
  std::vector<std::string> reports_;  // guarded by mu_; "id=body"
};

}  // namespace mizo::cmd::e2e
