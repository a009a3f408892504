// The setting of the signing and recovery tests: a fresh simulated card
// behind a scripted transport (so that one exchange can be made to fail or
// answer oddly), opened, identified and PIN-verified as the service does it,
// a data directory in a temporary folder with the card's tax rates, and the
// Service over it with the card's TaxCore key.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/card/dev_transport.h"
#include "internal/card/session.h"
#include "internal/fiscalization/fixture_test.h"
#include "internal/fiscalization/service.h"
#include "testing/scripted_transport.h"

namespace mizo::fiscalization::testfixture {

inline constexpr std::string_view kCardUID = "TEST0001";
inline constexpr std::string_view kSignInvoiceINS = "88 13";
inline const ResponseConfig kResponseConfig{.VerificationURLPrefix = "https://v.test/?vl=", .RegistrationCode = "RC01"};

// An intent store that fails chosen operations and otherwise is the file
// store: the save numbered FailSave (1 is the first; with ThrowOnFail it
// throws instead), or every removal.
class FaultyIntentStore final : public IntentStore {
 public:
  explicit FaultyIntentStore(std::string root) : files_(storage::Layout{std::move(root)}) {}

  base::Result<void> ClearIntent(std::string_view uid) const override {
    if (FailClear) return base::Fail(base::New("injected: intent not removed"));
    return files_.ClearIntent(uid);
  }
  base::Result<Intent> LoadIntent(std::string_view uid) const override { return files_.LoadIntent(uid); }
  base::Result<void> SaveIntent(const Intent& intent) const override {
    if (++saves_ == FailSave) {
      if (ThrowOnFail) throw std::runtime_error("injected: intent save threw");
      return base::Fail(base::New("injected: intent not saved"));
    }
    return files_.SaveIntent(intent);
  }

  int FailSave = 0;
  bool ThrowOnFail = false;
  bool FailClear = false;

 private:
  FileIntentStore files_;
  mutable int saves_ = 0;
};

// Collects diagnostic log lines without their time stamps.
class LogLines {
 public:
  std::shared_ptr<base::Logger> Logger() {
    return std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      // Drop "<time> " and the line feed.
      std::string_view rest = line.substr(line.find(' ') + 1);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      lines_.emplace_back(rest);
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SigningTest : public ::testing::Test {
 public:  // the table rows of the tests reach in
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "mizo-sign-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    OpenCard(SharedCard());
  }

  // One simulated card for the whole test program: making its key is slow.
  // Its counter therefore goes on from test to test (see CardCounter).
  static std::shared_ptr<card::DevTransport> SharedCard() {
    static const std::shared_ptr<card::DevTransport> shared = [] {
      auto dev = card::NewDevTransport();
      EXPECT_TRUE(dev) << dev.error().Message();
      return dev ? *dev : nullptr;
    }();
    return shared;
  }

  // A card that has never signed.
  void UseFreshCard() {
    auto dev = card::NewDevTransport();
    ASSERT_TRUE(dev) << dev.error().Message();
    OpenCard(*dev);
  }

  // Opens a session on the card through a new scripted transport, as the
  // service does: applet version, identity, PIN, TaxCore key; the service
  // over the data directory with the card's tax rates.
  void OpenCard(std::shared_ptr<card::DevTransport> dev) {
    ASSERT_TRUE(dev);
    card_ = std::move(dev);
    ASSERT_TRUE(card_->Connect(ctx_));
    wire_ = std::make_shared<mizo::testing::ScriptedTransport>();
    wire_->SetBacking(card_);
    auto session = card::NewSession(ctx_, 1, wire_);
    ASSERT_TRUE(session) << session.error().Message();
    session_ = *session;

    secureelement::Service se;
    auto profile = se.SelectAndVersion(ctx_, *session_);
    ASSERT_TRUE(profile) << profile.error().Message();
    profile_ = *profile;
    auto identity = se.ResolveIdentity(ctx_, *session_, profile_);
    ASSERT_TRUE(identity) << identity.error().Message();
    ASSERT_TRUE(se.VerifyPIN(ctx_, *session_, "8067", profile_));
    auto key = se.TaxCorePublicKey(ctx_, *session_);
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;

    svc_ = DefaultService(dir_, key_, kResponseConfig);
    StoreRates(std::string(kCardUID));
  }

  // The card's total counter, asked without the session (0 before the
  // first signature).
  uint32_t CardCounter() const {
    auto answer = card_->Transmit(ctx_, mizo::testing::Hex("88 15 04 00 00 00 00"));
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer || answer->size() < 65) return 0;
    const card::Bytes& a = *answer;
    return uint32_t{a[61]} << 24 | uint32_t{a[62]} << 16 | uint32_t{a[63]} << 8 | a[64];
  }

  void TearDown() override {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

  void StoreRates(const std::string& uid) {
    auto saved = svc_.Rates.Save(uid, svc_.Environment, {Group()});
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // A faulty intent store in place of the file store.
  std::shared_ptr<FaultyIntentStore> UseFaultyIntents() {
    auto store = std::make_shared<FaultyIntentStore>(dir_);
    svc_.SignIntents = store;
    return store;
  }

  static Request Sale(std::string id) {
    Request r = DecodeOrFail(kNormalSale);
    r.ID = std::move(id);
    return r;
  }

  base::Result<SignedInvoice> SignSale(std::string id = "r-1") {
    return svc_.Sign(ctx_, session_, profile_, Sale(std::move(id)));
  }

  // The state of the card's intent file; nothing when there is none.
  std::optional<std::string> IntentState(std::string_view uid = kCardUID) const {
    auto intent = FileIntentStore(storage::Layout{dir_}).LoadIntent(uid);
    if (!intent) {
      EXPECT_TRUE(base::IsNotExist(intent.error())) << intent.error().Message();
      return std::nullopt;
    }
    return intent->State;
  }
  std::optional<Intent> LoadedIntent(std::string_view uid = kCardUID) const {
    auto intent = FileIntentStore(storage::Layout{dir_}).LoadIntent(uid);
    if (!intent) return std::nullopt;
    return *intent;
  }

  std::string PackagePath(uint32_t counter, std::string_view uid = kCardUID) const {
    return base::JoinPath({dir_, "audits", uid, fmt::format("{}-{}-{}.json", uid, uid, counter)});
  }
  bool HasPackage(uint32_t counter, std::string_view uid = kCardUID) const {
    return base::ReadFile(PackagePath(counter, uid)).has_value();
  }
  std::optional<CompletedRecord> Record(std::string_view uid = kCardUID) const { return svc_.Completed.Last(uid); }

  // The SIGN INVOICE answer that the simulated card gives for `counter`,
  // status word included.
  static card::Bytes SignedAnswer(uint32_t counter) {
    card::Bytes b(577, 0);
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 4; ++k) b[57 + 4 * i + k] = static_cast<uint8_t>(counter >> (24 - 8 * k));
    }
    for (std::size_t i = 65; i < b.size(); ++i) b[i] = static_cast<uint8_t>(7 * i + counter);
    b.insert(b.end(), {0x90, 0x00});
    return b;
  }

  base::Context ctx_;
  std::string dir_;
  std::shared_ptr<card::DevTransport> card_;
  std::shared_ptr<mizo::testing::ScriptedTransport> wire_;
  std::shared_ptr<card::Session> session_;
  secureelement::CapabilityProfile profile_;
  std::shared_ptr<EVP_PKEY> key_;
  Service svc_;
};

}  // namespace mizo::fiscalization::testfixture
