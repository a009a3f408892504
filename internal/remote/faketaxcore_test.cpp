/*
 * Checks that the simulator hands out scripted statuses and command lists once and in order, that
 * injected failures hit the set number of times, that offline calls fail but still count, and that
 * the audit record stays bounded. The tests set the public fields, call operations and read the
 * fields back. They do so without the mutex while only one thread is running; the concurrent test
 * joins its threads and locks `mu` before it reads.
 */
#include "internal/remote/faketaxcore.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace mizo::remote {
namespace {

const taxcore::Identity kID{.UID = "AAAA1111", .SessionID = 1};
const base::Context kCtx;

audit::Package Pkg(std::string payload) {
  return {.UID = "AAAA1111", .Payload = std::move(payload), .Key = "k", .IV = "iv"};
}

TEST(FakeTaxCore, AuditStatusesHandedOutFrontFirstThenFour) {
  auto fake = NewFakeTaxCore();
  fake->AuditStatuses = {1, 7};
  std::vector<std::int64_t> got;
  // Four submissions against two scripted statuses, so the last two show the fallback value.
  for (int i = 0; i < 4; ++i) {
    auto r = fake->SubmitAuditPackage(kCtx, kID, Pkg(std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Message();
    got.push_back(r->Status);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 7, 4, 4}));
  EXPECT_EQ(fake->ReceivedAudits.size(), 4u);
  EXPECT_EQ(fake->ReceivedAudits[2], Pkg("2"));
}

// The status queued before the two failures must still be there for the third call. All three
// calls count in AuditSubmissions, but only the third leaves a package.
TEST(FakeTaxCore, InjectedAuditFailuresConsumeNoStatusAndRecordNothing) {
  auto fake = NewFakeTaxCore();
  fake->FailNextAudit = 2;
  fake->AuditStatuses = {1};
  for (int i = 0; i < 2; ++i) {
    auto r = fake->SubmitAuditPackage(kCtx, kID, Pkg("p"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "fake taxcore: injected audit transport failure");
  }
  auto r = fake->SubmitAuditPackage(kCtx, kID, Pkg("p"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(fake->AuditSubmissions, 3);
  EXPECT_EQ(fake->ReceivedAudits.size(), 1u);
  EXPECT_EQ(fake->FailNextAudit, 0);
}

TEST(FakeTaxCore, OfflineFailsEveryOperationAndStillCounts) {
  auto fake = NewFakeTaxCore();
  fake->Online = false;
  fake->QueuedCommands = {{.CommandID = "q"}};
  // Each call is reduced to its error, so that operations with different result types fit one
  // table. NotifyOnline is in it in both forms, hence StatusCalls of 2 below.
  const std::vector<std::function<base::Error()>> calls = {
      [&] { return fake->GetInitializationCommands(kCtx, kID).error(); },
      [&] { return fake->NotifyOnline(kCtx, kID, true).error(); },
      [&] { return fake->NotifyOnline(kCtx, kID, false).error(); },
      [&] { return fake->ReportCommandProcessed(kCtx, kID, "c", true).error(); },
      [&] { return fake->SubmitAuditPackage(kCtx, kID, Pkg("p")).error(); },
      [&] { return fake->SubmitAuditProof(kCtx, kID, "arp", 1, 2).error(); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]().Message(), "fake taxcore: offline (connection refused)") << "call " << i;
  }
  EXPECT_EQ(fake->AuditSubmissions, 1);
  EXPECT_EQ(fake->StatusCalls, 2);
  EXPECT_EQ(fake->ProofSubmissions, 1);
  EXPECT_TRUE(fake->ReceivedAudits.empty());
  EXPECT_TRUE(fake->ReportedCommands.empty());
  // The failed NotifyOnline(true) must not have emptied the queue.
  EXPECT_EQ(fake->QueuedCommands.size(), 1u);
}

// Each command list comes out of the operation that owns it exactly once.
TEST(FakeTaxCore, CommandListsHandedOutOnce) {
  const std::vector<Command> cmds = {{.CommandID = "a", .Type = 5, .Payload = "{}"}, {.CommandID = "b"}};
  struct Case {
    const char* name;
    // A pointer to member lets one loop body fill and inspect whichever list the case names.
    std::vector<Command> FakeTaxCore::*field;
    std::function<std::vector<Command>(FakeTaxCore&)> call;
  };
  const Case cases[] = {
      {"init", &FakeTaxCore::InitializationCommands,
       [](FakeTaxCore& f) { return *f.GetInitializationCommands(kCtx, kID); }},
      {"online", &FakeTaxCore::QueuedCommands, [](FakeTaxCore& f) { return *f.NotifyOnline(kCtx, kID, true); }},
      {"audit", &FakeTaxCore::AuditCommands,
       [](FakeTaxCore& f) { return f.SubmitAuditPackage(kCtx, kID, Pkg("p"))->Commands; }},
      {"proof", &FakeTaxCore::ProofCommands,
       [](FakeTaxCore& f) { return *f.SubmitAuditProof(kCtx, kID, "arp", 1, 2); }},
  };
  for (const Case& c : cases) {
    // A fresh simulator per case keeps the lists apart. The second call below runs against the
    // emptied field and must still succeed, because `call` dereferences the result.
    FakeTaxCore fake;
    fake.*c.field = cmds;
    EXPECT_EQ(c.call(fake), cmds) << c.name;
    EXPECT_TRUE((fake.*c.field).empty()) << c.name;
    EXPECT_TRUE(c.call(fake).empty()) << c.name;
  }
}

TEST(FakeTaxCore, OfflineNotificationKeepsQueuedCommands) {
  FakeTaxCore fake;
  fake.QueuedCommands = {{.CommandID = "q"}};
  auto r = fake.NotifyOnline(kCtx, kID, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(fake.QueuedCommands.size(), 1u);
  EXPECT_EQ(fake.StatusCalls, 1);
}

TEST(FakeTaxCore, InjectedReportAndProofFailuresHitOnce) {
  FakeTaxCore fake;
  fake.FailReport = true;
  fake.FailProof = true;
  // The first report spends FailReport and leaves no record of c1. The second goes through: its
  // `false` is the outcome being reported, not a failure of the call.
  auto r1 = fake.ReportCommandProcessed(kCtx, kID, "c1", true);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "fake taxcore: injected report failure");
  ASSERT_TRUE(fake.ReportCommandProcessed(kCtx, kID, "c2", false));
  EXPECT_EQ(fake.ReportedCommands, (std::vector<ReportedCommand>{{"c2", false}}));

  auto p1 = fake.SubmitAuditProof(kCtx, kID, "arp1", 1, 2);
  ASSERT_FALSE(p1);
  EXPECT_EQ(p1.error().Message(), "fake taxcore: injected ARP submission failure");
  ASSERT_TRUE(fake.SubmitAuditProof(kCtx, kID, "arp2", 1, 2));
  EXPECT_EQ(fake.ReceivedARPs, (std::vector<std::string>{"arp2"}));
  EXPECT_EQ(fake.ProofSubmissions, 2);
}

// Four threads of 50 rounds make 200 submissions and 200 notifications; increments outside the
// mutex could lose some. The window is full at 64 long before the end.
TEST(FakeTaxCore, ConcurrentCallersAllCounted) {
  FakeTaxCore fake;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        (void)fake.SubmitAuditPackage(kCtx, kID, Pkg("p"));
        (void)fake.NotifyOnline(kCtx, kID, true);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.AuditSubmissions, 200);
  EXPECT_EQ(fake.ReceivedAuditCount, 200);
  EXPECT_EQ(fake.ReceivedAudits.size(), kReceivedAuditWindow);
  EXPECT_EQ(fake.StatusCalls, 200);
}

// The development service uploads every package it signs to the simulator
// for as long as it runs: only the most recent packages stay in memory.
TEST(FakeTaxCore, KeepsCountAndMostRecentAudits) {
  FakeTaxCore fake;
  // 64 + 10 = 74 packages with payloads 0 to 73. The first ten drop out, so the window ends up
  // holding 10 to 73.
  const int total = static_cast<int>(kReceivedAuditWindow) + 10;
  for (int i = 0; i < total; ++i) {
    if (i == 3) fake.FailNextAudit = 1;  // a failure is neither counted nor kept
    auto r = fake.SubmitAuditPackage(kCtx, kID, Pkg(std::to_string(i)));
    // Reached only in round 3. Sending the same package again leaves no gap in the numbering, and
    // AuditSubmissions ends at 75 against 74 received.
    if (!r) {
      ASSERT_TRUE(fake.SubmitAuditPackage(kCtx, kID, Pkg(std::to_string(i))));
    }
  }
  EXPECT_EQ(fake.AuditSubmissions, total + 1);
  EXPECT_EQ(fake.ReceivedAuditCount, total);
  ASSERT_EQ(fake.ReceivedAudits.size(), kReceivedAuditWindow);
  EXPECT_EQ(fake.ReceivedAudits.front(), Pkg("10"));
  EXPECT_EQ(fake.ReceivedAudits.back(), Pkg(std::to_string(total - 1)));
}

}  // namespace
}  // namespace mizo::remote
