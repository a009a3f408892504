// `taxcore inspect` and `taxcore init` as an operator runs them, on the
// card in the private pcscd's first reader against the loopback TaxCore;
// golden standard output and exit status for each run.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/mizo/tools/taxcore_tools_fixture_test.h"
#include "internal/commands/journal.h"
#include "internal/pin/store.h"
#include "testing/golden.h"

namespace mizo::cmd {
namespace {

using e2e::FatalLine;
using e2e::InitCommands;
using e2e::kCardPIN;
using e2e::kCardUID;
using e2e::QueuedCommand;
using e2e::StableToolOutput;

class TaxCoreTools : public e2e::TaxCoreToolsSandbox {};

TEST_F(TaxCoreTools, InitRunsTheFourCommandsAndReportsThem) {
  auto queue = InitCommands();
  queue[2].UID = "";  // a command without an owner is this card's
  Queue(queue);
  Run r = Mizo({"taxcore", "init", "--pin-stdin"}, kCardPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_init_complete.txt", StableToolOutput(r.Out));

  const std::vector<commands::Command> journal = Journal();
  ASSERT_EQ(journal.size(), 4u);
  for (const commands::Command& e : journal) {
    EXPECT_EQ(e.State, commands::StateReported) << e.CommandID;
    EXPECT_FALSE(e.ReportedAt.IsZero()) << e.CommandID;
  }
  // Each reported once, successful, after the restart; nothing left queued.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"7d1e5a0c-time=true", "9b2f4e11-verif=true",
                                                 "a3c09d72-config=true", "rates=true"}));
  EXPECT_TRUE(r.Out.ends_with("pending        : none (initialization acknowledged)\n\n"
                              "Initialization complete. NO invoice, NO audit, NO directive executed.\n"))
      << r.Out;
  // One token handshake per card session. Each signature carries its own
  // VERIFY; the only other is the opening's: the restarted session is
  // given the PIN without one.
  EXPECT_EQ(card_->Signatures(), 2);
  EXPECT_EQ(card_->PINAttempts() - card_->Signatures(), 1);
  EXPECT_EQ(PINGuardFolders(), 0);
}

TEST_F(TaxCoreTools, InitStopsBeforeExecutingAnUnexpectedSet) {
  struct Case {
    std::string name;
    std::vector<QueuedCommand> queue;
    std::string fatal;
  } cases[] = {
      {"plus_type5",
       [] {
         auto q = InitCommands();
         q.push_back({"e8f1c2d3-poa", 5, R"("cHJvb2Y=")"});
         return q;
       }(),
       "mizo: unexpected command type 5 (ForwardProofOfAudit [audit]) — STOP\n"},
      {"nothing_queued", {}, "mizo: expected exactly the 4 initialization types, got 0 — STOP\n"},
      {"other_owner",
       [] {
         auto q = InitCommands();
         q[1].UID = "OTHER001";
         return q;
       }(),
       "mizo: command 9b2f4e11-verif owner mismatch — STOP\n"},
      {"duplicate",
       [] {
         auto q = InitCommands();
         q.insert(q.begin() + 1, {"0b5e7a9c-time", 1, R"("https://time2.sandbox.taxcore.test")"});
         return q;
       }(),
       "mizo: duplicate command type 1 — STOP\n"},
      {"verification_not_sandbox",
       [] {
         auto q = InitCommands();
         q[1].Payload = R"("https://suf.purs.gov.rs/v/?vl=")";
         return q;
       }(),
       "mizo: verification URL is not sandbox — STOP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(c.queue);
    Run r = Mizo({"taxcore", "init", "--pin-stdin"}, kCardPIN + "\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(FatalLine(r.Err), c.fatal) << r.Err;
    mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_init_stop_" + c.name + ".txt", StableToolOutput(r.Out));
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(Reports().empty());
  }
}

TEST_F(TaxCoreTools, InitStopsBeforeReportingWhenAnEffectFailed) {
  auto queue = InitCommands();
  // Decodes, but the store refuses the group: the command is journaled
  // FAILED and the read-back finds no group.
  queue[3].Payload =
      R"([{"validFrom":"2024-01-01T00:00:00+01:00","groupId":7,"taxCategories":[)"
      R"({"name":"VAT","categoryType":9,"taxRates":[{"rate":20,"label":"Ђ"}],"orderId":1}]}])";
  Queue(queue);
  Run r = Mizo({"taxcore", "init", "--pin-stdin"}, kCardPIN + "\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(FatalLine(r.Err), "mizo: read-back mismatch — STOP before reporting\n") << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_init_stop_failed_effect.txt", StableToolOutput(r.Out));
  std::vector<std::string> states;
  for (const commands::Command& e : Journal()) states.push_back(e.CommandID + " " + e.State);
  EXPECT_EQ(states, (std::vector<std::string>{"7d1e5a0c-time EXECUTED", "9b2f4e11-verif EXECUTED",
                                              "a3c09d72-config EXECUTED", "rates FAILED"}));
  // Nothing reported: TaxCore keeps all four queued.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TaxCoreTools, InspectWithNothingQueuedWritesNothing) {
  Run r = Mizo({"taxcore", "inspect", "--pin-stdin"}, kCardPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_inspect_empty.txt", StableToolOutput(r.Out));
  EXPECT_NE(r.Out.find("commands       : none (clean empty set)\n"), std::string::npos) << r.Out;
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
  // The handshake of the first token only; the second came from the cache.
  EXPECT_EQ(peer_->TokenFetches(), 1);
  EXPECT_EQ(card_->Signatures(), 1);
  EXPECT_EQ(PINGuardFolders(), 0);
}

TEST_F(TaxCoreTools, InspectListsQueuedCommandsWithoutRunningThem) {
  auto queue = InitCommands();
  queue.push_back({"f00dfeed-directive", 8, R"("AAEC")"});
  Queue(queue);
  Run r = Mizo({"taxcore", "inspect", "--pin-stdin"}, kCardPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_inspect_queued.txt", StableToolOutput(r.Out));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
}

TEST_F(TaxCoreTools, ProductionCardStopsBeforeThePIN) {
  vpcd_->Remove();
  ASSERT_TRUE(mizo::testing::WaitCardPresent(e2e::kFirstReader, false));
  // No "sandbox" or "demo" in the certificate's TaxCore URL.
  vpcd_ = Insert(env_.port, e2e::kFirstReader, {.taxcore_url = peer_->URL() + "/", .issuer = &*card_ca_}, &card_);
  Queue(InitCommands());
  struct Case {
    std::string tool, fatal;
  } cases[] = {
      {"inspect", "mizo: card is PRODUCTION — STOP (sandbox-only diagnostic)\n"},
      {"init", "mizo: environment is PRODUCTION — STOP (sandbox-only supervised initialization)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Run r = Mizo({"taxcore", c.tool, "--pin-stdin"}, kCardPIN + "\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(FatalLine(r.Err), c.fatal) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_EQ(card_->PINAttempts(), 0);
  EXPECT_EQ(peer_->Requests() + peer_->TokenFetches(), 0);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(TaxCoreTools, WithoutPINOnANonTerminalEndsWithoutVerify) {
  Queue(InitCommands());
  for (const std::string tool : {"inspect", "init"}) {
    SCOPED_TRACE(tool);
    // An empty regular file: not a terminal (a character device would be).
    Run r = Mizo({"taxcore", tool}, "");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
    mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "taxcore_" + tool + "_pin_required.txt", StableToolOutput(r.Out));
    EXPECT_EQ(card_->PINAttempts(), 0);
    EXPECT_EQ(peer_->Requests() + peer_->TokenFetches(), 0);
    EXPECT_EQ(PINGuardFolders(), 0);
  }
  EXPECT_TRUE(Journal().empty());
}

// A refused PIN ends the run through fatal, which cleans nothing up:
// neither a guard folder nor the refused PIN's hash may be left to it.
TEST_F(TaxCoreTools, RefusedPINLeavesNoGuardBehind) {
  const std::string refused = "1234";
  for (const std::string tool : {"inspect", "init"}) {
    SCOPED_TRACE(tool);
    const int attempts = card_->PINAttempts();
    Run r = Mizo({"taxcore", tool, "--pin-stdin"}, refused + "\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(FatalLine(r.Err).starts_with("mizo: PKI VERIFY failed (not retried): ")) << r.Err;
    EXPECT_EQ(card_->PINAttempts() - attempts, 1);
    EXPECT_EQ(PINGuardFolders(), 0);
    EXPECT_EQ(FilesHolding(pin::CandidateHash(kCardUID, refused)), std::vector<std::string>{});
  }
}

// The service is stopped with the card's runtime bound: the shutdown does
// not unbind it, and no PIN guard of the runtime stays in TMPDIR.
TEST_F(TaxCoreTools, ServiceStoppedWithABoundCardLeavesNoGuardBehind) {
  children_.push_back(std::make_unique<e2e::Child>(std::vector<std::string>{program_, "serve"}, Env(e2e::FreePort())));
  e2e::Child& mizo = *children_.back();
  ASSERT_TRUE(mizo.WaitErr("card runtime bound", 30s)) << mizo.Err();
  ASSERT_TRUE(mizo.WaitErr("MIZO listening", 30s)) << mizo.Err();
  mizo.Signal(SIGTERM);
  EXPECT_EQ(mizo.Wait(40s), 0) << mizo.Err();
  EXPECT_EQ(PINGuardFolders(), 0);
}

}  // namespace
}  // namespace mizo::cmd
