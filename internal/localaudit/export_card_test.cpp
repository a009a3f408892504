// The export with card work: the medium's commands, their results, and the
// card's proof-of-audit request.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/card/gate.h"
#include "internal/localaudit/export.h"
#include "internal/remote/faketaxcore.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::localaudit {
namespace {

namespace fs = std::filesystem;

// The JSON and error texts in the tests spell this UID out as "TEST0001", so they must change
// together with the simulated card.
const std::string kUID(mizo::testing::SimulatedCard::UID);

// The simulated card with its PIN verified, its command engine and
// proof-of-audit orchestrator over a data directory, and a medium folder.
class LocalAuditCardExport : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    medium_ = tmp_ / "medium";
    fs::create_directories(medium_);
    const storage::Layout layout{data_};
    // A fixed clock lets the tests compare dateAndTime in the results file literally.
    const auto clock = [] { return base::Date(2025, 3, 1, 10, 15, 30, 0, base::Location::UTC()); };
    auto log = fiscallog::New(tmp_ / "log");
    ASSERT_TRUE(log);
    svc_.Layout = layout;
    svc_.AuditStore.Layout = layout;
    svc_.Environment = "sandbox";
    svc_.Log = *log;
    svc_.Now = clock;

    auto gate = card::NewGate();
    auto quiet = std::make_shared<base::Logger>([](std::string_view) {});
    work_.POA.Engine.Store = proofofaudit::Store{.Layout = layout, .Now = clock, .Fault = {}};
    work_.POA.Engine.Latches = std::make_shared<proofofaudit::AmbiguityLatch>();
    work_.POA.Engine.Log = quiet;
    work_.POA.Gate = gate;
    work_.POA.Log = quiet;
    // Stands in for the authentication and notes who holds the gate at each call, so gate_labels_
    // shows which card operations ran and in what order.
    work_.POA.EnsureSEAuth = [this](const base::Context&, card::Session&, const secureelement::CapabilityProfile&) {
      gate_labels_.push_back(card::Holder(work_.POA.Gate.get()));
      return base::Ok();
    };
    remote::CommandEngine& e = work_.Commands;
    e.Journal = commands::Journal{.Layout = layout, .Now = clock};
    e.Client = remote::NewFakeTaxCore();
    e.Rates.Root = data_;
    e.Config = remote::ConfigStore{.Layout = layout, .Environment = "sandbox", .OnCorrupt = {}};
    e.Environment = "sandbox";
    e.Log = quiet;
    e.Now = clock;
    // The command engine and the orchestrator share one gate, so commands and audit work take
    // turns on the simulated card.
    e.Gate = gate;
    e.POA = work_.POA;
    e.Session = [this] { return remote::BoundSession{.Session = card_.session, .Profile = card_.profile, .OK = true}; };

    // writeARP starts an audit only on a session whose PIN state is verified; without this step
    // StartsAnAuditForNewPackages would find no request.
    ASSERT_TRUE(secureelement::Service().VerifyPIN(base::Background(), *card_.session, "8067", card_.profile));
    ref_ = SessionRef{.Session = card_.session, .Profile = card_.profile, .Identity = {kUID, 1}, .OK = true};
  }

  // Builds a new DirMedia for each run, so the space booked by an earlier run is forgotten, while
  // the files in the folder, the data directory and the service carry over.
  ExportResult Run() {
    DirMedia m(medium_, "vfat");
    return svc_.Export(base::Background(), m, ref_, work_);
  }
  void SavePackage(uint32_t n) {
    ASSERT_TRUE(svc_.AuditStore.Save({.UID = kUID, .Payload = "cGF5", .Key = "a2V5", .IV = "aXY="}, n));
  }
  // Stores the cycle directly, without the engine's own transitions, so a test can begin from any
  // state.
  void SetCycle(std::string_view state) {
    ASSERT_TRUE(work_.POA.Engine.Store.Save({.UID = kUID, .SessionID = 1, .State = std::string(state)}));
  }
  // Any failure to read gives "<absent>", which lets a test compare content and absence with the
  // same expectation.
  std::string Medium(const std::string& rel) { return base::ReadFile(medium_ + "/" + rel).value_or("<absent>"); }
  // Replaces an earlier commands file. The temporary stream is closed at the end of the statement,
  // so the text is on disk before Run reads it.
  void PutCommands(const std::string& text) { std::ofstream(medium_ + "/" + kUID + ".commands") << text; }
  // Reads the log back as event names in order, across all runs of the test. A non-zero DurationMS
  // is appended, as in "LOCAL_COMMANDS_PROCESSED=3", because those events use it for a count; the
  // completion event is exempt, as its value is real elapsed time and varies.
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    std::ifstream in(tmp_ / "log/mizo.log");
    for (std::string line; std::getline(in, line);) {
      auto e = fiscallog::Decode(line);
      if (e) out.push_back(e->Event + (e->DurationMS != 0 && e->Event != "LOCAL_AUDIT_COMPLETED"
                                           ? "=" + std::to_string(e->DurationMS)
                                           : ""));
    }
    return out;
  }

  mizo::testing::TempDir tmp_;
  std::string data_, medium_;
  mizo::testing::SimulatedCard card_;
  Service svc_;
  remote::CardWork work_;
  SessionRef ref_;
  std::vector<std::string> gate_labels_;
};

// The three commands differ on purpose: c1 names the card, c2 uses other letter case and a type
// that does not succeed, and c3 has an unknown member. The false row for c2 followed by a true one
// for c3 shows that an unsuccessful command does not stop the list.
TEST_F(LocalAuditCardExport, CommandsAndTheirResults) {
  PutCommands(R"([{"commandId":"c1","type":1,"payload":"ntp.example","uid":"TEST0001"},)"
              R"({"COMMANDID":"c2","Type":99,"payload":null},{"commandId":"c3","type":4,"extra":1}])");
  ExportResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.State, "COMPLETED");
  EXPECT_EQ(r.Snapshot.CommandsRun, 3);
  EXPECT_EQ(r.Snapshot.CurrentUID, kUID);
  EXPECT_EQ(Medium(kUID + ".results"),
            R"([{"commandId":"c1","success":true,"dateAndTime":"2025-03-01T10:15:30Z"},)"
            R"({"commandId":"c2","success":false,"dateAndTime":"2025-03-01T10:15:30Z"},)"
            R"({"commandId":"c3","success":true,"dateAndTime":"2025-03-01T10:15:30Z"}])");
  // Checks that c1 really took effect in the stored configuration, not just that its row says so.
  EXPECT_EQ(work_.Commands.Config.Load(kUID).value_or(remote::DeviceConfig{}).TimeServerURL, "ntp.example");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"LOCAL_AUDIT_MEDIA_DETECTED", "LOCAL_COMMAND_FILE_FOUND",
                                                    "LOCAL_COMMANDS_PROCESSED=3", "LOCAL_RESULTS_WRITTEN",
                                                    "LOCAL_AUDIT_COMPLETED"}));
  struct stat st {};
  ASSERT_EQ(::stat((medium_ + "/" + kUID + ".results").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The padded cases sit on either side of the limit: "[]" is two bytes, so 4194302 spaces make
// exactly 4194304 bytes, and one more space is refused. An empty list and null are still answered,
// with an empty results list.
TEST_F(LocalAuditCardExport, CommandsFiles) {
  const struct {
    const char* name;
    std::string text;
    std::string error;    // "" = processed
    std::string results;  // the results file afterwards
  } cases[] = {
      {"exactly the limit", "[]" + std::string(MaxCommandsFileBytes - 2, ' '), "", "[]"},
      {"one byte over", "[]" + std::string(MaxCommandsFileBytes - 1, ' '), "local audit: commands file exceeds 4194304 bytes",
       "<absent>"},
      {"null", "null", "", "[]"},
      {"not JSON", "[{", "local audit: malformed commands file: ", "<absent>"},
      {"not a list", "{}", "local audit: malformed commands file: ", "<absent>"},
      {"another card's", R"([{"commandId":"c1","type":4,"uid":"OTHER001"}])",
       R"(local audit: commands file owner "OTHER001" does not match inserted card "TEST0001")", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one medium, so results left by an earlier case would hide that a failing one
    // writes none.
    fs::remove(medium_ + "/" + kUID + ".results");
    PutCommands(c.text);
    ExportResult r = Run();
    if (c.error.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    } else {
      ASSERT_TRUE(r.Err);
      // Compares only the beginning, because the parser's own detail follows the prefix for
      // malformed files.
      EXPECT_TRUE(r.Err.Message().starts_with(c.error)) << r.Err.Message();
      EXPECT_EQ(r.Snapshot.State, "ERROR");
    }
    EXPECT_EQ(Medium(kUID + ".results"), c.results);
  }
}

TEST_F(LocalAuditCardExport, HostileCommandsAndResults) {
  fs::create_directory(tmp_ / "outside");
  {
    // A FIFO for a commands file fails the export at once.
    ASSERT_EQ(::mkfifo((medium_ + "/" + kUID + ".commands").c_str(), 0600), 0);
    // Lstat reports no regular file, so the size check is skipped and the refusal has to come from
    // opening the file; a plain open for reading would wait for a writer.
    ExportResult r = Run();
    ASSERT_TRUE(r.Err);
    EXPECT_NE(base::As<RefusedEntryError>(r.Err), nullptr) << r.Err.Message();
    // The FIFO has to go before PutCommands, which would otherwise open it for writing and wait
    // for a reader.
    fs::remove(medium_ + "/" + kUID + ".commands");
  }
  {
    // A results file that links elsewhere is never written through.
    PutCommands("[]");
    // The target does not exist yet. Writing through the link would create it, which the check for
    // an empty folder at the end would reveal.
    fs::create_symlink(tmp_ / "outside/results", medium_ + "/" + kUID + ".results");
    ExportResult r = Run();
    ASSERT_TRUE(r.Err);
    EXPECT_NE(base::As<RefusedEntryError>(r.Err), nullptr) << r.Err.Message();
  }
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

// A closed cycle and one new package are what writeARP needs to start an audit. The gate is then
// taken twice, first for the start and then to read the amounts for the request.
TEST_F(LocalAuditCardExport, StartsAnAuditForNewPackages) {
  SetCycle(proofofaudit::StateClosed);
  SavePackage(1);
  ExportResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(gate_labels_, (std::vector<std::string>{"START AUDIT", "AMOUNT STATUS"}));
  const proofofaudit::Cycle cycle = work_.POA.Engine.Store.Load(kUID).cycle;
  // The start leaves a request to submit; the cycle awaits its proof because writeARP marked it
  // after writing the file.
  EXPECT_EQ(cycle.State, proofofaudit::StateAwaitingProof);
  const std::string arp = Medium(kUID + "/" + kUID + ".arp");
  EXPECT_TRUE(arp.starts_with("{\"auditRequestPayload\":\"" + cycle.ARP + "\",\"sum\":")) << arp;
  EXPECT_TRUE(arp.ends_with("}")) << arp;
  // The first LOCAL_AUDIT_STARTED, with its count, comes from copying the package, the second from
  // starting the cycle.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"LOCAL_AUDIT_MEDIA_DETECTED", "LOCAL_AUDIT_PACKAGE_COPIED",
                                                    "LOCAL_AUDIT_STARTED=1", "LOCAL_AUDIT_STARTED",
                                                    "LOCAL_ARP_WRITTEN", "LOCAL_AUDIT_COMPLETED"}));

  // Nothing new the second time: no new cycle, the pending request again.
  gate_labels_.clear();
  // The package is still pending in the store but already on the medium with equal content, so
  // nothing is copied. The cycle awaits its proof, so its request is written again and only the
  // amounts are read from the card.
  r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.PackagesCopied, 0);
  EXPECT_EQ(gate_labels_, (std::vector<std::string>{"AMOUNT STATUS"}));
  EXPECT_EQ(work_.POA.Engine.Store.Load(kUID).cycle.ARP, cycle.ARP);
}

// Each case leaves by a different way: the ambiguous cycle returns at once despite a new package,
// the closed one lacks newly written packages, and without card work writeARP is not called.
TEST_F(LocalAuditCardExport, NoRequestWithoutReason) {
  const struct {
    const char* name;
    std::string_view cycle;
    bool package;
    bool ok;
  } cases[] = {
      {"ambiguous cycle, new packages", proofofaudit::StateAmbiguous, true, true},
      {"closed cycle, nothing new", proofofaudit::StateClosed, false, true},
      {"pending request, packages only", proofofaudit::StateARPPending, true, false},
  };
  // Counts up across the cases because they share data and medium. Package 1 is already on the
  // medium when the second case runs and so counts as nothing new; the third case gets package 2.
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCycle(c.cycle);
    if (c.package) SavePackage(++n);
    ref_.OK = c.ok;
    ExportResult r = Run();
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_FALSE(fs::exists(medium_ + "/" + kUID + "/" + kUID + ".arp"));
    EXPECT_EQ(work_.POA.Engine.Store.Load(kUID).cycle.State, c.cycle);
  }
  // Checked after the loop, so it covers all the cases: none of them reached the card's
  // authentication.
  EXPECT_TRUE(gate_labels_.empty());
}

}  // namespace
}  // namespace mizo::localaudit
