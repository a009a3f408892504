/*
 * Runs a Worker against a simulated TaxCore and judges it by what it leaves behind: the calls
 * made, the fiscal events in the log file, the diagnostic lines and the metrics. A call from the
 * worker is recorded by the client wrapper, then offered to the test's hook, and reaches the fake
 * only if the hook lets it. Tests that count cycles call RunOnce on their own thread; those about
 * faults, wake-ups and cancellation run the worker on a second thread and wait for recorded calls
 * instead of sleeping. A test sets up the fixture, the hook and the fake's answers before the
 * cycle that should see them.
 */
#include "internal/remote/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/pki/errors.h"
#include "internal/remote/faketaxcore.h"
#include "internal/tax/rates.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::remote {
namespace {

// The same UID as the simulated card, so a session bound by BindCard belongs to the default
// identity. A test that wants a mismatch changes the identity, not the card.
constexpr std::string_view kWorkerUID = mizo::testing::SimulatedCard::UID;
// An upper bound for a failing run only: a wait ends as soon as its condition holds.
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// The simulated TaxCore behind a hook that sees every call first (its name:
// "notify true", "notify false", "commands", "report", "audit", "proof"),
// and may fail it, throw or hold it. Calls are recorded before the hook
// runs, so a test can wait for a call that the hook holds.
class HookedTaxCore : public RemoteClient {
 public:
  // Shared with the tests, which change its answers directly; they take fake->mu for that, because
  // a worker thread may be inside a call.
  std::shared_ptr<FakeTaxCore> fake = NewFakeTaxCore();
  // Set before the worker runs.
  std::function<base::Result<void>(const std::string& call)> hook;

  // Returns a copy, so the caller can go through it while a worker thread appends further calls.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::size_t Count(std::string_view call) {
    std::lock_guard lk(mu_);
    // Compares whole names, so "notify true" and "notify false" are counted apart.
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Waits until call was made n times; false after limit.
  bool WaitCount(std::string_view call, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lk(mu_);
    // The condition is tested before the first sleep, so a call made before the wait began counts
    // too. More than n calls also satisfy it; a test that needs an exact number checks Count after
    // the worker has stopped.
    return cv_.wait_for(lk, limit,
                        [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n; });
  }

  base::Result<std::vector<Command>> GetInitializationCommands(const base::Context& ctx,
                                                               const taxcore::Identity& id) override {
    // An error from the hook returns from here, so the fake neither sees nor counts a call that
    // the hook refused. The other overrides follow the same pattern.
    MIZO_TRY_VOID(enter("commands"));
    return fake->GetInitializationCommands(ctx, id);
  }
  base::Result<std::vector<Command>> NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                  bool online) override {
    MIZO_TRY_VOID(enter(online ? "notify true" : "notify false"));
    return fake->NotifyOnline(ctx, id, online);
  }
  base::Result<void> ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                            const std::string& command_id, bool success) override {
    MIZO_TRY_VOID(enter("report"));
    return fake->ReportCommandProcessed(ctx, id, command_id, success);
  }
  base::Result<AuditResponse> SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                 const audit::Package& pkg) override {
    MIZO_TRY_VOID(enter("audit"));
    return fake->SubmitAuditPackage(ctx, id, pkg);
  }
  base::Result<std::vector<Command>> SubmitAuditProof(const base::Context& ctx, const taxcore::Identity& id,
                                                      const std::string& arp, std::uint64_t sum,
                                                      std::uint64_t limit) override {
    MIZO_TRY_VOID(enter("proof"));
    return fake->SubmitAuditProof(ctx, id, arp, sum, limit);
  }

 private:
  // The lock covers the recording only. The hook runs without it because it may block in a Hold or
  // throw; were mu_ still held, WaitCount and Count would block for as long as the hook did.
  base::Result<void> enter(std::string call) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
    }
    cv_.notify_all();
    // With no hook set, the call goes straight on to the fake.
    return hook ? hook(call) : base::Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// A hold that a hooked call waits at until the test opens it.
class Hold {
 public:
  // Opens for good: there is no way back to closed, so later calls to Wait return at once.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // Waiting on open_ and not on the bare signal means that an Open that comes before Wait is not
    // lost.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_{false};  // guarded by mu_
};

// Holds what a worker is built from and what the tests read afterwards. Config hands out callbacks
// that capture this, so a worker must have ended before the fixture is destroyed.
class SyncWorker : public ::testing::Test {
 protected:
  // Reset is apart from SetUp so that a table-driven test can start each case afresh within one
  // test body.
  void SetUp() override { Reset(); }

  // A fresh data directory, fiscal log, TaxCore and diagnostic log.
  void Reset() {
    // Configurations made earlier still point at the previous directory, so call Config again
    // after a Reset. The identity and the bound card are not reset.
    dir_ = std::make_unique<mizo::testing::TempDir>("worker");
    auto opened = fiscallog::New(*dir_ / "logs");
    ASSERT_TRUE(opened) << opened.error().Message();
    flog_ = *opened;
    // A new client also drops the hook and the recorded calls of the previous case.
    client_ = std::make_shared<HookedTaxCore>();
    std::lock_guard lk(mu_);
    diag_lines_.clear();
  }

  // A worker over the data directory, the hooked TaxCore, the fiscal log
  // and the identity {kWorkerUID, 1}; no card session unless BindCard ran.
  WorkerConfig Config() {
    // One layout for the uploader, the proof-of-audit store, the journal and the configuration
    // store, so a package that a test saves under dir_ is found by the worker's upload step.
    const storage::Layout layout{dir_->path()};
    // The proof-of-audit orchestrator and the command engine get the same gate, not one each.
    auto gate = card::NewGate();
    WorkerConfig c;
    c.Client = client_;
    c.Uploader = Uploader{.Store = {.Layout = layout, .OnCorrupt = {}}, .Client = client_, .BatchSize = 50,
                          .Now = {}, .Log = diag_};
    c.POA.Engine.Store = proofofaudit::Store{.Layout = layout, .Now = {}, .Fault = {}};
    c.POA.Engine.Latches = std::make_shared<proofofaudit::AmbiguityLatch>();
    c.POA.Engine.Log = diag_;
    c.POA.Client = client_;
    c.POA.Log = diag_;
    c.POA.Gate = gate;
    c.Commands.Journal = commands::Journal{.Layout = layout, .Now = {}, .OnCorrupt = {}};
    c.Commands.Client = client_;
    c.Commands.Rates.Root = dir_->path();
    c.Commands.Config = ConfigStore{.Layout = layout, .Environment = "SANDBOX", .OnCorrupt = {}};
    c.Commands.Environment = "SANDBOX";
    // A copy, so it has to come after the fields of c.POA are filled; a later change to c.POA
    // would not reach the command engine.
    c.Commands.POA = c.POA;
    c.Commands.Log = diag_;
    c.Commands.Gate = gate;
    // Reads bound_ at each call and without a lock. BindCard may therefore follow Config, but must
    // not run while a worker thread is active.
    c.Session = [this] { return bound_; };
    c.Commands.Session = c.Session;
    // Looks the identity up at each call, so SetIdentity takes effect on an existing worker. The
    // lock allows a change while a worker thread runs.
    c.Identity = [this]() -> std::optional<taxcore::Identity> {
      std::lock_guard lk(mu_);
      return identity_;
    };
    c.Interval = base::Hour;  // cycles come from the test, unless it shortens this
    c.Log = diag_;
    c.FiscalLog = flog_;
    // Writes to the same log that Events reads. Each Config call makes a new suppressor, so an
    // event written once for one worker can appear again for the next.
    c.Suppress = fiscallog::NewSuppressor(flog_);
    return c;
  }

  // The simulated card (UID kWorkerUID) becomes the bound session.
  void BindCard() {
    // The fixture keeps the card, so a test can still ask it how much was sent or what its
    // session's ID is.
    card_ = std::make_unique<mizo::testing::SimulatedCard>();
    bound_ = BoundSession{.Session = card_->session, .Profile = card_->profile, .OK = true};
  }
  void SetIdentity(std::optional<taxcore::Identity> id) {
    std::lock_guard lk(mu_);
    identity_ = std::move(id);
  }
  // Stores one tax group under the UID, environment and root directory that Config gives the
  // worker. TaxRatesWatch relies on the number: its message says "1 poreskih grupa".
  void SeedTaxRates() {
    auto groups = tax::DecodeGroups(
        R"([{"validFrom":"2020-01-01T00:00:00Z","groupId":1,"taxCategories":[)"
        R"({"name":"VAT","categoryType":0,"taxRates":[{"rate":20,"label":"A"}],"orderId":1}]}])");
    ASSERT_TRUE(groups) << groups.error().Message();
    ASSERT_TRUE(tax::Store{dir_->path()}.Save(kWorkerUID, "SANDBOX", *groups));
  }
  void SetOnline(bool online) {
    std::lock_guard lk(client_->fake->mu);
    client_->fake->Online = online;
  }

  // The fiscal events of that name, in order.
  std::vector<fiscallog::Event> Events(std::string_view name) const {
    // Parses the whole file again on each call, so counts accumulate from the last Reset: an event
    // from the first cycle is still counted after the fourth. A file that cannot be opened gives
    // an empty result.
    std::vector<fiscallog::Event> out;
    std::ifstream in(*dir_ / "logs/mizo.log");
    for (std::string line; std::getline(in, line);) {
      auto e = fiscallog::Decode(line);
      EXPECT_TRUE(e) << line;
      if (e && e->Event == name) out.push_back(*e);
    }
    return out;
  }
  // Diagnostic lines that contain text.
  int DiagLines(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    for (const std::string& line : diag_lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::unique_ptr<mizo::testing::TempDir> dir_;
  std::shared_ptr<HookedTaxCore> client_;
  fiscallog::Logger flog_;
  std::mutex mu_;
  std::vector<std::string> diag_lines_;  // guarded by mu_
  std::optional<taxcore::Identity> identity_ = taxcore::Identity{std::string(kWorkerUID), 1};  // guarded by mu_
  // The sink takes mu_, which is not recursive, so nothing may log through diag_ while holding it.
  // It is declared after mu_ and diag_lines_ because the sink uses both.
  std::shared_ptr<base::Logger> diag_ = std::make_shared<base::Logger>([this](std::string_view line) {
    std::lock_guard lk(mu_);
    diag_lines_.emplace_back(line);
  });
  std::unique_ptr<mizo::testing::SimulatedCard> card_;
  BoundSession bound_;
};

TEST_F(SyncWorker, OfflineCyclesThenRecovery) {
  Worker w(Config());
  SetOnline(false);
  // Each failed cycle writes its diagnostic line, three in all, while the suppressor lets only the
  // first through as a fiscal event.
  for (int i = 0; i < 3; ++i) w.RunOnce(base::Background());

  ASSERT_EQ(Events("TAXCORE_OFFLINE").size(), 1u);
  EXPECT_EQ(Events("TAXCORE_OFFLINE")[0].Message,
            "TaxCore unreachable: fake taxcore: offline (connection refused)");
  EXPECT_EQ(Events("TAXCORE_OFFLINE")[0].Category, "OPERATIONAL");
  EXPECT_EQ(DiagLines("notify online error"), 3);
  EXPECT_FALSE(w.Metrics().Online);
  EXPECT_EQ(client_->Count("commands"), 0u) << "no command fetch while offline";

  SetOnline(true);
  w.RunOnce(base::Background());
  EXPECT_EQ(Events("TAXCORE_RECOVERED").size(), 1u);
  const auto ok = Events("NOTIFY_ONLINE_OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Message, "online; status vratio 0 komandi");
  EXPECT_EQ(Events("TAXCORE_INIT_COMMANDS").at(0).Message, "inicijalne komande preuzete: 0");
  EXPECT_TRUE(w.Metrics().Online);
  EXPECT_FALSE(w.Metrics().LastCycleAt.IsZero());

  w.RunOnce(base::Background());
  EXPECT_EQ(Events("TAXCORE_RECOVERED").size(), 1u) << "recovery is written once";
}

TEST_F(SyncWorker, OnlineFailures) {
  const struct {
    const char* name;
    base::Error notify_error;  // of "notify true"; nil: it succeeds
    base::Error commands_error;
    bool online;
    const char* event;  // the fiscal event, with how often two cycles write it
    std::size_t events;
    const char* diag;  // the diagnostic line, with how often two cycles write it
    int diag_lines;
  } cases[] = {
      // The PIN is asked for once, however many cycles wait for it.
      {"PIN required", pki::MakeError(pki::ErrorKind::PinRequired), {}, false, "TAXCORE_WAITING_PIN", 1,
       "TaxCore sync waits for the operator PIN", 1},
      // Behind a TLS handshake only the text is left.
      {"PIN required, text only", base::New("TLS handshake: PKI_PIN_REQUIRED: no PIN"), {}, false,
       "TAXCORE_WAITING_PIN", 1, "TaxCore sync waits for the operator PIN", 1},
      // Online all the same.
      {"command fetch", {}, base::New("get commands: HTTP 503"), true, "TAXCORE_INIT_ERROR", 2,
       "fetch pending TaxCore commands error", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    // Captures the table row by reference, which holds because the worker of a case is gone before
    // the next row. An empty error counts as false, so a row fails only the call it names.
    client_->hook = [&](const std::string& call) -> base::Result<void> {
      if (call == "notify true" && tc.notify_error) return base::Fail(tc.notify_error);
      if (call == "commands" && tc.commands_error) return base::Fail(tc.commands_error);
      return base::Ok();
    };
    Worker w(Config());
    w.RunOnce(base::Background());
    w.RunOnce(base::Background());
    EXPECT_EQ(w.Metrics().Online, tc.online);
    EXPECT_EQ(Events(tc.event).size(), tc.events);
    EXPECT_EQ(DiagLines(tc.diag), tc.diag_lines);
    // Waiting for a PIN or failing to fetch commands must not be reported as an unreachable
    // TaxCore, neither here nor as a TAXCORE_OFFLINE event.
    EXPECT_EQ(DiagLines("notify online error"), 0);
    EXPECT_TRUE(Events("TAXCORE_OFFLINE").empty());
  }
}

TEST_F(SyncWorker, PINEstablishedAfterWaiting) {
  bool refuse = true;
  client_->hook = [&](const std::string& call) -> base::Result<void> {
    if (call == "notify true" && refuse) return base::Fail(pki::MakeError(pki::ErrorKind::PinRequired));
    return base::Ok();
  };
  Worker w(Config());
  w.RunOnce(base::Background());
  // The hook reads this variable by reference, so the next cycle of the same worker succeeds and
  // closes the wait.
  refuse = false;
  w.RunOnce(base::Background());
  EXPECT_EQ(Events("TAXCORE_WAITING_PIN").size(), 1u);
  ASSERT_EQ(Events("TAXCORE_PIN_ESTABLISHED").size(), 1u);
  EXPECT_EQ(Events("TAXCORE_PIN_ESTABLISHED")[0].Message, "PIN unet; TaxCore sinhronizacija nastavljena");
  // Waiting for the PIN and being offline are tracked under separate suppressor keys, so the end
  // of one does not announce the end of the other.
  EXPECT_TRUE(Events("TAXCORE_RECOVERED").empty());
}

TEST_F(SyncWorker, UnusableIdentityDoesNothing) {
  SetIdentity(std::nullopt);
  BindCard();
  Worker w(Config());
  // Read after the card is bound, so that only traffic from the cycle below can change the number.
  const std::size_t sent = card_->Sent();
  w.RequestAudit();
  w.RunOnce(base::Background());
  EXPECT_TRUE(client_->Calls().empty());
  const Metrics m = w.Metrics();
  const Metrics zero{};
  // The fields are compared with a default record: a cycle without an identity leaves them as they
  // were, even the time of the last cycle.
  EXPECT_EQ(m.LastCycleAt, zero.LastCycleAt);
  EXPECT_EQ(m.AuditCycleState, zero.AuditCycleState);
  EXPECT_EQ(m.Online, zero.Online);
  EXPECT_EQ(m.PanicCount, 0);
  EXPECT_EQ(card_->Sent(), sent) << "no card step either";
}

TEST_F(SyncWorker, CommandNamesByLowEightBits) {
  // 256 is 0x100 and its low byte is 0, hence the name of type 0; 258 is 0x102 and gives type 2.
  // -1 has the low byte 255, which has no name of its own and falls back to "Komanda", as 4 does.
  const std::pair<std::int64_t, std::string_view> names[] = {
      {0, "Poreske stope"},         {1, "Server vremena"}, {2, "URL za proveru"}, {4, "Komanda"},
      {5, "Dokaz o iščitavanju"},   {7, "TaxCore konfiguracija"}, {8, "SE direktiva"}, {256, "Poreske stope"},
      {258, "URL za proveru"},      {-1, "Komanda"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(CommandDisplayName(type), name) << type;

  {
    std::lock_guard lk(client_->fake->mu);
    // These commands come back with the status call, which is why the NOTIFY_ONLINE_OK message at
    // the end counts 1.
    client_->fake->QueuedCommands = {{.CommandID = "c-256", .Type = 256, .Payload = "[]", .UID = {}}};
  }
  std::vector<std::string> current;  // CurrentCommand while the command is reported
  // The hook is set before the worker is built, so it reaches the worker through a pointer that is
  // filled in before the first cycle.
  Worker* worker = nullptr;
  client_->hook = [&](const std::string& call) -> base::Result<void> {
    // Metrics takes the worker's lock from inside one of its own steps, on the same thread. This
    // would deadlock if the worker held that lock while a step runs.
    if (call == "report") current.push_back(worker->Metrics().CurrentCommand);
    return base::Ok();
  };
  Worker w(Config());
  worker = &w;
  w.RunOnce(base::Background());

  const auto received = Events("COMMAND_RECEIVED");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Message, "komanda: Poreske stope (tip 256)");
  EXPECT_EQ(current, std::vector<std::string>{"Poreske stope"});
  EXPECT_EQ(w.Metrics().CurrentCommand, "");
  EXPECT_EQ(Events("NOTIFY_ONLINE_OK").at(0).Message, "online; status vratio 1 komandi");
}

TEST_F(SyncWorker, CommandErrorNamesTheCommand) {
  {
    std::lock_guard lk(client_->fake->mu);
    client_->fake->InitializationCommands = {{.CommandID = "c-7", .Type = 7, .Payload = "{}", .UID = {}}};
  }
  client_->hook = [](const std::string& call) -> base::Result<void> {
    // Refusing the report keeps the outcome of the failed command in the journal, which
    // PendingCommands shows as 1 below.
    if (call == "report") return base::Fail(base::New("report refused"));
    return base::Ok();
  };
  Worker w(Config());
  w.RunOnce(base::Background());
  const auto errors = Events("COMMAND_ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Level, "ERROR");
  // rfind with position 0 tests for a prefix: the reason after the colon is left open, and the
  // full text is printed on failure.
  EXPECT_EQ(errors[0].Message.rfind("TaxCore konfiguracija (tip 7) nije primenjena: ", 0), 0u) << errors[0].Message;
  EXPECT_EQ(DiagLines("command processing error"), 1);
  EXPECT_EQ(w.Metrics().PendingCommands, 1) << "the outcome waits for its report";
}

TEST_F(SyncWorker, TaxRatesWatch) {
  Worker w(Config());
  SetOnline(false);
  w.RunOnce(base::Background());
  EXPECT_TRUE(Events("DEVICE_NOT_CONFIGURED").empty()) << "offline: nothing said";
  SetOnline(true);
  for (int i = 0; i < 3; ++i) w.RunOnce(base::Background());
  const auto missing = Events("DEVICE_NOT_CONFIGURED");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Level, "WARN");
  EXPECT_EQ(missing[0].Message,
            "uređaj još nema poreske stope (TaxCore nije poslao SetTaxRates); provera: kartica prijavljena na SUF "
            "za ovo okruženje (SANDBOX)");

  SeedTaxRates();
  // The same worker finds the rates saved since its last cycle, without a restart. Two cycles with
  // rates present still give one event and one diagnostic line.
  for (int i = 0; i < 2; ++i) w.RunOnce(base::Background());
  const auto configured = Events("DEVICE_CONFIGURED");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].Message, "uređaj konfigurisan: 1 poreskih grupa (SANDBOX)");
  EXPECT_EQ(Events("DEVICE_NOT_CONFIGURED").size(), 1u);
  EXPECT_EQ(DiagLines("DEVICE_CONFIGURED"), 1);
}

TEST_F(SyncWorker, UploadsAndFillsMetrics) {
  // Opened on the directory that Config passes to the uploader, so these three packages are the
  // worker's pending audits.
  const audit::Store store{.Layout = storage::Layout{dir_->path()}, .OnCorrupt = {}};
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(store.Save({.UID = std::string(kWorkerUID), .Payload = "p", .Key = "k", .IV = "i", .SDCDatetime = {}},
                           n));
  }
  {
    std::lock_guard lk(client_->fake->mu);
    client_->fake->AuditStatuses = {1};  // the first stays pending
  }
  Worker w(Config());
  w.RunOnce(base::Background());
  Metrics m = w.Metrics();
  EXPECT_EQ(client_->Count("audit"), 3u);
  // Three were sent and one was answered as pending, so the two accepted ones have left the store.
  EXPECT_EQ(m.PendingAudits, 1);
  EXPECT_FALSE(m.LastAuditUpload.IsZero());
  EXPECT_EQ(m.AuditCycleState, "IDLE");
  EXPECT_FALSE(m.Uploading);
  const base::Time uploaded = m.LastAuditUpload;

  SetOnline(false);
  w.RunOnce(base::Background());
  m = w.Metrics();
  EXPECT_EQ(m.PendingAudits, 1);
  EXPECT_EQ(m.LastAuditUpload, uploaded) << "kept when nothing was accepted";
  EXPECT_FALSE(m.Online);
}

TEST_F(SyncWorker, FaultInUploadEndsTheCycleOnly) {
  const audit::Store store{.Layout = storage::Layout{dir_->path()}, .OnCorrupt = {}};
  ASSERT_TRUE(store.Save({.UID = std::string(kWorkerUID), .Payload = "p", .Key = "k", .IV = "i", .SDCDatetime = {}}, 1));
  bool uploading_seen = false;
  Worker* worker = nullptr;
  int faults = 1;
  client_->hook = [&](const std::string& call) -> base::Result<void> {
    if (call == "audit") {
      uploading_seen = worker->Metrics().Uploading;
      // The first upload finds faults at 1 and throws; the second finds 0 and goes through. The
      // package is still pending after the fault, so the next cycle sends it again.
      if (faults-- > 0) throw std::runtime_error("uploader blew up");
    }
    return base::Ok();
  };
  WorkerConfig c = Config();
  // The second cycle has to come from a tick; with the hour set by Config the test would run into
  // its wait limit.
  c.Interval = 20 * base::Millisecond;
  auto w = std::make_shared<Worker>(std::move(c));
  worker = w.get();
  {
    // The first cycle faults; a tick runs the next, which goes online.
    WorkerTask task(w, base::Background());
    // The command fetch follows the online notice, so once it is recorded the calls checked below
    // have been made. Leaving the block then stops and joins the thread, after which the metrics
    // and uploading_seen can be read without a race.
    ASSERT_TRUE(client_->WaitCount("commands", 1));
  }
  const Metrics m = w->Metrics();
  EXPECT_EQ(m.PanicCount, 1);
  // The flag was set when the upload threw and must be cleared on that path too, or the status
  // would show an upload for ever.
  EXPECT_FALSE(m.Uploading);
  EXPECT_TRUE(uploading_seen);
  const std::vector<std::string> calls = client_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "audit");
  EXPECT_EQ(calls[1], "audit") << "the faulting cycle went no further";
  EXPECT_EQ(calls[2], "notify true");
  EXPECT_EQ(DiagLines("worker cycle panic recovered"), 1);
  EXPECT_EQ(DiagLines("uploader blew up"), 1);
}

TEST_F(SyncWorker, TriggersDuringACycleCoalesce) {
  Hold hold;
  bool first = true;
  client_->hook = [&](const std::string& call) -> base::Result<void> {
    // Holds only the first cycle, so the second can run through once it starts. The variable is
    // used by the worker's thread alone.
    if (call == "notify true" && first) {
      first = false;
      hold.Wait();
    }
    return base::Ok();
  };
  auto w = std::make_shared<Worker>(Config());
  WorkerTask task(w, base::Background());
  ASSERT_TRUE(client_->WaitCount("notify true", 1));
  // All five arrive while the first cycle is held and merge into one wake-up: one cycle plus one
  // gives the two "notify true" calls expected below.
  for (int i = 0; i < 5; ++i) w->Trigger();
  hold.Open();
  // A second command fetch shows that the second cycle is past its online notice, so a third
  // notice could only belong to a further cycle.
  ASSERT_TRUE(client_->WaitCount("commands", 2));
  // A further cycle would start at once; the next tick is an hour away.
  EXPECT_FALSE(client_->WaitCount("notify true", 3, std::chrono::milliseconds(300)));
  // Returns only after the offline notice was sent and the thread has ended, so the counts that
  // follow are final.
  task.Stop();
  EXPECT_EQ(client_->Count("notify true"), 2u);
  EXPECT_EQ(client_->Count("notify false"), 1u);
  // Each Trigger is logged, even when its wake-up is absorbed by one already pending.
  EXPECT_EQ(Events("TAXCORE_SYNC_TRIGGERED").size(), 5u);
  EXPECT_EQ(DiagLines("reason=pin-verified"), 5);
}

TEST_F(SyncWorker, CancelSendsOneOfflineNotice) {
  auto w = std::make_shared<Worker>(Config());
  auto cancelable = base::WithCancel(base::Background());
  // Moving the pointer in makes the thread's function the only owner, so the worker must live
  // through its final notice without help from the test.
  std::thread t([w = std::move(w), ctx = cancelable.ctx] { w->Run(ctx); });  // the owner lets go at once
  // Cancelling only after the first cycle's command fetch ensures that its "notify true" has been
  // made; an earlier cancel could leave the counts below open.
  ASSERT_TRUE(client_->WaitCount("commands", 1));
  cancelable.cancel();
  t.join();
  EXPECT_EQ(client_->Count("notify false"), 1u);
  EXPECT_EQ(client_->Count("notify true"), 1u);
  std::lock_guard lk(client_->fake->mu);
  // Both notices, one online and one offline, reached the fake: the last was not lost with the
  // cancelled context.
  EXPECT_EQ(client_->fake->StatusCalls, 2);
}

TEST_F(SyncWorker, ManualAuditWaitsForTheCardsOwnSession) {
  BindCard();
  // The bound card still has kWorkerUID, so its session does not belong to this identity and the
  // audit step is passed over.
  SetIdentity(taxcore::Identity{"OTHER001", 1});
  Worker w(Config());
  w.RequestAudit();
  w.RunOnce(base::Background());
  EXPECT_TRUE(Events("AUDIT_REQUESTED_MANUAL").empty()) << "another card's session is not used";
  EXPECT_EQ(client_->Count("proof"), 0u);

  SetIdentity(taxcore::Identity{std::string(kWorkerUID), card_->session->Snapshot().ID});
  // No second RequestAudit is made: the event below shows that the request outlived the cycle that
  // could not serve it.
  w.RunOnce(base::Background());
  ASSERT_EQ(Events("AUDIT_REQUESTED_MANUAL").size(), 1u);
  ASSERT_EQ(Events("AUDIT_STARTED").size(), 1u);
  EXPECT_EQ(client_->Count("proof"), 1u);
  const Metrics m = w.Metrics();
  EXPECT_EQ(m.AuditCycleState, "AWAITING_PROOF");

  // The request is taken and logged, which makes two manual events, but no new audit starts
  // because the first still awaits its proof.
  w.RequestAudit();
  w.RunOnce(base::Background());
  EXPECT_EQ(Events("AUDIT_NOT_STARTED").size(), 1u) << "a cycle is already under way";
  EXPECT_EQ(Events("AUDIT_REQUESTED_MANUAL").size(), 2u);
}

TEST(SyncWorkerPIN, IsPKIPinRequired) {
  // A PKI error in the chain decides by its kind, so the rejected PIN gives false although its
  // text names PKI_PIN_REQUIRED. The text counts only when there is no PKI error, as in the "text
  // only" row.
  const struct {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"PKI kind", pki::MakeError(pki::ErrorKind::PinRequired), true},
      {"wrapped PKI kind", base::Wrapf("notify online: {}", pki::MakeError(pki::ErrorKind::PinRequired)), true},
      {"another PKI kind naming it", pki::MakeError(pki::ErrorKind::PinRejected, "PKI_PIN_REQUIRED"), false},
      {"text only", base::New("TaxCore token request: PKI_PIN_REQUIRED"), true},
      {"other text", base::New("connection refused"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsPKIPinRequired(tc.err), tc.want) << tc.name;
}

}  // namespace
}  // namespace mizo::remote
