// `taxcore audit` as an operator runs it: the card through the private
// pcscd, the loopback TaxCore, packages seeded through the audit store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/mizo/tools/taxcore_peer_fixture_test.h"
#include "internal/audit/package.h"
#include "internal/audit/store.h"
#include "testing/golden.h"

namespace mizo::cmd::taxcore_audit_pcsc {
namespace {

using e2e::kCardPIN;
using e2e::kCardUID;

class TaxCoreAudit : public e2e::TaxCoreTools {
 protected:
  audit::Store Store() const { return audit::Store{.Layout = {data().string()}, .OnCorrupt = {}}; }

  // Package n of the card, sealed as the signing pipeline stores it.
  audit::Package Package(int n) const {
    return audit::Package{.UID = kCardUID,
                          .Payload = "cGF5bG9hZC0" + std::to_string(n),
                          .Key = "a2V5LTEyMzQ1Njc4OTA=",
                          .IV = "aXYtMTIzNDU2"};
  }
  void Seed(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(Store().Save(Package(i), static_cast<std::uint32_t>(i)));
  }
  // The pending package files left, by name.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    const auto dir = data() / "audits" / kCardUID;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TaxCoreAudit, NothingPendingStopsBeforeThePIN) {
  // A file, not /dev/null: no terminal, and no --pin-stdin either.
  Run r = Mizo({"taxcore", "audit"}, "");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_audit_nothing.txt", Stable(r.Out));
  EXPECT_EQ(card_->PINAttempts(), 0);
  EXPECT_EQ(peer_->Connections(), 0);
}

TEST_F(TaxCoreAudit, WithoutPINOnANonTerminalStops) {
  Seed(1);
  Run r = Mizo({"taxcore", "audit"}, "");
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Out.ends_with("PIN_REQUIRED: rerun interactively or with --pin-stdin.\n")) << r.Out;
  EXPECT_TRUE(r.Err.ends_with("mizo: no PIN entered\n")) << r.Err;
  EXPECT_EQ(card_->PINAttempts(), 0);
  EXPECT_EQ(peer_->Connections(), 0);
  EXPECT_EQ(Left(), std::vector<std::string>{"TEST0001-TEST0001-1.json"});
}

TEST_F(TaxCoreAudit, SubmitsOnlyTheFirstPackageAndRunsOnlySafeCommands) {
  Seed(3);
  Edit([](e2e::TaxCoreScript& s) {
    s.AuditStatus = 4;
    s.StatusCommands = {{"verif-1", 2, R"("https://sandbox.suf.test/v/")"}};
    s.AuditCommands = {{"directive-1", 8, R"("AAEC")"}};
  });
  Run r = Mizo({"taxcore", "audit", "--pin-stdin"}, kCardPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_audit_accepted.txt", Stable(r.Out));

  // The first by name went, and only it.
  const auto audits = Requests("POST", "/api/v3/sdc/audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Body, audit::EncodePackage(Package(1)));
  EXPECT_EQ(Left(), (std::vector<std::string>{"TEST0001-TEST0001-2.json", "TEST0001-TEST0001-3.json"}));
  // The verification URL was stored and reported; the directive stays queued.
  const auto reports = Requests("PUT", "/api/v3/sdc/commands/verif-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Body, "true");
  EXPECT_TRUE(Requests("PUT", "/api/v3/sdc/commands/directive-1").empty());
  EXPECT_NE(base::ReadFile((data() / "state" / kCardUID / "device-config-sandbox.json").string())
                .value_or("")
                .find("https://sandbox.suf.test/v/"),
            std::string::npos);
  EXPECT_EQ(se_->Count(0x20) + se_->Count(0x21), 0);
}

// A package TaxCore did not settle stays pending, however TaxCore failed.
TEST_F(TaxCoreAudit, UnsettledPackageStaysPending) {
  struct Case {
    const char* name;
    int status;
    bool drop;
    const char* golden;
  } cases[] = {
      {"temporary status", 1, false, "taxcore_audit_temporary.txt"},
      {"connection closed unanswered", 4, true, "taxcore_audit_dropped.txt"},
  };
  Seed(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit([&](e2e::TaxCoreScript& s) {
      s.AuditStatus = c.status;
      s.AuditDrop = c.drop;
    });
    Run r = Mizo({"taxcore", "audit", "--pin-stdin"}, kCardPIN + "\n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    // The transport's own words vary with the library's version.
    mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, c.golden,
                                e2e::Mask(Stable(r.Out), "(kept pending: Post \".*/api/v3/sdc/audit\": ).*\n",
                                          "$1{ERROR}\n"));
    EXPECT_EQ(Left(), (std::vector<std::string>{"TEST0001-TEST0001-1.json", "TEST0001-TEST0001-1.json.state"}));
    auto state = Store().metadata((data() / "audits" / kCardUID / "TEST0001-TEST0001-1.json").string());
    EXPECT_EQ(state.Metadata.State, audit::StateTemporaryFailure);
  }
}

}  // namespace
}  // namespace mizo::cmd::taxcore_audit_pcsc
