/*
 * Tests the clock check with scripted results, the choice of the time server with a temporary
 * configuration store, and one real exchange with a responder on the loopback interface. The
 * fixture replaces the task's function members: Check hands out the prepared results in order,
 * Notify records the operator events, and the fiscal log goes to a temporary folder from which it
 * is read back and decoded. The previous verdict lives in the task, so successive calls of Checks
 * within one test continue the same history.
 */
#include "cmd/mizo/service/ntp_task.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs.h"
#include "testing/sntp_responder.h"
#include "testing/tempdir.h"

namespace mizo::cmd {
namespace {

const base::Time kT0 = base::Date(2026, 12, 16, 9, 30, 0, 0, base::Location::UTC());

// An empty Error marks a completed measurement; the failure below carries no usable offset.
clock::NTPCheck Offset(base::Duration d) { return {.Server = "time.example", .Offset = d, .CheckedAt = kT0, .Error = ""}; }
clock::NTPCheck Failure() { return {.Server = "time.example", .Offset = {}, .CheckedAt = kT0, .Error = "i/o timeout"}; }

// A task fed with scripted results; it records the operator events and
// writes its fiscal log to a temporary folder.
class NTPTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = fiscallog::New(dir_.path());
    ASSERT_TRUE(log) << log.error().Message();
    task_.Log = *log;
    task_.Diag = std::make_shared<base::Logger>([](std::string_view) {});
    task_.Server = [] { return std::string("time.example"); };
    task_.Check = [this](const base::Context&, const std::string&) {
      // front() needs a result to be left, which the loop in Checks ensures by calling only while
      // the list is not empty.
      auto r = results_.front();
      results_.erase(results_.begin());
      return r;
    };
    task_.Notify = [this](std::string_view kind, std::string_view msg) {
      // Kind and message are joined by a space, so one string comparison covers both.
      notified_.push_back(std::string(kind) + " " + std::string(msg));
    };
  }

  // Runs one check per result.
  void Checks(std::vector<clock::NTPCheck> results) {
    results_ = std::move(results);
    while (!results_.empty()) task_.CheckOnce(base::Background());
  }

  // Reads the whole log from its file, one event per line, so the events of earlier checks in the
  // same test are included. An unreadable file or line fails the test without ending it.
  std::vector<fiscallog::Event> Logged() {
    auto text = base::ReadFile(dir_ / "mizo.log");
    EXPECT_TRUE(text);
    std::vector<fiscallog::Event> out;
    std::istringstream in(text ? *text : "");
    for (std::string line; std::getline(in, line);) {
      auto e = fiscallog::Decode(line);
      EXPECT_TRUE(e) << line;
      if (e) out.push_back(*e);
    }
    return out;
  }

  testing::TempDir dir_{"mizo-ntp"};
  NTPTask task_;
  std::vector<clock::NTPCheck> results_;
  std::vector<std::string> notified_;
};

// The size of the offset decides, not its sign, and the limit itself is already outside: 1.999 s
// and -1.5 s pass, while exactly 2 s and -2 s are deviations.
TEST_F(NTPTaskTest, ToleranceIsBelowTwoSeconds) {
  struct Case {
    base::Duration offset;
    std::string event, level, message;
  };
  const std::vector<Case> cases = {
      {1999 * base::Millisecond, "CLOCK_NTP_CHECK", "INFO", "server time.example, odstupanje sata +1.999 s"},
      {-1500 * base::Millisecond, "CLOCK_NTP_CHECK", "INFO", "server time.example, odstupanje sata -1.500 s"},
      {2 * base::Second, "CLOCK_NTP_DEVIATION", "WARN", "server time.example, odstupanje sata +2.000 s"},
      {-2 * base::Second, "CLOCK_NTP_DEVIATION", "WARN", "server time.example, odstupanje sata -2.000 s"},
  };
  std::vector<clock::NTPCheck> results;
  for (const auto& c : cases) results.push_back(Offset(c.offset));
  Checks(results);
  const auto logged = Logged();
  // Fatal on a mismatch, because the loop below indexes logged by the case number.
  ASSERT_EQ(logged.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(logged[i].Event, cases[i].event) << i;
    EXPECT_EQ(logged[i].Level, cases[i].level) << i;
    EXPECT_EQ(logged[i].Category, "OPERATIONAL") << i;
    EXPECT_EQ(logged[i].Message, cases[i].message) << i;
  }
}

TEST_F(NTPTaskTest, OperatorIsToldOncePerExcursion) {
  // The first offset, 3 s, notifies; 4 s is still the same excursion; the failure keeps the
  // verdict; 5 s therefore stays quiet too. The fiscal log still gets all four results.
  Checks({Offset(3 * base::Second), Offset(4 * base::Second), Failure(), Offset(5 * base::Second)});
  EXPECT_EQ(notified_, std::vector<std::string>{
                           "CLOCK_NTP_DEVIATION Sat računara odstupa: +3.0 s \u2014 proverite sinhronizaciju vremena"});
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2].Event, "CLOCK_NTP_CHECK_FAILED");
  EXPECT_EQ(logged[2].Level, "WARN");
  EXPECT_EQ(logged[2].Message, "time.example: i/o timeout");

  // Back within tolerance, the next excursion is told again.
  Checks({Offset(base::Second), Offset(-2500 * base::Millisecond)});
  // The count includes the event from the first batch. The 1 s offset restored the good verdict,
  // so -2.5 s starts a new excursion.
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_[1], "CLOCK_NTP_DEVIATION Sat računara odstupa: -2.5 s \u2014 proverite sinhronizaciju vremena");
}

TEST_F(NTPTaskTest, FailureFirstThenDeviationStillTells) {
  // The failure must not use up the notification: the verdict is still the initial good one when
  // the -10 s offset arrives.
  Checks({Failure(), Offset(-10 * base::Second)});
  EXPECT_EQ(notified_.size(), 1u);
}

TEST_F(NTPTaskTest, RunWaitsFirstThenRepeatsUntilTheContextEnds) {
  // Short waits stand in for the defaults of 20 s and 6 hours, which would stall the test.
  task_.First = 10 * base::Millisecond;
  task_.Every = 10 * base::Millisecond;
  auto ctx = base::WithCancel(base::Background());
  int checks = 0;
  task_.Check = [&](const base::Context& limited, const std::string& server) {
    EXPECT_EQ(server, "time.example");
    // The context passed to Run has no deadline, so one seen here comes from the task's own Limit.
    EXPECT_TRUE(limited.Deadline().has_value());
    // Cancelling inside the third check lets that check finish; the wait after it then ends the
    // loop, so the count stays at 3.
    if (++checks == 3) ctx.cancel();
    return Offset(0 * base::Second);
  };
  task_.Run(ctx.ctx);
  EXPECT_EQ(checks, 3);
}

// Covers the order of the sources: the stored URL wins even when the configuration document names
// another server, then comes the document's member, then the default. An empty member and a
// document that is an array both count as naming none.
TEST(NTPTimeServer, CardConfigurationThenDefault) {
  testing::TempDir dir("mizo-ntp");
  const remote::ConfigStore store{.Layout = {.Root = dir.path()}, .Environment = "SANDBOX", .OnCorrupt = {}};
  struct Case {
    std::string name;
    remote::DeviceConfig cfg;
    std::string uid, want;
  };
  // Each stored case has its own UID, so no case can find the configuration of another.
  const std::vector<Case> cases = {
      {"time server URL", {.VerificationURLPrefix = "", .TimeServerURL = "ntp.card.example", .TaxCoreConfiguration = R"({"ntpServer":"other"})"}, "AAAA0001", "ntp.card.example"},
      {"member in another case", {.VerificationURLPrefix = "", .TimeServerURL = "", .TaxCoreConfiguration = R"({"NTPServer":"ntp.taxcore.example"})"}, "AAAA0002", "ntp.taxcore.example"},
      {"empty member", {.VerificationURLPrefix = "", .TimeServerURL = "", .TaxCoreConfiguration = R"({"ntpServer":""})"}, "AAAA0003", std::string(kDefaultTimeServer)},
      {"not an object", {.VerificationURLPrefix = "", .TimeServerURL = "", .TaxCoreConfiguration = R"(["ntpServer"])"}, "AAAA0004", std::string(kDefaultTimeServer)},
      {"nothing stored", {}, "AAAA0005", std::string(kDefaultTimeServer)},
      {"no card", {.VerificationURLPrefix = "", .TimeServerURL = "ntp.card.example", .TaxCoreConfiguration = ""}, "", std::string(kDefaultTimeServer)},
  };
  for (const auto& c : cases) {
    // Without a UID there is nothing to store under, and an empty configuration is left out so
    // that the lookup meets a UID that has no entry.
    if (!c.uid.empty() && c.cfg != remote::DeviceConfig{}) {
      ASSERT_TRUE(store.Save(c.uid, c.cfg)) << c.name;
    }
    EXPECT_EQ(timeServerFor(store, c.uid), c.want) << c.name;
  }
}

// The checker's real SNTP exchange, pointed at the loopback responder.
TEST(NTPTaskExchange, LoopbackResponderGivesTheInjectedOffset) {
  const base::Duration injected = 3 * base::Second + 250 * base::Millisecond;
  // The responder answers with its own time moved forward by 3.25 s, in both timestamps. Both ends
  // share one computer clock, so the measured offset should be that shift, give or take the delays
  // of the exchange.
  testing::SNTPResponder responder([&](const testing::Bytes&) {
    const base::Time t = base::NowUTC().Add(injected);
    return testing::Reply(4, 2, t, t);
  });
  const std::string address = responder.Address();
  // The query function ignores the server name it is given and asks the responder, so the name set
  // on the task below has no influence on where the packet goes.
  auto checker = std::make_shared<clock::NTPChecker>(
      [address](const base::Context& ctx, const std::string&) { return clock::QueryOffset(ctx, address); },
      clock::Clock{});
  // Notify stays empty although 3.25 s is a deviation, so this also runs the branch in which no
  // one is there to be told.
  NTPTask task;
  task.Server = [] { return std::string("127.0.0.1"); };
  task.Check = [checker](const base::Context& ctx, const std::string& s) { return checker->Check(ctx, s); };
  task.Log = fiscallog::Discard();
  task.Diag = std::make_shared<base::Logger>([](std::string_view) {});
  task.CheckOnce(base::Background());
  // CheckOnce returns nothing, so the measurement is taken from the checker's last result.
  const auto last = checker->Last();
  EXPECT_EQ(last.Error, "");
  // Accepts offsets between 3.2 s and 3.3 s, which leaves room for scheduling delays.
  EXPECT_LT((last.Offset - injected).Abs(), 50 * base::Millisecond) << last.Offset;
}

}  // namespace
}  // namespace mizo::cmd
