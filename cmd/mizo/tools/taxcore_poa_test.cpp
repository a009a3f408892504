// The pieces of `taxcore poa` that decide what it shows, which proof it
// applies and how it authenticates the secure element; the command as a
// whole is in taxcore_poa_pcsc_test.cpp.
#include "cmd/mizo/tools/taxcore_poa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/remote/cardwork.h"
#include "internal/remote/faketaxcore.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::cmd::taxcore_poa_test {
namespace {

const std::string kUID = "TEST0001";

// The mark is worked out in whole numbers: 4 × 749 = 2996 stays below 3 × 1000, while 4 × 750 =
// 3000 reaches it, so equality counts. With a limit of 0 both products are 0 and the comparison
// still holds.
TEST(POAAmountLine, UsageAndTheThreeQuarterMark) {
  struct Case {
    std::uint64_t sum, limit;
    double usage;
    std::string want;
  } cases[] = {
      {749, 1000, 0.749, "sum=749 limit=1000 usage=74.900000% auditRequired(0.75)=false\n"},
      {750, 1000, 0.75, "sum=750 limit=1000 usage=75.000000% auditRequired(0.75)=true\n"},
      {1, 3000000, 1.0 / 3000000, "sum=1 limit=3000000 usage=0.000033% auditRequired(0.75)=false\n"},
      // No limit: nothing to use up, yet the mark is reached.
      {0, 0, 0, "sum=0 limit=0 usage=0.000000% auditRequired(0.75)=true\n"},
      // Products beyond 64 bits do not wrap.
      {UINT64_MAX / 2, UINT64_MAX, 0.5,
       "sum=9223372036854775807 limit=18446744073709551615 usage=50.000000% auditRequired(0.75)=false\n"},
  };
  for (const Case& c : cases) {
    // Required is false in every case, yet the line prints true for 750 of 1000: the printed flag
    // comes from sum and limit, not from this field.
    EXPECT_EQ(amountLine({.Sum = c.sum, .Limit = c.limit, .Required = false, .Usage = c.usage}), c.want);
  }
}

remote::Command Cmd(std::string id, std::int64_t type, std::string uid = kUID) {
  return {.CommandID = std::move(id), .Type = type, .Payload = R"("AAAA")", .UID = std::move(uid)};
}

TEST(POAChooseProof, ListsEachIdOnceAndTakesTheLastProof) {
  // Repeats of p-1 and t-1 give no second line. p-2 has an empty owner, which passes the owner
  // check, and as the later proof it replaces p-1.
  const ProofChoice c = chooseProof({Cmd("p-1", 5), Cmd("t-1", 1), Cmd("p-1", 5), Cmd("p-2", 5, ""), Cmd("t-1", 1)},
                                    kUID);
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.lines,
            "  command: id=p-1 type=5 ForwardProofOfAudit [audit] uid=\"TEST0001\"\n"
            "  command: id=t-1 type=1 SetTimeServerURL [init] uid=\"TEST0001\"\n"
            "  command: id=p-2 type=5 ForwardProofOfAudit [audit] uid=\"\"\n");
  ASSERT_TRUE(c.proof);
  EXPECT_EQ(c.proof->CommandID, "p-2");

  // The journal's 8 bits decide what is a proof.
  const ProofChoice wide = chooseProof({Cmd("w-1", 256 + 5)}, kUID);
  // 256 + 5 = 261 leaves 5 in the low eight bits, the type of a proof.
  ASSERT_TRUE(wide.proof);
  EXPECT_EQ(wide.proof->CommandID, "w-1");
  EXPECT_FALSE(chooseProof({Cmd("t-1", 1), Cmd("d-1", 8)}, kUID).proof);
}

TEST(POAChooseProof, AnotherCardsProofEndsTheListing) {
  // The foreign p-9 gets its own line before the stop, so the operator sees which command caused
  // it; t-1 behind it is not reached.
  const ProofChoice c = chooseProof({Cmd("p-1", 5), Cmd("p-9", 5, "OTHER001"), Cmd("t-1", 1)}, kUID);
  EXPECT_EQ(c.Err.Message(), "POA command owner mismatch — STOP");
  EXPECT_EQ(c.lines,
            "  command: id=p-1 type=5 ForwardProofOfAudit [audit] uid=\"TEST0001\"\n"
            "  command: id=p-9 type=5 ForwardProofOfAudit [audit] uid=\"OTHER001\"\n");
  // Another card's configuration command is no reason to stop here.
  EXPECT_FALSE(chooseProof({Cmd("t-9", 1, "OTHER001")}, kUID).Err);
}

TEST(POASEAuth, SelectsTheSecureElementThenVerifiesThePIN) {
  mizo::testing::SimulatedCard card;
  struct Case {
    const char* pin;
    bool ok;
  } cases[] = {{"8067", true}, {"1111", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    // One card serves both cases and its record of commands keeps growing, so each case looks only
    // at what follows this mark.
    const std::size_t sent = card.Sent();
    auto done = poaSEAuth(c.pin)(base::Background(), *card.session, card.profile);
    EXPECT_EQ(static_cast<bool>(done), c.ok) << (done ? "" : done.error().Message());
    const auto cmds = card.reader->Sent();
    // Exactly two commands go out for the refused PIN as well: one VERIFY PIN and no second try,
    // which matters on a card that counts wrong entries.
    ASSERT_EQ(cmds.size(), sent + 2);
    EXPECT_EQ(cmds[sent][1], 0xA4);      // SELECT
    EXPECT_EQ(cmds[sent + 1][1], 0x11);  // VERIFY PIN
  }
}

// Checks the settings through a real orchestrator rather than field by field. 1 of 10000 is a
// usage of 0.0001, far above the 1e-9 threshold, so an audit is due; a sum of 0 stays below it.
TEST(POAOrchestrator, AuditDueAtAnySignedAmountAfterAuthentication) {
  mizo::testing::TempDir dir("mizo-poa-orch");
  const remote::CardWorkSettings tools{.DataDir = dir.path(), .Client = remote::NewFakeTaxCore(), .Gate = card::NewGate()};
  const remote::POAOrchestrator poa = remote::NewCardWork(poaWorkSettings(tools, poaSEAuth("8067"))).POA;
  mizo::testing::SimulatedCard card;
  struct Case {
    mizo::testing::Bytes amount;  // AMOUNT STATUS: sum, limit (7 bytes each), status word
    bool due;
  } cases[] = {
      {mizo::testing::Hex("00000000000001 00000000002710 9000"), true},   // 1 of 10000
      {mizo::testing::Hex("00000000000000 00000000002710 9000"), false},  // nothing signed
  };
  for (const Case& c : cases) {
    const std::size_t sent = card.Sent();
    // The queue follows the order of the exchange: SELECT and VERIFY PIN are passed on to the
    // simulated card, and only the third command, the amount status, gets the scripted answer.
    card.reader->Push({.forward = true}).Push({.forward = true}).Push({.answer = c.amount});
    auto status = poa.Status(base::Background(), card.session.get(), card.profile);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->Required, c.due);
    const auto cmds = card.reader->Sent();
    // Three commands in the second round too: the authentication is repeated for each status read
    // and not remembered from the round before.
    ASSERT_EQ(cmds.size(), sent + 3);
    EXPECT_EQ(cmds[sent][1], 0xA4);
    EXPECT_EQ(cmds[sent + 1][1], 0x11);
    EXPECT_EQ(cmds[sent + 2][1], 0x14);
  }
}

}  // namespace
}  // namespace mizo::cmd::taxcore_poa_test
