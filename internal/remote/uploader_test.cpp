/*
 * Runs the uploader against a real package store in a temporary folder, with TaxCore replaced by a
 * fake and time by a clock the tests move by hand. A typical test saves packages under chosen
 * counters, sets how the fake answers, drains once or more, and then compares the returned figures
 * with what is left on disk. Checking both sides matters, because a package's fate lives in its
 * files while the counts and commands exist only in the result.
 */
#include "internal/remote/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "internal/remote/faketaxcore.h"
#include "testing/tempdir.h"

namespace mizo::remote {
namespace {

constexpr std::string_view kOwner = "AAAA1111";

// Answers audit submissions from a script, front first; records payloads.
class ScriptedAudits : public FakeTaxCore {
 public:
  // Must hold at least one answer for each submission a test causes, since the front is taken
  // without a check for an empty queue.
  std::deque<base::Result<AuditResponse>> answers;
  std::vector<std::string> payloads;

  base::Result<AuditResponse> SubmitAuditPackage(const base::Context&, const taxcore::Identity& id,
                                                 const audit::Package& pkg) override {
    // Shows that Drain passes its uid and session_id on unchanged; 9 is the session number the
    // fixture's own Drain uses.
    EXPECT_EQ(id.UID, kOwner);
    EXPECT_EQ(id.SessionID, 9u);
    payloads.push_back(pkg.Payload);
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
};

class RemoteUploader : public ::testing::Test {
 protected:
  // The clock and the log sink reach the fixture through this, so a test that changes clock_
  // changes the time of the uploader's next reading. The fake is also kept in fake_, which lets
  // tests count submissions after Client has been replaced or cleared.
  void SetUp() override {
    fake_ = NewFakeTaxCore();
    up_.Store.Layout.Root = dir_.path();
    up_.Client = fake_;
    up_.Now = [this] { return clock_; };
    up_.Log = std::make_shared<base::Logger>([this](std::string_view line) { log_.emplace_back(line); });
  }

  // Packages with total counters from..to; the payload names the counter.
  void Save(int from, int to) {
    for (int n = from; n <= to; ++n) {
      const audit::Package p{
          .UID = std::string(kOwner), .Payload = "p" + std::to_string(n), .Key = "k", .IV = "i", .SDCDatetime = {}};
      // A fatal assertion leaves only this helper, not the test that called it; the failure is
      // still recorded.
      ASSERT_TRUE(up_.Store.Save(p, static_cast<std::uint32_t>(n)));
    }
  }
  std::string PathOf(int n) const {
    // Only the UID and the counter are given. The tests depend on this being the path Save used,
    // although Save also filled in the payload, key and IV.
    return up_.Store.Path({.UID = std::string(kOwner), .Payload = {}, .Key = {}, .IV = {}, .SDCDatetime = {}},
                          static_cast<std::uint32_t>(n));
  }
  // Reads the state file next to the pending path, so it does not find a package that has been
  // moved to quarantine.
  audit::Metadata StateOf(int n) const { return up_.Store.metadata(PathOf(n)).Metadata; }
  DrainResult Drain() { return up_.Drain(base::Background(), kOwner, 9); }
  // The payloads of the pending packages in walking order.
  std::vector<std::string> PendingPayloads() {
    std::vector<std::string> out;
    // Uses the same store walk as Drain, so the result is the order in which packages would be
    // submitted.
    EXPECT_TRUE(up_.Store.Pending(kOwner, [&](const audit::PendingPackage& p) -> base::Result<void> {
      out.push_back(p.Package.Payload);
      return base::Ok();
    }));
    return out;
  }

  testing::TempDir dir_{"mizo-uploader"};
  std::shared_ptr<FakeTaxCore> fake_;
  Uploader up_;
  base::Time clock_ = base::Date(2026, 3, 1, 10, 0, 0, 0, base::Location::UTC());
  std::vector<std::string> log_;
};

TEST_F(RemoteUploader, BatchOfFiftyInNameOrder) {
  Save(1, 51);
  // Text order puts counter 9 last of the 51, after 8, so a batch of 50 leaves exactly that
  // package behind. The order is taken once and serves both rounds, as the second round saves the
  // same counters again.
  const std::vector<std::string> order = PendingPayloads();  // "p1", "p10", "p11", ...
  // Zero and a negative size must both fall back to the default of 50.
  for (int batch : {0, -1}) {
    SCOPED_TRACE(batch);
    up_.BatchSize = batch;
    DrainResult first = Drain();
    ASSERT_FALSE(first.Err) << first.Err.Message();
    EXPECT_EQ(first.Result.Accepted, 50);
    EXPECT_EQ(first.Result.LastSuccess, clock_);
    std::vector<std::string> sent;
    for (const audit::Package& p : fake_->ReceivedAudits) sent.push_back(p.Payload);
    EXPECT_EQ(sent, std::vector<std::string>(order.begin(), order.begin() + 50));
    // The one package left is the last in walking order, which shows that the limit stopped the
    // walk rather than skipped something inside it.
    EXPECT_EQ(PendingPayloads(), std::vector<std::string>{order.back()});
    EXPECT_EQ(*up_.PendingCount(kOwner), 1);

    // Nothing is remembered between drains: the second finds the remaining package simply because
    // its file is still there.
    DrainResult second = Drain();
    EXPECT_FALSE(second.Err);
    EXPECT_EQ(second.Result.Accepted, 1);
    EXPECT_EQ(*up_.PendingCount(kOwner), 0);
    // Acceptance must leave no state file behind next to the deleted package.
    EXPECT_FALSE(std::filesystem::exists(PathOf(1) + ".state"));
    // Ready for the second BatchSize case.
    fake_->ReceivedAudits.clear();
    Save(1, 51);
  }
}

TEST_F(RemoteUploader, OfflineCountsAttemptsAndKeepsFirstFailure) {
  Save(1, 3);
  fake_->Online = false;
  const base::Time first_time = clock_;
  DrainResult first = Drain();
  // Being offline is a result for each package and not an error of the drain, so the walk goes on
  // through all three.
  EXPECT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Result, (UploadResult{.Accepted = 0, .Temporary = 3, .Quarantined = 0, .LastSuccess = {}}));

  // Moving the clock between the drains separates the two times: the first failure stays at 10:00
  // while the last one becomes 10:02.
  clock_ = clock_.Add(std::chrono::minutes(2));
  EXPECT_FALSE(Drain().Err);
  for (int n = 1; n <= 3; ++n) {
    const audit::Metadata m = StateOf(n);
    EXPECT_EQ(m.State, audit::StateTemporaryFailure);
    EXPECT_EQ(m.AttemptCount, 2u);
    EXPECT_EQ(m.FirstFailureAt, first_time);
    EXPECT_EQ(m.LastFailureAt, clock_);
    EXPECT_EQ(m.Reason, "transport or temporary TaxCore failure: fake taxcore: offline (connection refused)");
  }
  // Three packages offered in each of two drains; a temporary failure does not take a package out
  // of the next walk.
  EXPECT_EQ(fake_->AuditSubmissions, 6);
  EXPECT_EQ(*up_.PendingCount(kOwner), 3);
}

TEST_F(RemoteUploader, SettlesByStatus) {
  struct Case {
    std::int64_t status;
    const char* state;  // "" deleted
    std::string reason;
  };
  // Covers both statuses with their own branch, two with a fixed text, and two, 7 and -3, that
  // fall to the default text with the number in it.
  const Case cases[] = {
      {4, "", ""},
      {1, "TEMPORARY_FAILURE", "TaxCore status 1: temporary failure, package kept for retry"},
      {0, "QUARANTINED", "TaxCore status 0: invalid/undecryptable audit package"},
      {72, "QUARANTINED", "TaxCore status 72: wrong TIN/SignedBy/RequestedBy at signing time"},
      {7, "QUARANTINED", "TaxCore permanent rejection status 7"},
      {-3, "QUARANTINED", "TaxCore permanent rejection status -3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ++n;
    // Each case gets its own counter, so its paths cannot be confused with files left by an
    // earlier case.
    Save(n, n);
    fake_->AuditStatuses = {c.status};
    DrainResult got = Drain();
    ASSERT_FALSE(got.Err) << got.Err.Message();
    // The package keeps its file name in quarantine, under a folder named after the card.
    const std::string quarantined =
        dir_.path() + "/quarantine/" + std::string(kOwner) + "/" + std::filesystem::path(PathOf(n)).filename().string();
    if (std::string_view(c.state).empty()) {
      EXPECT_EQ(got.Result.Accepted, 1);
      EXPECT_FALSE(std::filesystem::exists(PathOf(n)));
    } else if (std::string_view(c.state) == "QUARANTINED") {
      EXPECT_EQ(got.Result.Quarantined, 1);
      EXPECT_FALSE(std::filesystem::exists(PathOf(n)));
      // The state is read at the new place, so the reason must be stored beside the moved package.
      const audit::Metadata m = up_.Store.metadata(quarantined).Metadata;
      EXPECT_EQ(m.State, c.state);
      EXPECT_EQ(m.Reason, c.reason);
    } else {
      EXPECT_EQ(got.Result.Temporary, 1);
      EXPECT_EQ(StateOf(n).Reason, c.reason);
      EXPECT_EQ(StateOf(n).State, c.state);
      ASSERT_TRUE(up_.Store.Accepted(PathOf(n)));  // out of the way of the next case
    }
  }
  // A quarantined package is neither offered nor counted.
  EXPECT_EQ(*up_.PendingCount(kOwner), 0);
  const int before = fake_->AuditSubmissions;
  // Four rejected packages are in quarantine by now, yet the drain returns all zero figures and
  // submits nothing.
  EXPECT_EQ(Drain().Result, UploadResult{});
  EXPECT_EQ(fake_->AuditSubmissions, before);
}

TEST_F(RemoteUploader, CommandsReturnedInOrderWhateverTheStatus) {
  auto scripted = std::make_shared<ScriptedAudits>();
  up_.Client = scripted;
  const Command a{.CommandID = "a", .Type = 0, .Payload = "[]", .UID = ""};
  const Command b{.CommandID = "b", .Type = 5, .Payload = "", .UID = ""};
  const Command c{.CommandID = "c", .Type = 2, .Payload = "\"x\"", .UID = ""};
  // The failed middle answer brings no commands and must not disturb the order of those around it:
  // a and b come from the first package, c from the third, which is rejected.
  scripted->answers = {AuditResponse{.Status = 4, .Commands = {a, b}}, base::Fail(base::New("reset by peer")),
                       AuditResponse{.Status = 7, .Commands = {c}}};
  Save(1, 3);
  DrainResult got = Drain();
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Commands, (std::vector<Command>{a, b, c}));
  EXPECT_EQ(got.Result.Accepted, 1);
  EXPECT_EQ(got.Result.Temporary, 1);
  EXPECT_EQ(got.Result.Quarantined, 1);
  // A plain error without a verdict is stored with the same prefix as a lost connection, followed
  // by its own message.
  EXPECT_EQ(StateOf(2).Reason, "transport or temporary TaxCore failure: reset by peer");
  EXPECT_EQ(scripted->payloads, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST_F(RemoteUploader, LogsEachSubmissionAndSettlement) {
  Save(1, 2);
  fake_->AuditStatuses = {4, 7};
  ASSERT_FALSE(Drain().Err);
  // Two lines for each package: one before the submission and one for its outcome.
  ASSERT_EQ(log_.size(), 4u);
  const char* want[] = {
      " INFO AUDIT_UPLOAD_STARTED uid=AAAA1111 package=", " INFO AUDIT_ACCEPTED uid=AAAA1111 package=",
      " INFO AUDIT_UPLOAD_STARTED uid=AAAA1111 package=", " WARN AUDIT_QUARANTINED uid=AAAA1111 package="};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(log_[i].find(want[i]), std::string::npos) << log_[i];
  EXPECT_NE(log_[3].find("reason=\"TaxCore permanent rejection status 7\""), std::string::npos) << log_[3];
}

TEST_F(RemoteUploader, EndedContextSubmitsNothing) {
  Save(1, 2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Ended before the drain starts, so the context test at the top of the callback stops the walk
  // at the first package, before any attempt is made or counted.
  cancel();
  DrainResult got = up_.Drain(ctx, kOwner, 9);
  EXPECT_TRUE(base::Is(got.Err, base::Canceled));
  EXPECT_EQ(fake_->AuditSubmissions, 0);
  EXPECT_EQ(*up_.PendingCount(kOwner), 2);
}

TEST_F(RemoteUploader, RefusesWithoutClientOrOwner) {
  Save(1, 1);
  // The client is still set here, so this reaches the second check; the next case removes the
  // client and meets the first.
  EXPECT_EQ(up_.Drain(base::Background(), "", 9).Err.Message(), "remote audit: owner UID is required");
  up_.Client = nullptr;
  EXPECT_EQ(Drain().Err.Message(), "remote audit: client is required");
  EXPECT_EQ(fake_->AuditSubmissions, 0);
}

TEST_F(RemoteUploader, StoreErrorEndsTheDrain) {
  Save(1, 2);
  fake_->Online = false;
  // A folder where the first package's state file would go.
  std::filesystem::create_directories(PathOf(1) + ".state/x");
  DrainResult got = Drain();
  ASSERT_TRUE(got.Err);
  // The attempt is counted although its state could not be saved, and the second package is never
  // offered.
  EXPECT_EQ(got.Result.Temporary, 1);
  EXPECT_EQ(fake_->AuditSubmissions, 1);
}

}  // namespace
}  // namespace mizo::remote
