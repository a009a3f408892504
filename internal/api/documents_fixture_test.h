// Test fixture of the status documents: a server over a data directory with
// a fixed clock, fixed file-system statistics and a card session whose
// fields are set directly (no exchange with a card), so that a document is
// the same bytes on every run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/api/api_fixture_test.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/clock/monitor.h"
#include "internal/clock/ntp.h"
#include "internal/fiscalization/service.h"
#include "internal/tax/rates.h"
#include "testing/golden.h"

namespace mizo::api {

class Documents : public API {
 protected:
  static constexpr uint64_t kGiB = 1ull << 30;

  void SetUp() override {
    API::SetUp();
    now_ = base::Date(2026, 3, 1, 10, 0, 0, 0, base::Location::UTC());
    const std::string data = dir_.string();
    settings_.Fiscal = fiscalization::DefaultService(data, nullptr, {.VerificationURLPrefix = "https://sandbox.example/v/?vl=", .RegistrationCode = "RC01"});
    settings_.Fiscal.Now = [this] { return now_; };
    settings_.Fiscal.AuditDiskGuard.MinimumFreeBytes = kGiB;
    settings_.Fiscal.AuditDiskGuard.WarnFreeBytes = 4 * kGiB;
    settings_.Fiscal.AuditDiskGuard.Stat = [this](const std::string&) -> base::Result<diskfree::Stats> {
      return diskfree::Stats{.FreeBytes = free_bytes_, .TotalBytes = 100 * kGiB, .FreeInodes = 1000, .TotalInodes = 2000};
    };
    settings_.Config.Layout.Root = data;
    settings_.Config.Environment = "sandbox";
    settings_.DataDir = data;
    settings_.Mode = "PORTABLE";
    settings_.DiskThresholds = {kGiB, 4 * kGiB};
    settings_.Version = "2.0.0";
    settings_.Commit = "unknown";
    settings_.BuildTime = "unknown";
    settings_.StartedAt = now_.Add(-(3 * base::Minute + 7 * base::Second + 400 * base::Millisecond));
    settings_.Make = "Tamrik";
    settings_.Model = "Tamrik Orvex MIZO";
    settings_.RegistrationCode = "RC01";
    settings_.SupportedLanguages = {"sr-Cyrl-RS", "en-US"};
    settings_.ClockMon = clock::NewMonitor();
  }

  // A session of the simulated card as the card runtime leaves it, made
  // without any exchange: reader, ATR, identity, version and tries set.
  std::shared_ptr<card::Session> Card(card::Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01}) {
    auto t = std::make_shared<mizo::testing::ScriptedTransport>("MIZO development fake card", std::move(atr));
    auto s = settings_.Manager->Open(base::Background(), t);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    card::CertificateFields cert;
    cert.UID = "TEST0001";
    cert.TIN = "100000001";
    cert.NotBefore = base::Date(2026, 1, 1, 0, 0, 0, 0, base::Location::UTC());
    cert.NotAfter = base::Date(2027, 1, 1, 0, 0, 0, 0, base::Location::UTC());
    (*s)->SetCertificate(cert);
    (*s)->SetSEVersion("3.2.12");
    (*s)->SetPinTriesLeft(5);
    (*s)->SetIdentityState(card::IdentityState::Resolved);
    return *s;
  }

  // The simulated card's tax-rate group, id 1, in force since 2020.
  void SeedTaxRates(const std::string& uid = "TEST0001") {
    tax::Group g;
    g.ValidFrom = base::Date(2020, 1, 1, 0, 0, 0, 0, base::Location::UTC());
    g.GroupID = 1;
    g.Categories = {{"ПДВ", tax::TaxOnNet, {{"Ђ", *tax::ParseRate("20")}, {"Е", *tax::ParseRate("10")}}, 1},
                    {"БЕЗ ПДВ", tax::TaxOnNet, {{"А", *tax::ParseRate("0")}}, 2}};
    ASSERT_TRUE(settings_.Fiscal.Rates.Save(uid, "sandbox", {g}));
  }

  // A fixed NTP check result as the last one.
  void CheckedNTP(base::Duration offset, std::string error = {}) {
    settings_.NTP = std::make_shared<clock::NTPChecker>(
        [offset, error](const base::Context&, const std::string&) -> base::Result<base::Duration> {
          if (!error.empty()) return base::Fail(base::New(error));
          return offset;
        },
        [this] { return now_; });
    settings_.NTP->Check(base::Background(), "time.example");
  }

  // The body of GET target through the whole handler; the status must be 200.
  std::string Get(std::string_view target) {
    auto w = Call("GET", target);
    EXPECT_EQ(w->code, 200) << target;
    return w->body;
  }

  // Compares the document, indented and with the data directory written as
  // $DATA, with testdata/name.
  void ExpectGolden(std::string_view name, const std::string& body) {
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(body.back(), '\n');
    auto indented = base::json::Indent(std::string_view(body).substr(0, body.size() - 1));
    ASSERT_TRUE(indented) << indented.error().Message();
    std::string got = *indented + "\n";
    const std::string data = dir_.string();
    for (std::size_t at = got.find(data); at != std::string::npos; at = got.find(data, at)) {
      got.replace(at, data.size(), "$DATA");
    }
    mizo::testing::ExpectGolden(MIZO_API_TESTDATA, name, got);
  }

  // The parsed document.
  base::json::Value Parse(const std::string& body) {
    auto v = base::json::Parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : base::json::Value{};
  }

  base::Time now_;
  uint64_t free_bytes_ = 50 * kGiB;
};

}  // namespace mizo::api
