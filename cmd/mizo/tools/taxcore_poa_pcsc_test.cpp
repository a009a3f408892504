// `taxcore poa` as an operator runs it: the card through the private pcscd
// (its secure element counting START AUDIT and END AUDIT), the loopback
// TaxCore, cycle files seeded through the cycle store.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/mizo/tools/taxcore_peer_fixture_test.h"
#include "internal/base/time.h"
#include "internal/commands/journal.h"
#include "internal/proofofaudit/cycle.h"
#include "testing/golden.h"

namespace mizo::cmd::taxcore_poa_pcsc {
namespace {

using e2e::ProofCommand;

// The simulated secure element's PIN, which the PKI applet shares here: the
// tool verifies both with the one PIN typed.
const std::string kPIN = "8067";
using e2e::kCardUID;
constexpr std::uint8_t kStartAudit = 0x21;
constexpr std::uint8_t kEndAudit = 0x20;

class TaxCorePOA : public e2e::TaxCoreTools {
 protected:
  TaxCorePOA() : TaxCoreTools(kPIN) {}
  void SetUp() override {
    TaxCoreTools::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    se_->SetAmount(120000, 1000000);
  }
  proofofaudit::Store Cycles() const { return proofofaudit::Store{.Layout = {data().string()}, .Now = {}, .Fault = {}}; }
  Run POA(std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"taxcore", "poa"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--pin-stdin");
    return Mizo(args, kPIN + "\n");
  }
};

TEST_F(TaxCorePOA, DryRunWritesNothingAndStartsNoAudit) {
  // A closed cycle of long ago, so that a start would be due.
  ASSERT_TRUE(Cycles().Save({.UID = kCardUID,
                             .SessionID = 1,
                             .State = std::string(proofofaudit::StateClosed),
                             .StartedAt = base::Date(2024, 1, 1, 8, 0, 0, 0, base::Location::UTC()),
                             .EndedAt = base::Date(2024, 1, 1, 9, 0, 0, 0, base::Location::UTC())}));
  const auto before = DataTree();
  Run r = Mizo({"taxcore", "poa", "--dry-run", "--pin-stdin"}, kPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_poa_dry_run.txt", Stable(r.Out));
  EXPECT_EQ(DataTree(), before);
  EXPECT_EQ(se_->Count(kStartAudit), 0);
  // Still announced online; no ARP, no command fetched.
  EXPECT_EQ(Calls(), std::vector<std::string>{"PUT /api/v3/sdc/status"});
}

// Stops before any card step that changes the card's state, leaving every
// file as it was.
TEST_F(TaxCorePOA, StopsWithoutStartingAnAudit) {
  struct Case {
    const char* name;
    std::optional<proofofaudit::Cycle> cycle;
    std::uint64_t sum;
    std::string fatal;
    const char* golden;
  } cases[] = {
      {"AMBIGUOUS cycle",
       proofofaudit::Cycle{.UID = kCardUID, .SessionID = 1, .State = std::string(proofofaudit::StateAmbiguous)},
       120000, "mizo: POA cycle is AMBIGUOUS — STOP (manual review)\n", "taxcore_poa_ambiguous.txt"},
      {"nothing signed", std::nullopt, 0, "mizo: Start Audit did not run (auditRequired false?) — STOP\n",
       "taxcore_poa_not_due.txt"},
      {"last start 5 minutes ago",
       proofofaudit::Cycle{.UID = kCardUID,
                           .SessionID = 1,
                           .State = std::string(proofofaudit::StateClosed),
                           .StartedAt = base::NowUTC().Add(-5 * base::Minute),
                           .EndedAt = base::NowUTC().Add(-4 * base::Minute)},
       120000, "mizo: Start Audit did not run (auditRequired false?) — STOP\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data() / "state");
    if (c.cycle) {
      ASSERT_TRUE(Cycles().Save(*c.cycle));
    }
    se_->SetAmount(c.sum, 1000000);
    const auto before = DataTree();
    Run r = POA();
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Err.ends_with(c.fatal)) << r.Err;
    if (c.golden != nullptr) mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, c.golden, Stable(r.Out));
    EXPECT_EQ(DataTree(), before);
  }
  EXPECT_EQ(se_->Count(kStartAudit) + se_->Count(kEndAudit), 0);
  EXPECT_TRUE(Requests("POST", "/api/v3/sdc/audit-proof").empty());
}

// A cycle started but whose ARP never reached TaxCore: its ARP goes again
// with the amounts read now, and no new audit is started.
TEST_F(TaxCorePOA, StoredARPIsSubmittedAgainWithoutANewStart) {
  const std::string arp(348, 'Q');
  ASSERT_TRUE(Cycles().Save({.UID = kCardUID,
                             .SessionID = 1,
                             .State = std::string(proofofaudit::StateARPPending),
                             .StartedAt = base::NowUTC().Add(-base::Minute),
                             .ARP = arp}));
  Edit([](e2e::TaxCoreScript& s) { s.QueueOnARP = ProofCommand("proof-3"); });
  Run r = POA();
  EXPECT_EQ(r.Status, 0) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_poa_resumed.txt", Stable(r.Out));
  const auto arps = Requests("POST", "/api/v3/sdc/audit-proof");
  ASSERT_EQ(arps.size(), 1u);
  EXPECT_NE(arps[0].Body.find(arp), std::string::npos) << arps[0].Body;
  EXPECT_NE(arps[0].Body.find("120000"), std::string::npos) << arps[0].Body;
  EXPECT_EQ(se_->Count(kStartAudit), 0);
  EXPECT_EQ(se_->Count(kEndAudit), 1);
  const proofofaudit::Cycle cycle = Cycles().Load(kCardUID).cycle;
  EXPECT_EQ(cycle.State, proofofaudit::StateClosed);
  EXPECT_EQ(cycle.Sum, 120000u);
  EXPECT_EQ(cycle.Limit, 1000000u);
}

// The first run starts the audit and leaves it waiting for the proof; the
// second, once TaxCore has queued the proof, ends it.
TEST_F(TaxCorePOA, CycleAcrossTwoRunsToClosed) {
  Run first = POA();
  EXPECT_EQ(first.Status, 0) << first.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_poa_awaiting.txt", Stable(first.Out));
  EXPECT_EQ(Cycles().Load(kCardUID).cycle.State, proofofaudit::StateAwaitingProof);
  EXPECT_EQ(Requests("POST", "/api/v3/sdc/audit-proof").size(), 1u);

  // The proof, also in the status answer: listed and applied once.
  Queue({ProofCommand("proof-1")});
  Edit([](e2e::TaxCoreScript& s) { s.StatusCommands = {ProofCommand("proof-1")}; });
  Run second = POA();
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_EQ(second.Err.find("mizo:"), std::string::npos) << second.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_poa_closed.txt", Stable(second.Out));

  EXPECT_EQ(Cycles().Load(kCardUID).cycle.State, proofofaudit::StateClosed);
  EXPECT_EQ(se_->Count(kStartAudit), 1);
  EXPECT_EQ(se_->Count(kEndAudit), 1);
  const auto reports = Requests("PUT", "/api/v3/sdc/commands/proof-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Body, "true");
  auto entry = commands::Journal{.Layout = {data().string()}, .Now = {}, .OnCorrupt = {}}.Load(kCardUID, "proof-1");
  ASSERT_FALSE(entry.Err) << entry.Err.Message();
  EXPECT_EQ(entry.entry.State, commands::StateReported);
}

TEST_F(TaxCorePOA, ProofQueuedWithTheARPClosesInOneRun) {
  Edit([](e2e::TaxCoreScript& s) { s.QueueOnARP = ProofCommand("proof-7"); });
  Run r = POA();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Out.ends_with("\n=== POA CYCLE CLOSED. Start=1 End=1. DONE. ===\n")) << r.Out;
  EXPECT_EQ(Cycles().Load(kCardUID).cycle.State, proofofaudit::StateClosed);
  EXPECT_EQ(se_->Count(kStartAudit), 1);
  EXPECT_EQ(se_->Count(kEndAudit), 1);
}

TEST_F(TaxCorePOA, ProofOfAnotherCardStops) {
  Edit([](e2e::TaxCoreScript& s) { s.QueueOnARP = ProofCommand("proof-x", "OTHER001"); });
  Run r = POA();
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.ends_with("mizo: POA command owner mismatch — STOP\n")) << r.Err;
  EXPECT_NE(r.Out.find("  command: id=proof-x type=5 ForwardProofOfAudit [audit] uid=\"OTHER001\"\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(se_->Count(kEndAudit), 0);
  EXPECT_EQ(Cycles().Load(kCardUID).cycle.State, proofofaudit::StateAwaitingProof);
}

}  // namespace
}  // namespace mizo::cmd::taxcore_poa_pcsc
