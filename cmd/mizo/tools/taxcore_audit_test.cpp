// The pieces of `taxcore audit` that decide what it says and what it runs;
// the command as a whole is in taxcore_audit_pcsc_test.cpp.
#include "cmd/mizo/tools/taxcore_audit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/remote/faketaxcore.h"

namespace mizo::cmd::taxcore_audit_test {
namespace {

const std::string kUID = "TEST0001";

// An answer without an error or commands, so the expected line rests on the status and the two
// counts alone.
AuditSubmission Answered(std::int64_t status) {
  return {.attempted = true, .response = {.Status = status, .Commands = {}}, .Err = {}};
}

TEST(AuditOutcome, LineByAnswerAndStoreTransition) {
  // Expected where the pending count did not move as the outcome implies. An accepted package must
  // lower it, as from 3 to 2, while a temporary status or a failed submission must leave it
  // unchanged. With nothing submitted, no change can be explained.
  const std::string note = "NOTE: store state does not match the expected transition — review before proceeding.\n";
  const AuditSubmission failed{.attempted = true, .response = {}, .Err = base::New("Empty reply from server")};
  struct Case {
    const char* name;
    AuditSubmission s;
    // Packages pending before and after the submission.
    int before, after;
    std::string want;
  } cases[] = {
      {"accepted and gone", Answered(4), 3, 2, "ACCEPTED and removed from pending (correct).\n"},
      {"accepted but still there", Answered(4), 3, 3, note},
      {"temporary and kept", Answered(1), 1, 1,
       "Temporary status 1 — package kept pending (correct, not resubmitted).\n"},
      {"temporary but gone", Answered(1), 1, 0, note},
      {"rejected", Answered(2), 1, 0, "Permanent status 2 — package quarantined (not deleted).\n"},
      {"rejected with status 0", Answered(0), 1, 0, "Permanent status 0 — package quarantined (not deleted).\n"},
      {"negative status", Answered(-3), 1, 0, "Permanent status -3 — package quarantined (not deleted).\n"},
      // Not a rejection: the uploader keeps the package as a temporary failure.
      {"no answer, kept", failed, 1, 1, "submission failed — package kept pending: Empty reply from server\n"},
      {"no answer, but the store changed", failed, 2, 1, note},
      {"nothing submitted", AuditSubmission{}, 1, 0, note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditOutcomeLine(c.s, c.before, c.after), c.want);
  }
}

TEST(AuditOutcome, OnlyConfigurationCommandsAreRun) {
  struct Case {
    std::int64_t type;
    bool safe;
  } cases[] = {
      {0, true}, {1, true}, {2, true}, {7, true}, {4, false}, {5, false}, {8, false}, {3, false},
      // By the journal's 8 bits, as the engine stores them.
      {256 + 7, true}, {256 + 8, false}, {-256, true},
  };
  // The type is judged after narrowing to 8 bits: 256 + 7 is 263 and narrows to 7, which may run,
  // 256 + 8 narrows to 8, which may not, and -256 narrows to 0.
  for (const Case& c : cases) {
    EXPECT_EQ(auditSafeCommand(c.type), c.safe) << c.type;
  }
}

TEST(RecordingClient, KeepsTheLastSubmissionAndPassesEverythingOn) {
  auto fake = remote::NewFakeTaxCore();
  RecordingClient rec(fake);
  const taxcore::Identity id{kUID, 1};
  EXPECT_FALSE(rec.Last().attempted);

  // The fake answers the first submission with a temporary status and one command; caller and
  // record must both get that same answer.
  fake->AuditStatuses = {1};
  fake->AuditCommands = {{.CommandID = "c1", .Type = 2, .Payload = R"("x")", .UID = kUID}};
  auto first = rec.SubmitAuditPackage(base::Background(), id, audit::Package{.UID = kUID, .Payload = "p"});
  ASSERT_TRUE(first);
  AuditSubmission last = rec.Last();
  EXPECT_TRUE(last.attempted);
  EXPECT_FALSE(last.Err);
  EXPECT_EQ(last.response, *first);
  EXPECT_EQ(last.response.Status, 1);
  ASSERT_EQ(last.response.Commands.size(), 1u);

  // A failed submission has to replace the whole record. If only the error were updated, status 1
  // and command c1 of the first answer would linger beside it, so the response is compared with a
  // default one.
  fake->FailNextAudit = 1;
  auto second = rec.SubmitAuditPackage(base::Background(), id, audit::Package{.UID = kUID, .Payload = "q"});
  ASSERT_FALSE(second);
  last = rec.Last();
  EXPECT_TRUE(last.Err == second.error());
  EXPECT_EQ(last.response, remote::AuditResponse{});

  // These two calls must reach the fake and bring its answers back, but they are not submissions.
  // The fake therefore still counts 2, the failed one included, and the record keeps the second
  // error.
  fake->QueuedCommands = {{.CommandID = "q1", .Type = 1, .Payload = R"("t")", .UID = kUID}};
  auto online = rec.NotifyOnline(base::Background(), id, true);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->size(), 1u);
  EXPECT_TRUE(rec.ReportCommandProcessed(base::Background(), id, "q1", true));
  EXPECT_EQ(fake->ReportedCommands, (std::vector<remote::ReportedCommand>{{"q1", true}}));
  EXPECT_EQ(fake->AuditSubmissions, 2);
  // Other calls leave the record alone.
  EXPECT_TRUE(rec.Last().Err == second.error());
}

}  // namespace
}  // namespace mizo::cmd::taxcore_audit_test
