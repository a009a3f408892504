/*
 * Drives a CommandEngine against a fake TaxCore, a temporary directory and a hand-moved clock,
 * then checks what a command leaves behind: its journal entry, the card's files, the reports
 * TaxCore received and the log. Commands enter through Process, Ingest or ExecuteLocal. Because
 * the journal lives on disk under the temporary directory, a later call in the same test sees the
 * outcome of an earlier one, which is how resends and reconciliation are exercised. Card work runs
 * on a simulated card and records which gate holder it ran under. The last tests run two threads
 * on one card to show that no write is lost and no command runs twice.
 */
#include "internal/remote/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/remote/faketaxcore.h"
#include "testing/scripted_transport.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::remote {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Expected messages, log lines and the journal path below spell this UID out as TEST0001, so
// changing it in the simulated card breaks those literals.
constexpr std::string_view kCardUID = mizo::testing::SimulatedCard::UID;
// Tax groups in the form a command carries them: a bare JSON array. The Types test sends it both
// as it stands and wrapped in a JSON string, and expects the same stored file from both.
constexpr std::string_view kGroups =
    R"([{"validFrom":"2026-01-01T00:00:00+01:00","groupId":3,"taxCategories":[)"
    R"({"name":"VAT","categoryType":0,"taxRates":[{"rate":20,"label":"Đ"}],"orderId":1}]}])";

// The message of a journaled {"error": message} outcome.
std::string ErrorOf(const std::string& result) {
  // Text that does not parse or has no "error" member gives an empty message, so a comparison with
  // an expected beginning fails instead of crashing.
  auto v = base::json::Parse(result);
  std::string message;
  if (v && v->Find("error") != nullptr) (void)base::json::Decode(*v->Find("error"), &message);
  return message;
}

// The engine and its collaborators, rebuilt for each test in a fresh directory. No card is bound
// at first: session_ starts with OK false, so commands that need the card fail until BindCard is
// called.
class CommandEngineTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read clock_ and session_ when called, so a test may change
  // either after setup and the engine sees it at once. The assignments to POA come last because
  // they copy the gate and the authentication callback out of engine_.
  void SetUp() override {
    const storage::Layout layout{dir_.path()};
    auto log = std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    engine_.Journal = commands::Journal{.Layout = layout, .Now = [this] { return clock_; }};
    engine_.Client = taxcore_;
    engine_.Rates.Root = dir_.path();
    engine_.Config = ConfigStore{.Layout = layout, .Environment = "sandbox", .OnCorrupt = {}};
    engine_.Environment = "sandbox";
    engine_.Log = log;
    engine_.Now = [this] { return clock_; };
    engine_.Gate = card::NewGate();
    engine_.Session = [this] { return session_; };
    engine_.ApplyVerificationURL = [this](const std::string& prefix) { applied_.push_back(prefix); };
    // Records the gate's current holder instead of authenticating. A test can then prove both that
    // authentication was asked for and under which name the gate was held at that moment.
    engine_.EnsureSEAuth = [this](const base::Context&, card::Session&, const secureelement::CapabilityProfile&) {
      steps_.push_back(card::Holder(engine_.Gate.get()));
      return base::Ok();
    };
    engine_.POA.Engine.Store = proofofaudit::Store{.Layout = layout, .Now = [this] { return clock_; }, .Fault = {}};
    engine_.POA.Engine.Latches = std::make_shared<proofofaudit::AmbiguityLatch>();
    engine_.POA.Engine.Log = log;
    engine_.POA.Client = taxcore_;
    engine_.POA.Log = log;
    // Both share one gate object, so directives and the end of an audit exclude each other, and
    // the recorder above reads the right holder for either.
    engine_.POA.Gate = engine_.Gate;
    engine_.POA.EnsureSEAuth = engine_.EnsureSEAuth;
  }

  // The simulated card becomes the bound session.
  void BindCard() {
    // card_ keeps the simulated card alive for as long as session_ may be used; the reader is
    // scripted through it.
    card_ = std::make_unique<mizo::testing::SimulatedCard>();
    session_ = BoundSession{.Session = card_->session, .Profile = card_->profile, .OK = true};
  }

  base::Result<void> Process(const Command& cmd) { return engine_.Process(base::Background(), kCardUID, 1, cmd); }
  commands::Command Entry(std::string_view id) const { return engine_.Journal.Load(kCardUID, id).entry; }
  // Returns a copy taken under the fake's lock, so callers can compare it without holding the
  // lock.
  std::vector<ReportedCommand> Reports() {
    std::lock_guard lock(taxcore_->mu);
    return taxcore_->ReportedCommands;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // A missing or unreadable file reads as "", which stays distinct from "[]", the stored form of
  // an empty set of rates.
  std::string TaxFile() const {
    auto data = base::ReadFile(engine_.Rates.Path(kCardUID, "sandbox"));
    return data ? *data : "";
  }
  // A configuration that fails to load appears as one with default fields, so a load error shows
  // up as a mismatch in the field being checked.
  DeviceConfig Config() const { return engine_.Config.Load(kCardUID).value_or(DeviceConfig{}); }

  mizo::testing::TempDir dir_{"engine"};
  base::Time clock_ = base::Date(2026, 12, 17, 8, 0, 0, 0, base::Location::UTC());
  std::shared_ptr<FakeTaxCore> taxcore_ = NewFakeTaxCore();
  std::unique_ptr<mizo::testing::SimulatedCard> card_;
  BoundSession session_;
  CommandEngine engine_;
  std::vector<std::string> applied_;
  std::vector<std::string> steps_;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

// The cases share one engine and run in order, and some rest on what an earlier one left. "tax
// rates object" expects the "[]" written by the null case to survive its refusal, and
// "verification URL number" expects the single call made by the case before it.
TEST_F(CommandEngineTest, Types) {
  // The store's own encoding of the groups, obtained by decoding and encoding again: the file is
  // compared with this form and not with the bytes of the payload.
  const std::string groups_file = tax::EncodeGroups(*tax::DecodeGroups(kGroups)).value();
  const std::string tax_core_config = R"({"endpoints":{"taxCoreApi":"https://api.example/"},"ntpServer":"ntp"})";
  struct Case {
    const char* name;
    std::int64_t type;
    std::string payload;
    std::string result;  // the journaled outcome; an error outcome by its message's beginning
    std::function<void()> check;
  };
  // Captures the wanted text by value, because the check runs long after this call has returned.
  auto tax_file_is = [&](std::string want) { return [this, want] { EXPECT_EQ(TaxFile(), want); }; };
  const std::vector<Case> cases = {
      {"tax rates raw", 0, std::string(kGroups), R"({"applied":true})", tax_file_is(groups_file)},
      {"tax rates quoted", 0, base::json::Quote(kGroups), R"({"applied":true})", tax_file_is(groups_file)},
      {"tax rates empty", 0, "[]", R"({"applied":true})", tax_file_is("[]")},
      {"tax rates null", 0, "null", R"({"applied":true})", tax_file_is("[]")},
      {"tax rates object", 0, "{}", "SetTaxRates payload: ", tax_file_is("[]")},
      {"time server", 1, R"("ntp.example")", R"({"applied":true})",
       [this] { EXPECT_EQ(Config().TimeServerURL, "ntp.example"); }},
      {"time server number", 1, "7", "SetTimeServerURL payload: ", nullptr},
      {"verification URL", 2, R"("https://v.example/")", R"({"applied":true})",
       [this] {
         EXPECT_EQ(Config().VerificationURLPrefix, "https://v.example/");
         EXPECT_EQ(applied_, std::vector<std::string>{"https://v.example/"});
       }},
      {"verification URL number", 2, "42", "SetVerificationURL payload: ",
       [this] { EXPECT_EQ(applied_.size(), 1u) << "not applied again"; }},
      {"deprecated no-op", 4, R"({"x":1})", R"({"applied":true,"note":"deprecated no-op"})", nullptr},
      {"type 3", 3, "", "unsupported command type 3", nullptr},
      {"type 6", 6, "", "unsupported command type 6", nullptr},
      {"type 256", 256, "", "unsupported command type 256", nullptr},
      {"TaxCore configuration", 7, tax_core_config, R"({"applied":true})",
       [this] { EXPECT_EQ(TaxCoreAPIEndpoint(Config().TaxCoreConfiguration), "https://api.example/"); }},
      {"TaxCore configuration quoted", 7, base::json::Quote(R"({"endpoints":{"taxCoreApi":"https://b.example/"}})"),
       R"({"applied":true})",
       [this] { EXPECT_EQ(Config().TaxCoreConfiguration, R"({"endpoints":{"taxCoreApi":"https://b.example/"}})"); }},
      {"TaxCore configuration not JSON", 7, R"("{not json")", "SetTaxCoreConfiguration payload is not valid JSON",
       nullptr},
      {"proof without session", 5, R"("AAAA")", "ForwardProofOfAudit requires an active card session", nullptr},
      {"proof not a string", 5, "[]", "ForwardProofOfAudit payload: ", nullptr},
      {"directive not base64", 8, R"("%%")", "ForwardSecureElementDirective payload is not base64: ", nullptr},
      {"directive without session", 8, R"("AAAA")", "ForwardSecureElementDirective requires an active card session",
       nullptr},
  };
  // Each case needs its own id: a repeated one would be answered from the journal and the new
  // payload would not be tested on its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cmd-" + std::to_string(n++);
    auto processed =
        Process(Command{.CommandID = id, .Type = c.type, .Payload = c.payload, .UID = std::string(kCardUID)});
    // This holds for the failing cases too: a refused payload is an outcome to journal and report,
    // not an error of Process.
    ASSERT_TRUE(processed) << processed.error().Message();

    const commands::Command e = Entry(id);
    // A successful outcome is written as a JSON object and an expected error as plain text, so the
    // first character tells the two kinds of case apart.
    const bool ok = c.result.starts_with('{');
    EXPECT_EQ(e.State, commands::StateReported);
    // The journal keeps only the low 8 bits. Type 256 is stored as 0, the number of SetTaxRates,
    // yet its result must still read "unsupported command type 256", which shows that the engine
    // chooses by the full value.
    EXPECT_EQ(e.Type, static_cast<std::uint8_t>(c.type));
    if (ok) {
      EXPECT_EQ(e.Result, c.result);
    } else {
      EXPECT_TRUE(ErrorOf(e.Result).starts_with(c.result)) << e.Result;
    }
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), (ReportedCommand{id, ok}));
    if (c.check) c.check();
  }
  EXPECT_EQ(std::string(R"({"applied":true,"note":"deprecated no-op"})").size(), 42u);
}

// The owner and id checks come before the journal: neither entry point may leave a commands
// directory or a report. The two owner messages differ on purpose, "authenticated card" for
// Process and "card" for ExecuteLocal.
TEST_F(CommandEngineTest, AnotherCardsCommandIsNotJournaled) {
  const Command cmd{.CommandID = "c1", .Type = 4, .UID = "OTHER001"};
  auto processed = Process(cmd);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().Message(), R"(command c1 owner "OTHER001" does not match authenticated card "TEST0001")");
  commands::EntryResult local = engine_.ExecuteLocal(base::Background(), kCardUID, 1, cmd);
  EXPECT_EQ(local.Err.Message(), R"(command c1 owner "OTHER001" does not match card "TEST0001")");
  EXPECT_EQ(Process(Command{.Type = 4}).error().Message(), "command has no id");
  EXPECT_FALSE(fs::exists(dir_.path() + "/commands"));
  EXPECT_TRUE(Reports().empty());
}

// The first report is at 0 s. The resend at 30 s is too early and must not move ReportedAt; the
// one at 90 s, exactly on the limit, is reported. Had the second call renewed the time, only 60 s
// would have passed at the third.
TEST_F(CommandEngineTest, ResentCommandIsReportedAgainAfter90Seconds) {
  const Command cmd{.CommandID = "c1", .Type = 2, .Payload = R"("https://v.example/")"};
  ASSERT_TRUE(Process(cmd));
  ASSERT_EQ(Reports().size(), 1u);

  clock_ = clock_.Add(seconds(30));
  ASSERT_TRUE(Process(cmd));
  EXPECT_EQ(Reports().size(), 1u) << "crossed the report";
  EXPECT_EQ(applied_.size(), 1u) << "never run again";

  clock_ = clock_.Add(seconds(60));
  ASSERT_TRUE(Process(cmd));
  EXPECT_EQ(Reports(), (std::vector<ReportedCommand>{{"c1", true}, {"c1", true}}));
  EXPECT_TRUE(Entry("c1").ReportedAt.Equal(clock_));
  EXPECT_NE(Log().find("COMMAND_REREPORTED uid=TEST0001 commandId=c1 success=true"), std::string::npos) << Log();
  EXPECT_EQ(applied_.size(), 1u);
}

// Puts one entry in each journal state, and the ids sort in the order the reports are expected.
TEST_F(CommandEngineTest, ReconcileReportsWhatIsUnreported) {
  const commands::Journal& j = engine_.Journal;
  auto ok = [](const commands::Command&) -> base::Result<std::string> { return std::string(R"({"applied":true})"); };
  auto fail = [](const commands::Command&) -> base::Result<std::string> { return base::Fail(base::New("no")); };
  auto in = [](std::string id) { return commands::Command{.CommandID = std::move(id), .UID = std::string(kCardUID)}; };
  ASSERT_FALSE(j.Receive(in("a-received")).Err);
  ASSERT_FALSE(j.Receive(in("b-executing")).Err);
  const std::string executing = dir_.path() + "/commands/TEST0001/b-executing.json";
  std::string text = base::ReadFile(executing).value();
  // EXECUTING is otherwise seen only while a command runs, so the state is edited in the file. The
  // 8 is the length of "RECEIVED"; if that text were absent, replace would throw and fail the
  // test.
  text.replace(text.find("RECEIVED"), 8, "EXECUTING");
  // The unnamed stream is closed at the end of this statement, so the new text is on disk before
  // the journal reads it.
  std::ofstream(executing, std::ios::trunc) << text;
  ASSERT_FALSE(j.Execute(ok, in("c-executed")).Err);
  ASSERT_FALSE(j.Execute(fail, in("d-failed")).Err);
  commands::Command reported = j.Execute(ok, in("e-reported")).entry;
  ASSERT_TRUE(j.MarkReported(reported));

  auto pending = engine_.ReconcileReports(base::Background(), kCardUID, 1);
  ASSERT_TRUE(pending);
  // The two are a-received and b-executing. Entries reported by this call, and e-reported from
  // before, no longer wait.
  EXPECT_EQ(*pending, 2);
  EXPECT_EQ(Reports(), (std::vector<ReportedCommand>{{"c-executed", true}, {"d-failed", false}}));
  EXPECT_EQ(Entry("c-executed").State, commands::StateReported);

  // Nothing new to report; a failing report keeps its entry pending.
  ASSERT_TRUE(j.Execute(ok, in("f-executed")).entry.State == commands::StateExecuted);
  {
    std::lock_guard lock(taxcore_->mu);
    taxcore_->FailReport = true;
  }
  // The two from before plus f-executed, whose report failed. The call itself still succeeds, so
  // the failure is visible only in the count and the entry's state.
  EXPECT_EQ(engine_.ReconcileReports(base::Background(), kCardUID, 1).value(), 3);
  EXPECT_EQ(Entry("f-executed").State, commands::StateExecuted);
  // FailReport is not cleared in between: the fake fails a single report, and this pass delivers
  // f-executed.
  EXPECT_EQ(engine_.ReconcileReports(base::Background(), kCardUID, 1).value(), 2);
  EXPECT_EQ(Entry("f-executed").State, commands::StateReported);
}

// c1 belongs to another card and the third command has no id, so both are engine errors, and the
// first is the one returned. c2 and c3 still run; c3 has an unsupported type, which is reported as
// unsuccessful and is no error of Ingest.
TEST_F(CommandEngineTest, IngestProcessesEveryCommand) {
  const std::vector<Command> cmds = {
      Command{.CommandID = "c1", .Type = 4, .UID = "OTHER001"},
      Command{.CommandID = "c2", .Type = 4},
      Command{.Type = 4},
      Command{.CommandID = "c3", .Type = 99},
  };
  auto ingested = engine_.Ingest(base::Background(), kCardUID, 1, cmds);
  ASSERT_FALSE(ingested);
  EXPECT_TRUE(ingested.error().Message().starts_with("command c1 owner")) << ingested.error().Message();
  EXPECT_EQ(Reports(), (std::vector<ReportedCommand>{{"c2", true}, {"c3", false}}));
}

TEST_F(CommandEngineTest, LocalCommandIsReportedByTheNextReconciliation) {
  commands::EntryResult r =
      engine_.ExecuteLocal(base::Background(), kCardUID, 1,
                           Command{.CommandID = "c1", .Type = 1, .Payload = R"("ntp")"});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.entry.State, commands::StateExecuted);
  EXPECT_TRUE(Reports().empty());
  EXPECT_NE(Log().find("LOCAL_COMMAND_RECEIVED uid=TEST0001 commandId=c1 type=1"), std::string::npos) << Log();
  EXPECT_NE(Log().find("LOCAL_COMMAND_EXECUTED"), std::string::npos);
  EXPECT_EQ(engine_.ReconcileReports(base::Background(), kCardUID, 1).value(), 0);
  EXPECT_EQ(Reports(), (std::vector<ReportedCommand>{{"c1", true}}));
}

TEST_F(CommandEngineTest, TimeServerIsRecordedForTheClockTask) {
  engine_.TimeSync = std::make_shared<TimeSyncState>();
  ASSERT_TRUE(Process(Command{.CommandID = "c1", .Type = 1, .Payload = R"("ntp.example")"}));
  // The lock must be released by Process before it returns, or this line would hang; the mutex is
  // not recursive.
  std::lock_guard lock(engine_.TimeSync->mu);
  EXPECT_EQ(engine_.TimeSync->ServerURL, "ntp.example");
  EXPECT_TRUE(engine_.TimeSync->LastConfigAt.Equal(clock_));
}

TEST_F(CommandEngineTest, ProofOfAuditEndsTheAudit) {
  BindCard();
  // The proof needs a cycle that is waiting for one, so it is stored directly instead of running a
  // whole audit first.
  ASSERT_TRUE(engine_.POA.Engine.Store.Save(proofofaudit::Cycle{.UID = std::string(kCardUID),
                                                                .SessionID = 1,
                                                                .State = std::string(proofofaudit::StateAwaitingProof),
                                                                .StartedAt = clock_,
                                                                .ARP = "arp"}));
  const std::string proof = base::json::Quote(base::Base64Encode(std::string(256, 'p')));
  ASSERT_TRUE(Process(Command{.CommandID = "poa", .Type = 5, .Payload = proof}));
  EXPECT_EQ(Entry("poa").Result, R"({"applied":true})");
  EXPECT_EQ(engine_.POA.Engine.Store.Load(kCardUID).cycle.State, proofofaudit::StateClosed);
  // One authentication, made while the gate was held for the end of the audit and not for a
  // directive.
  EXPECT_EQ(steps_, std::vector<std::string>{"END AUDIT"});
}

TEST_F(CommandEngineTest, SecureElementDirective) {
  BindCard();
  const std::string directive = base::json::Quote(base::Base64Encode(std::string(512, 'd')));
  card_->reader->AnswerSW(0x9000);
  ASSERT_TRUE(Process(Command{.CommandID = "d1", .Type = 8, .Payload = directive}));
  EXPECT_EQ(Entry("d1").Result, R"({"applied":true})");
  EXPECT_EQ(steps_, std::vector<std::string>{"SE DIRECTIVE"});
  // The last command sent is the directive itself. 512 bytes exceed the 255 a short APDU can
  // carry, so the extended form is used: 4 header bytes, 3 length bytes, then the data, 519 in
  // all.
  EXPECT_EQ(card_->reader->Sent().back().size(), 7u + 512u);

  // A lost answer: recorded FAILED with the ambiguity, never sent again.
  card_->reader->Fail(base::New("reader gone"));
  ASSERT_TRUE(Process(Command{.CommandID = "d2", .Type = 8, .Payload = directive}));
  EXPECT_NE(Entry("d2").Result.find("outcome is ambiguous; do not retry"), std::string::npos) << Entry("d2").Result;
  EXPECT_EQ(Reports().back(), (ReportedCommand{"d2", false}));
  // Counts everything sent to the card so far. The resend comes 120 s later, past the 90 s limit,
  // so it may be reported again, but the card must see nothing more.
  const std::size_t sent = card_->Sent();
  clock_ = clock_.Add(seconds(120));
  ASSERT_TRUE(Process(Command{.CommandID = "d2", .Type = 8, .Payload = directive}));
  EXPECT_EQ(card_->Sent(), sent);
}

TEST_F(CommandEngineTest, DirectiveWithoutSessionLeavesTheGateAlone) {
  // Another holder keeps the gate; had the engine waited for it, the command
  // would fail with the context's deadline instead.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    (void)engine_.Gate->DoAtomic(base::Background(), "SIGN INVOICE", [&]() -> base::Result<void> {
      held.set_value();
      release.get_future().wait();
      return base::Ok();
    });
  });
  // Waits until the other thread is inside the gate; without this the engine could run first and
  // the test would prove nothing.
  held.get_future().wait();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto processed = engine_.Process(ctx, kCardUID, 1,
                                   Command{.CommandID = "d1", .Type = 8, .Payload = R"("AAAA")"});
  // Release and join come before the assertions. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  release.set_value();
  holder.join();
  cancel();
  ASSERT_TRUE(processed);
  EXPECT_NE(Entry("d1").Result.find("requires an active card session"), std::string::npos) << Entry("d1").Result;
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
}  // namespace mizo::remote

namespace mizo::remote {
namespace {

// The synchronisation worker and a local audit export write the same card's
// files from two threads.
class CardWriters : public CommandEngineTest {};

// Both threads load the same configuration file, change one field and write the whole back. If the
// load were outside the card's writer lock, one thread could store an old copy of the other's
// field.
TEST_F(CardWriters, EngineAndConfigurationUpdatesLoseNoChange) {
  constexpr int kRounds = 100;
  std::atomic<int> lost_time_server{0};
  std::atomic<int> lost_prefix{0};
  std::atomic<int> errors{0};
  // Each thread owns one field; before each write it finds its own last value
  // still there, unless the other thread wrote over it with an older copy.
  std::thread engine([&] {
    for (int i = 0; i < kRounds; ++i) {
      // In round 5 the field must still read "ntp-4", since no other thread sets it. The check in
      // each round catches a loss that the next write would hide from the final comparison.
      if (i > 0 && Config().TimeServerURL != "ntp-" + std::to_string(i - 1)) ++lost_time_server;
      const Command cmd{.CommandID = "t-" + std::to_string(i), .Type = 1,
                        .Payload = base::json::Quote("ntp-" + std::to_string(i))};
      if (!Process(cmd)) ++errors;
    }
  });
  std::thread config([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i > 0 && Config().VerificationURLPrefix != "https://v" + std::to_string(i - 1)) ++lost_prefix;
      const std::string prefix = "https://v" + std::to_string(i);
      if (!engine_.Config.update(kCardUID, [&](DeviceConfig& c) { c.VerificationURLPrefix = prefix; })) ++errors;
    }
  });
  engine.join();
  config.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(lost_time_server.load(), 0);
  EXPECT_EQ(lost_prefix.load(), 0);
  const DeviceConfig last = Config();
  EXPECT_EQ(last.TimeServerURL, "ntp-" + std::to_string(kRounds - 1));
  EXPECT_EQ(last.VerificationURLPrefix, "https://v" + std::to_string(kRounds - 1));
  // Every round has its own command id, so each gives one report.
  EXPECT_EQ(Reports().size(), static_cast<std::size_t>(kRounds));
}

// Both tasks offer the same 100 ids in the same order, so they often meet on one id. Whichever
// comes first runs the command, and the other must not run it again.
TEST_F(CardWriters, SameCommandsFromTwoTasksRunOnce) {
  constexpr int kRounds = 100;
  std::mutex mu;
  std::map<std::string, int> runs;  // guarded by mu
  // Replaces the fixture's callback, which appends to a vector without a lock and so is unfit for
  // two threads. It is set before the threads start.
  engine_.ApplyVerificationURL = [&](const std::string& prefix) {
    std::lock_guard lock(mu);
    ++runs[prefix];
  };
  auto offer = [&](bool local) {
    for (int i = 0; i < kRounds; ++i) {
      const Command cmd{.CommandID = "v-" + std::to_string(i), .Type = 2,
                        .Payload = base::json::Quote("https://v" + std::to_string(i))};
      // Outcomes are ignored because either task may be the one that runs a given command; only
      // the number of runs matters.
      if (local) {
        (void)engine_.ExecuteLocal(base::Background(), kCardUID, 1, cmd);
      } else {
        (void)Process(cmd);
      }
    }
  };
  std::thread worker(offer, false);
  std::thread export_task(offer, true);
  worker.join();
  export_task.join();
  // The size proves that no command was missed and the counts that none ran twice. No lock is
  // needed here, as both threads have been joined.
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [prefix, n] : runs) EXPECT_EQ(n, 1) << prefix;
}

}  // namespace
}  // namespace mizo::remote
