// The tests of `taxcore audit` and `taxcore poa` through the real stack:
// the tools' fixture (taxcore_tools_fixture_test.h) with the loopback TaxCore's
// status, audit and proof endpoints scripted, and a secure element whose
// amount status the test sets and whose audit commands it counts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/mizo/tools/taxcore_tools_fixture_test.h"
#include "internal/base/fs.h"
#include "internal/card/dev_transport.h"
#include "testing/pki_card.h"

namespace mizo::cmd::e2e {

// The simulated secure element with an amount status of the test's choice
// (the simulation itself never signs towards its limit), recording which
// secure-element instructions reached it.
class AuditSE final : public card::Transport {
 public:
  explicit AuditSE(std::shared_ptr<card::Transport> se) : se_(std::move(se)) {}

  void SetAmount(std::uint64_t sum, std::uint64_t limit) {
    std::lock_guard lk(mu_);
    sum_ = sum;
    limit_ = limit;
  }
  // How many secure-element commands (class 88) with instruction ins came.
  int Count(std::uint8_t ins) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(ins_.begin(), ins_.end(), ins));
  }

  base::Result<card::Bytes> ATR(const base::Context& ctx) override { return se_->ATR(ctx); }
  base::Result<void> Connect(const base::Context& ctx) override { return se_->Connect(ctx); }
  base::Result<void> Disconnect(const base::Context& ctx, bool reset) override { return se_->Disconnect(ctx, reset); }
  std::string ReaderName() override { return se_->ReaderName(); }
  base::Result<card::Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    if (apdu.size() >= 2 && apdu[0] == 0x88) {
      std::lock_guard lk(mu_);
      ins_.push_back(apdu[1]);
      if (apdu[1] == 0x14) {  // AMOUNT STATUS: two 7-byte big-endian numbers
        card::Bytes r;
        for (std::uint64_t v : {sum_, limit_}) {
          for (int i = 6; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        r.insert(r.end(), {0x90, 0x00});
        return r;
      }
    }
    auto answer = se_->Transmit(ctx, apdu);
    // END AUDIT lifts the limit: the signed amount starts again from 0.
    if (answer && apdu.size() >= 2 && apdu[0] == 0x88 && apdu[1] == 0x20 && answer->size() >= 2 &&
        (*answer)[answer->size() - 2] == 0x90 && answer->back() == 0x00) {
      std::lock_guard lk(mu_);
      sum_ = 0;
    }
    return answer;
  }

 private:
  const std::shared_ptr<card::Transport> se_;
  mutable std::mutex mu_;
  std::uint64_t sum_ = 0;                // guarded by mu_
  std::uint64_t limit_ = 1000000;        // guarded by mu_
  std::vector<std::uint8_t> ins_;        // guarded by mu_
};

// A ForwardProofOfAudit carrying a proof of the length END AUDIT takes.
inline QueuedCommand ProofCommand(const std::string& id, const std::string& uid = kCardUID) {
  return {id, 5, "\"" + std::string(340, 'A') + "AA==\"", uid};
}

// What the loopback TaxCore answers beyond the command queue; set by the
// test before the run.
struct TaxCoreScript {
  std::vector<QueuedCommand> StatusCommands;  // every PUT status
  int AuditStatus = 4;
  bool AuditDrop = false;                     // close instead of answering an audit
  std::vector<QueuedCommand> AuditCommands;   // with every audit answer
  std::vector<QueuedCommand> ProofCommands;   // with every ARP answer
  std::optional<QueuedCommand> QueueOnARP;    // queued once an ARP came
};

// The tools' fixture with the status, audit and proof endpoints, and the
// card's secure element in the test's hands.
class TaxCoreTools : public TaxCoreToolsSandbox {
 protected:
  // The PKI applet's PIN (the tools verify the secure element with the
  // same one).
  explicit TaxCoreTools(std::string pin = kCardPIN) : pin_(std::move(pin)) {}

  void InsertCard() override {
    auto dev = card::NewDevTransport();
    ASSERT_TRUE(dev) << dev.error().Message();
    se_ = std::make_shared<AuditSE>(*dev);
    auto card = mizo::testing::PKICard::New(
        {.taxcore_url = peer_->URL() + "/sandbox/", .pin = pin_, .issuer = &*card_ca_}, se_);
    ASSERT_TRUE(card) << card.error().Message();
    card_ = *card;
    vpcd_ = std::make_unique<mizo::testing::VpcdCard>(env_.port, card_);
    auto inserted = vpcd_->Insert();
    ASSERT_TRUE(inserted) << inserted.error().Message();
    ASSERT_TRUE(mizo::testing::WaitCardPresent(kFirstReader, true));
  }

  // Changes what the peer answers from now on.
  void Edit(const std::function<void(TaxCoreScript&)>& change) {
    std::lock_guard lock(mu_);
    change(script_);
  }

  // Requests that reached the SDC endpoints (token fetches left out), as
  // "METHOD PATH" without the "/sandbox" prefix.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : peer_->Received()) {
      const std::string path = SDCPath(r.Target);
      if (path != "/api/v3/sdc/token") out.push_back(r.Method + " " + path);
    }
    return out;
  }
  std::vector<mizo::testing::PeerRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<mizo::testing::PeerRequest> out;
    for (const auto& r : peer_->Received()) {
      if (r.Method == method && SDCPath(r.Target) == path) out.push_back(r);
    }
    return out;
  }

  // Every file and folder under the data directory, files with content.
  std::map<std::string, std::string> DataTree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
      const std::string rel = std::filesystem::relative(e.path(), data()).string();
      out[rel] = e.is_regular_file() ? base::ReadFile(e.path().string()).value_or("?") : "<dir>";
    }
    return out;
  }

  // Output that changes from run to run: the sandbox's folder, the peer's
  // port, durations.
  std::string Stable(const std::string& out) const {
    std::string s = StableToolOutput(out);
    for (std::size_t at = s.find(root_.string()); at != std::string::npos; at = s.find(root_.string(), at)) {
      s.replace(at, root_.string().size(), "{ROOT}");
    }
    s = Mask(s, "duration=[0-9.]+[a-zµ]+", "duration={D}");
    return Mask(s, "\\(([0-9]+h)?([0-9]+m)?[0-9.]+[a-zµ]+\\)\n", "({D})\n");
  }

  std::shared_ptr<AuditSE> se_;

 private:
  static std::string SDCPath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    if (path.starts_with("/sandbox/")) path.erase(0, 8);
    return path;
  }

  std::optional<mizo::testing::PeerAnswer> Endpoint(const mizo::testing::PeerRequest& r,
                                                    std::string_view path) override {
    std::lock_guard lock(mu_);
    if (r.Method == "PUT" && path == "/api/v3/sdc/status") {
      return mizo::testing::PeerAnswer{.Body = CommandsJSON(script_.StatusCommands)};
    }
    if (r.Method == "POST" && path == "/api/v3/sdc/audit") {
      if (script_.AuditDrop) return mizo::testing::PeerAnswer{.Drop = true};
      return mizo::testing::PeerAnswer{.Body = fmt::format(R"({{"status":{},"commands":{}}})", script_.AuditStatus,
                                                          CommandsJSON(script_.AuditCommands))};
    }
    if (r.Method == "POST" && path == "/api/v3/sdc/audit-proof") {
      if (script_.QueueOnARP) queue_.push_back(*std::exchange(script_.QueueOnARP, std::nullopt));
      return mizo::testing::PeerAnswer{.Body = CommandsJSON(script_.ProofCommands)};
    }
    return std::nullopt;
  }

  const std::string pin_;
  TaxCoreScript script_;  // guarded by mu_
};

}  // namespace mizo::cmd::e2e
