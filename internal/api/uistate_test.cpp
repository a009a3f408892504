/*
 * Checks the operator status document in two ways. Plain tests call the deriving functions
 * directly, over tables of inputs with the Serbian texts, codes and numbers expected from them.
 * Fixture tests set up card, disk, worker and gate state, request `/api/v3/ui` and compare the
 * answer with golden files or single members. State reaches those requests through the fixture's
 * directory, settings and handler, so each test arranges it before the request that is to see it.
 * One further test encodes a document and decodes it as a client would.
 */
#include "internal/api/uistate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/api/documents_fixture_test.h"
#include "internal/audit/store.h"

namespace mizo::api {
namespace {

// A document for a verified, initialised card with room to spare, the
// starting point of the verdict cases.
UIState ReadyDocument() {
  // Each assignment below clears one of the blocking or attention conditions that the defaults
  // would raise. Recovery.Warning and Audit.Required are already false by default, so they are not
  // set.
  UIState s;
  s.Ready = true;
  s.Reader.Connected = true;
  s.Card.Present = true;
  s.Pin.State = "VERIFIED";
  s.Initialized = true;
  s.Storage.Tier = "NORMAL";
  return s;
}

// Each case spoils the ready document in one respect, or in several to show which condition comes
// first. The expected code therefore depends on the order of DeriveOverall's list as well as on
// the conditions themselves.
TEST(UIState, Verdicts) {
  struct Case {
    const char* name;
    std::function<void(UIState&)> change;
    std::string code;
    std::string_view severity;
    bool ready_to_sign;
  };
  const Case cases[] = {
      {"ready", [](UIState&) {}, "READY", SeverityOK, true},
      {"not ready beats everything",
       [](UIState& s) {
         // A default document has no reader, no card, no tax rates and an unknown PIN, and the
         // next line adds a recovery warning. Nearly the whole list holds at once, yet STARTING
         // must win, because facts gathered before Ready is set are not final.
         s = UIState{};
         s.Recovery.Warning = true;
       },
       "STARTING", SeverityProgress, false},
      {"recovery even without a reader",
       [](UIState& s) {
         s.Reader.Connected = false;
         // The missing reader would give READER_NOT_AVAILABLE by itself. Recovery is tested
         // earlier in the list, so the operator learns of endangered fiscal data even with the
         // reader unplugged.
         s.Recovery = {.QuarantineCount = 1, .Warning = true};
       },
       "RECOVERY_REQUIRED", SeverityBlocking, false},
      {"no reader", [](UIState& s) { s.Reader.Connected = false; }, "READER_NOT_AVAILABLE", SeverityBlocking, false},
      {"no card", [](UIState& s) { s.Card.Present = false; }, "CARD_NOT_PRESENT", SeverityBlocking, false},
      {"storage critical", [](UIState& s) { s.Storage.Tier = "CRITICAL"; }, "STORAGE_CRITICAL", SeverityBlocking, false},
      {"no space", [](UIState& s) { s.Storage.Tier = "NO_SPACE"; }, "STORAGE_CRITICAL", SeverityBlocking, false},
      {"storage low blocks nothing", [](UIState& s) { s.Storage.Tier = "LOW"; }, "READY", SeverityOK, true},
      {"storage unknown blocks nothing", [](UIState& s) { s.Storage.Tier = ""; }, "READY", SeverityOK, true},
      {"uninitialised before a blocked PIN",
       [](UIState& s) {
         // Both conditions hold here, and the missing tax rates are reported before the PIN.
         s.Initialized = false;
         s.Pin.State = "BLOCKED";
       },
       "NOT_INITIALIZED", SeverityBlocking, false},
      {"PIN blocked", [](UIState& s) { s.Pin.State = "BLOCKED"; }, "PIN_BLOCKED", SeverityBlocking, false},
      {"PIN required", [](UIState& s) { s.Pin.State = "REQUIRED"; }, "PIN_REQUIRED", SeverityAttention, false},
      {"PIN unknown", [](UIState& s) { s.Pin.State = "UNKNOWN"; }, "PIN_REQUIRED", SeverityAttention, false},
      {"audit required still signs",
       [](UIState& s) {
         // The one case whose severity is not OK while signing stays allowed: a due audit asks for
         // attention but must not stop invoicing. Code that took readiness from the severity would
         // break this row.
         s.Audit.Required = true;
         s.Audit.UsagePercent = 81.26;
       },
       "AUDIT_REQUIRED", SeverityAttention, true},
  };
  for (const Case& c : cases) {
    // A fresh document for each case keeps one case's change out of the next.
    UIState s = ReadyDocument();
    c.change(s);
    const auto [overall, ready_to_sign] = DeriveOverall(s);
    EXPECT_EQ(overall.Code, c.code) << c.name;
    EXPECT_EQ(overall.Severity, c.severity) << c.name;
    EXPECT_EQ(ready_to_sign, c.ready_to_sign) << c.name;
    EXPECT_FALSE(overall.Label.empty()) << c.name;
  }
}

// Compares all four members of the verdict, where the table above checks only that the label is
// not empty.
TEST(UIState, VerdictTexts) {
  UIState s = ReadyDocument();
  s.Audit.Required = true;
  // Gives about 81.26, which the text shows with one decimal as 81.3%.
  s.Audit.UsagePercent = 100 * 0.8126;
  EXPECT_EQ(DeriveOverall(s).first,
            (OverallStatus{"AUDIT_REQUIRED", "ATTENTION", "Potrebno je iščitavanje",
                           "Iskorišćeno je 81.3% limita bezbednosnog elementa — potrebno je iščitavanje."}));
  // Audit.Required is still set from above, so this also shows that STARTING hides a pending audit
  // and replaces its detail text.
  s.Ready = false;
  EXPECT_EQ(DeriveOverall(s).first, (OverallStatus{"STARTING", "PROGRESS", "Pokretanje…", "Provera stanja u toku."}));
}

// Compares whole sentences, so the order of the parts, the separators and the closing text are all
// fixed by the rows.
TEST(UIState, RecoveryDetail) {
  struct Case {
    int64_t intents, ambiguous, quarantined;
    UIQuarantineReasons reasons;
    std::string want;
  };
  // Quarantine parts come first although the count of sign intents is the first argument. What the
  // reasons leave over gets its own part: with 7 packages and reasons 1 + 2 + 3 = 6, one package
  // remains as "razlog nije zabeležen". In the first row 2 - 2 = 0, so that part is left out, as
  // are the other parts whose count is 0.
  const Case cases[] = {
      {1, 0, 2, {.RejectedByTaxCore = 2},
       "Problem sa fiskalnim podacima: 2 audit paket(a) u karantinu — TaxCore je trajno odbio paket; "
       "1 nedovršen(ih) potpis(a) računa. Kontaktirajte podršku."},
      {0, 3, 0, {}, "Problem sa fiskalnim podacima: 3 operacija sa neizvesnim ishodom. Kontaktirajte podršku."},
      {1, 1, 1, {.RejectedByTaxCore = 1},
       "Problem sa fiskalnim podacima: 1 audit paket(a) u karantinu — TaxCore je trajno odbio paket; "
       "1 nedovršen(ih) potpis(a) računa; 1 operacija sa neizvesnim ishodom. Kontaktirajte podršku."},
      {0, 0, 7, {.RejectedByTaxCore = 1, .CorruptedPackage = 2, .PackageNameTaken = 3},
       "Problem sa fiskalnim podacima: 1 audit paket(a) u karantinu — TaxCore je trajno odbio paket; "
       "2 audit paket(a) u karantinu — fajl paketa je oštećen; "
       "3 audit paket(a) u karantinu — ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl; "
       "1 audit paket(a) u karantinu — razlog nije zabeležen. Kontaktirajte podršku."},
      {1, 0, 1, {.PackageNameTaken = 1},
       "Problem sa fiskalnim podacima: 1 audit paket(a) u karantinu — ponovo sastavljen pri oporavku potpisa, a ime "
       "paketa zauzima drugi fajl; 1 nedovršen(ih) potpis(a) računa. Kontaktirajte podršku."},
  };
  for (const Case& c : cases) EXPECT_EQ(RecoveryDetail(c.intents, c.ambiguous, c.quarantined, c.reasons), c.want);
}

// Four different session states collapse into REQUIRED, since for each of them the operator has to
// enter the PIN.
TEST(UIState, ShownPINState) {
  const std::pair<card::PinState, std::string_view> cases[] = {
      {card::PinState::Verified, "VERIFIED"},   {card::PinState::Blocked, "BLOCKED"},
      {card::PinState::Unverified, "REQUIRED"}, {card::PinState::Rejected, "REQUIRED"},
      {card::PinState::Verifying, "REQUIRED"},  {card::PinState::Ambiguous, "REQUIRED"},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(ShownPINState(state), want) << card::String(state);
}

TEST(UIState, ShownTimeCheck) {
  const base::Time at = base::Date(2026, 3, 1, 10, 0, 0, 0, base::Location::UTC());
  struct Case {
    base::Duration offset;
    std::string error;
    int64_t ms;
    bool ok;
  };
  // The limit is exclusive and applies to the full offset, not to the rounded milliseconds:
  // exactly 2 s fails, while 1,999,999,999 ns passes and shows as 1999. An offset of -1,999,999 ns
  // shows as -1, where rounding down would give -2. The last row has a perfect offset but an
  // error, and the error alone makes the check not OK.
  const Case cases[] = {
      {2 * base::Second, "", 2000, false},
      {-2 * base::Second, "", -2000, false},
      {1500 * base::Millisecond, "", 1500, true},
      {-1500 * base::Millisecond, "", -1500, true},
      {base::Duration(1'999'999'999), "", 1999, true},
      {base::Duration(-1'999'999), "", -1, true},  // truncated toward zero
      {0 * base::Second, "i/o timeout", 0, false},
  };
  for (const Case& c : cases) {
    const UITimeCheck shown = ShownTimeCheck({.Server = "time.example", .Offset = c.offset, .CheckedAt = at, .Error = c.error});
    EXPECT_EQ(shown.OffsetMs, c.ms) << c.offset;
    EXPECT_EQ(shown.OK, c.ok) << c.offset;
    EXPECT_EQ(shown.Error, c.error);
  }
}

TEST(UIState, Labels) {
  // Routine operations give no value, so they never flash up as a command. A label without a
  // translation, such as CARD INSPECT, is shown unchanged and is not hidden.
  const std::pair<std::string_view, std::optional<std::string>> holders[] = {
      {"", std::nullopt},           {"SIGN INVOICE", std::nullopt},         {"AMOUNT STATUS", std::nullopt},
      {"VERIFY PIN", std::nullopt}, {"START AUDIT", "Početak iščitavanja"}, {"END AUDIT", "Kraj iščitavanja"},
      {"SE DIRECTIVE", "SE direktiva"}, {"CARD INSPECT", "CARD INSPECT"},
  };
  for (const auto& [label, want] : holders) EXPECT_EQ(ShownGateHolder(label), want) << label;

  // Rows run from the strongest condition to the weakest. A running upload is shown even when
  // Online is false, and being offline comes before the count of waiting packages. Only when
  // online and not uploading does the count decide between idle (0) and waiting (1).
  const std::pair<remote::Metrics, std::string_view> remotes[] = {
      {{.PendingAudits = 3, .Online = false, .Uploading = true}, "U toku"},
      {{.PendingAudits = 3, .Online = false}, "Čeka vezu"},
      {{.PendingAudits = 0, .Online = true}, "Mirovanje"},
      {{.PendingAudits = 1, .Online = true}, "Na čekanju"},
  };
  for (const auto& [m, want] : remotes) EXPECT_EQ(RemoteAuditLabel(m), want);

  // An empty state, as when no cycle has been reported, reads as idle just like IDLE and CLOSED.
  const std::pair<std::string_view, std::string_view> poa[] = {
      {"AMBIGUOUS", "Greška"},    {"ARP_PENDING", "Slanje dokaza"}, {"AWAITING_PROOF", "Čeka dokaz"},
      {"CLOSED", "Mirovanje"},    {"IDLE", "Mirovanje"},            {"", "Mirovanje"},
  };
  for (const auto& [state, want] : poa) EXPECT_EQ(POALabel(state), want) << state;

  // The export and both writing steps share one label, so the operator sees a single activity
  // while the state moves between them.
  const std::pair<std::string_view, std::string_view> local[] = {
      {"MEDIA_DETECTED", "USB memorija prepoznata"},
      {"EXPORTING_AUDIT", "Lokalno iščitavanje u toku"},
      {"WRITING_ARP", "Lokalno iščitavanje u toku"},
      {"WRITING_RESULTS", "Lokalno iščitavanje u toku"},
      {"PROCESSING_COMMANDS", "Obrada komandi sa USB-a"},
      {"COMPLETED", "Lokalno iščitavanje završeno"},
      {"PARTIAL", "Delimično iščitavanje"},
      {"ERROR", "Greška pri iščitavanju"},
      {"", "Mirovanje"},
  };
  for (const auto& [state, want] : local) EXPECT_EQ(LocalAuditLabel(state), want) << state;
}

TEST(UIState, Uptime) {
  const base::Time start = base::Date(2026, 3, 1, 10, 0, 0, 0, base::Location::UTC());
  // Fractions are dropped, not rounded: 45.999 s is "45s" and 999,999,999 ns is "0s". Hours are
  // the largest unit, so 26 hours do not become a day, and a zero minute between hours and seconds
  // is still written.
  const std::pair<base::Duration, std::string> cases[] = {
      {45 * base::Second + 999 * base::Millisecond, "45s"},
      {3 * base::Minute + 7 * base::Second, "3m7s"},
      {26 * base::Hour + 5 * base::Second, "26h0m5s"},
      {base::Duration(999'999'999), "0s"},
  };
  for (const auto& [since, want] : cases) EXPECT_EQ(Uptime(start, start.Add(since)), want);
}

// Adds nothing to the shared fixture; it only groups the tests that go through the handler under a
// name of their own.
class UIDocument : public Documents {};

// What the encoder writes reads back; what a client does not send reads as
// zero values; names match in any letter case; a wrong kind is an error.
TEST(UIState, DecodeAsAClient) {
  UIState sent = ReadyDocument();
  sent.Overall = {"READY", "OK", "Spremno", "d"};
  sent.ReadyToSign = true;
  sent.Version = "2.0.0";
  sent.Reader.Name = "R 00";
  sent.Card.UID = "TEST0001";
  sent.Pin.TriesLeft = 3;
  // Filled by position, so the values follow the declaration order: depth 2, capacity 64, active
  // 1, oldest queued 5 ms. Reordering UIQueue would silently change what is sent.
  sent.Queue = {2, 64, 1, 5};
  sent.Audit.Required = true;
  sent.Audit.Pending = 7;
  sent.Storage.FreeBytes = 1 << 20;
  sent.TaxCore.Status = "ONLINE";
  auto text = Encode(sent);
  ASSERT_TRUE(text);
  auto doc = base::json::Parse(*text);
  ASSERT_TRUE(doc);
  auto got = DecodeUIState(*doc);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Overall, sent.Overall);
  EXPECT_TRUE(got->ReadyToSign);
  EXPECT_EQ(got->Version, "2.0.0");
  EXPECT_EQ(got->Reader.Name, "R 00");
  EXPECT_EQ(got->Card.UID, "TEST0001");
  EXPECT_EQ(got->Pin.State, "VERIFIED");
  EXPECT_EQ(got->Pin.TriesLeft, std::optional<std::uint8_t>(3));
  EXPECT_EQ(got->Queue.Depth, 2);
  EXPECT_EQ(got->Queue.Capacity, 64);
  EXPECT_TRUE(got->Audit.Required);
  EXPECT_EQ(got->Audit.Pending, 7);
  // Never set above: the text is UIAudit's default, which the encoder wrote out and the decoder
  // read back.
  EXPECT_EQ(got->Audit.Remote, "Mirovanje");
  EXPECT_EQ(got->Storage.Tier, "NORMAL");
  EXPECT_EQ(got->Storage.FreeBytes, 1u << 20);
  EXPECT_EQ(got->TaxCore.Status, "ONLINE");

  // Covers three things at once: names in another letter case, an explicit null for pin, and
  // sections that are missing altogether.
  doc = base::json::Parse(R"({"OVERALL":{"Code":"X"},"queue":{"DEPTH":4},"pin":null})");
  ASSERT_TRUE(doc);
  got = DecodeUIState(*doc);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Overall.Code, "X");
  EXPECT_EQ(got->Queue.Depth, 4);
  // Empty, not the "UNKNOWN" that a new UIPin starts with. A client can thus tell a state that was
  // not sent from one the service reported as unknown; the same goes for taxCore.status below.
  EXPECT_EQ(got->Pin.State, "");
  EXPECT_EQ(got->TaxCore.Status, "");
  EXPECT_FALSE(got->Reader.Connected);

  // A number inside quotes is not converted, even though its text would parse as 4.
  doc = base::json::Parse(R"({"queue":{"depth":"4"}})");
  ASSERT_TRUE(doc);
  got = DecodeUIState(*doc);
  ASSERT_FALSE(got);
  // Only the fixed start of the message is compared; the field path and type that follow are not
  // checked here.
  EXPECT_NE(got.error().Message().find("json: cannot unmarshal string into Go struct field"), std::string::npos)
      << got.error().Message();
}

// No card session is created, but the service is marked ready, so the document is judged on the
// missing hardware and not as STARTING.
TEST_F(UIDocument, NoCard) {
  Api().SetReady(true);
  auto w = Call("GET", "/api/v3/ui");
  EXPECT_EQ(w->code, 200);
  // The verdict can change from one request to the next, so no cache may keep an answer and show
  // it later.
  EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w->sent_header.Get("Content-Type"), "application/json");
  ExpectGolden("ui_no_card.json", w->body);
}

// Follows one handler through three stages: not yet ready, ready with the PIN still to be entered,
// and PIN verified. The document has to be derived anew at each request for the later stages to
// differ.
TEST_F(UIDocument, CardBeforeAndAfterPIN) {
  SeedTaxRates();
  // An offset of 1500 ms lies inside the 2 s limit that ShownTimeCheck applies.
  CheckedNTP(1500 * base::Millisecond);
  // The session is kept because its PIN state is changed further down, between two requests.
  auto session = Card();
  Api().SetCardBinding({.CardMode = "FAKE", .TaxCoreMode = "FAKE", .Environment = "SANDBOX"});
  EXPECT_EQ(Parse(Get("/api/v3/ui")).Find("overall")->Find("code")->Str(), "STARTING");
  Api().SetReady(true);
  ExpectGolden("ui_pin_required.json", Get("/api/v3/ui"));
  session->SetPinState(card::PinState::Verified);
  ExpectGolden("ui_ready.json", Get("/api/v3/ui"));
}

TEST_F(UIDocument, StorageCritical) {
  SeedTaxRates();
  Card()->SetPinState(card::PinState::Verified);
  // Tax rates, card and PIN are all in order, so the shortage of free space is the only thing that
  // can decide the verdict.
  free_bytes_ = Documents::kGiB / 2;
  Api().SetReady(true);
  ExpectGolden("ui_storage_critical.json", Get("/api/v3/ui"));
}

TEST_F(UIDocument, AuditRequiredFromTheWorker) {
  SeedTaxRates();
  Card()->SetPinState(card::PinState::Verified);
  Api().SetReady(true);
  remote::Metrics m;
  m.PendingAudits = 4;
  m.AuditCycleState = "AWAITING_PROOF";
  m.AuditRequired = true;
  m.AuditSum = 8126;
  m.AuditLimit = 10000;
  // A fraction that agrees with the two amounts above: 8126 / 10000 = 0.8126. The document speaks
  // of percent instead, as in the 81.26 used by the verdict tests.
  m.AuditUsage = 0.8126;
  // Differs from the cycle's end below, so the two times cannot be mistaken for each other in the
  // golden document. The half second also makes this one a time with a fraction.
  m.LastAuditUpload = base::Date(2026, 3, 1, 9, 58, 0, 500'000'000, base::Location::UTC());
  m.LastAuditCycleEndedAt = base::Date(2026, 2, 27, 8, 0, 0, 0, base::Location::UTC());
  m.Online = true;
  m.CurrentCommand = "SetTaxRates";
  // The callback holds its own copy of the metrics, taken here. They must be complete by this
  // line, as later changes to m would not reach the document.
  Api().SetCardBinding({.CardMode = "REAL", .TaxCoreMode = "REAL", .Environment = "SANDBOX",
                        .RemoteMetrics = [m] { return m; }});
  ExpectGolden("ui_audit_required.json", Get("/api/v3/ui"));
}

TEST_F(UIDocument, RecoveryRequired) {
  SeedTaxRates();
  Card()->SetPinState(card::PinState::Verified);
  Api().SetReady(true);
  const std::filesystem::path quarantine = dir_ / "quarantine" / "TEST0001";
  // Creates the card's quarantine folder along with a subfolder whose name looks like a package.
  std::filesystem::create_directories(quarantine / "sub.json");  // a folder does not count
  // Two packages and one file with another ending; only the two packages get a state file below.
  for (const char* name : {"a.json", "b.json", "c.txt"}) std::ofstream(quarantine / name) << "{}";
  // Both rejected by TaxCore, as the uploader records it.
  for (const char* name : {"a.json.state", "b.json.state"}) {
    std::ofstream(quarantine / name)
        << R"({"state":"QUARANTINED","attemptCount":1,"reason":"TaxCore status 2: invalid signature"})";
  }
  std::filesystem::create_directories(dir_ / "intents");
  // Intent files are named after the card's UID. This one belongs to the card in use, so the
  // document has an unfinished signature to report beside the quarantine.
  std::ofstream(dir_ / "intents" / "TEST0001.json") << "{}";
  std::ofstream(dir_ / "intents" / "OTHER001.json") << "{}";  // another card's
  ExpectGolden("ui_recovery_required.json", Get("/api/v3/ui"));
}

// A quarantined package is described by why it was set aside, read from
// its state file: only the uploader's reasons are TaxCore's rejections.
TEST_F(UIDocument, QuarantineTextsSayWhyPackagesWereSetAside) {
  SeedTaxRates();
  Card()->SetPinState(card::PinState::Verified);
  Api().SetReady(true);
  const std::string rejected = "1 audit paket(a) u karantinu — TaxCore je trajno odbio paket";
  const std::string corrupted = "1 audit paket(a) u karantinu — fajl paketa je oštećen";
  const std::string name_taken =
      "1 audit paket(a) u karantinu — ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl";
  const std::string unknown = "1 audit paket(a) u karantinu — razlog nije zabeležen";
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> reasons;  // one package each; nothing: no state file
    std::string detail;                               // between the fixed opening and closing texts
  };
  // Reasons that name a TaxCore status or a permanent rejection all count as TaxCore's, including
  // the unlisted status 99. In the last row the packages are created in the reverse of the
  // expected order, which shows that the text follows the fixed order of reasons and not that of
  // the files.
  const Case cases[] = {
      {"TaxCore rejected it", {"TaxCore status 2: invalid signature"}, rejected},
      {"rejected with an unlisted status", {"TaxCore permanent rejection status 99"}, rejected},
      {"the file no longer decoded", {"CORRUPTED_PACKAGE"}, corrupted},
      {"recovery set its rebuild aside", {"PACKAGE_NAME_TAKEN"}, name_taken},
      {"no state file", {std::nullopt}, unknown},
      {"one of each",
       {std::nullopt, "PACKAGE_NAME_TAKEN", "CORRUPTED_PACKAGE", "TaxCore status 5: obsolete tax rate group"},
       rejected + "; " + corrupted + "; " + name_taken + "; " + unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path quarantine = dir_ / "quarantine" / "TEST0001";
    // All cases share one data directory, so packages left from the previous case would be counted
    // again.
    std::filesystem::remove_all(quarantine);
    std::filesystem::create_directories(quarantine);
    const audit::Store store{.Layout = storage::Layout{dir_.string()}, .OnCorrupt = {}};
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
      const std::string path = (quarantine / fmt::format("TEST0001-TEST0001-{}.json", i + 1)).string();
      std::ofstream(path) << "{}";
      if (c.reasons[i]) {
        // Takes the path of the package, not of its state file; the state is stored beside it with
        // ".state" added to the name. A case without a reason skips this and leaves the package
        // alone in the folder.
        ASSERT_TRUE(store.SaveMetadata(path, {.State = "QUARANTINED", .AttemptCount = 1, .Reason = *c.reasons[i]}));
      }
    }
    auto doc = base::json::Parse(Get("/api/v3/ui"));
    ASSERT_TRUE(doc);
    const base::json::Value* overall = doc->Find("overall");
    ASSERT_NE(overall, nullptr);
    EXPECT_EQ(overall->Find("detail")->Str(),
              "Problem sa fiskalnim podacima: " + c.detail + ". Kontaktirajte podršku.");
  }
}

// A state file that is no regular file of the service's own tells no
// reason: a link is not followed, a FIFO not waited on.
TEST_F(UIDocument, QuarantineStateFileThatIsNoRegularFileGivesNoReason) {
  SeedTaxRates();
  Card()->SetPinState(card::PinState::Verified);
  Api().SetReady(true);
  const std::filesystem::path quarantine = dir_ / "quarantine" / "TEST0001";
  std::filesystem::create_directories(quarantine);
  const audit::Store store{.Layout = storage::Layout{dir_.string()}, .OnCorrupt = {}};
  const std::string elsewhere = (dir_ / "elsewhere.json").string();
  // Holds a valid, recognised reason outside the quarantine. If the link below were followed, one
  // package would be described as corrupted, so the expected text would no longer match.
  ASSERT_TRUE(store.SaveMetadata(elsewhere, {.State = "QUARANTINED", .AttemptCount = 1, .Reason = "CORRUPTED_PACKAGE"}));
  for (const char* name : {"TEST0001-TEST0001-1.json", "TEST0001-TEST0001-2.json"}) {
    std::ofstream(quarantine / name) << "{}";
  }
  std::filesystem::create_symlink(elsewhere + ".state", quarantine / "TEST0001-TEST0001-1.json.state");
  // Nobody ever opens this FIFO for writing. An ordinary blocking open for reading would wait
  // forever, and the request below would hang instead of failing a comparison.
  ASSERT_EQ(::mkfifo((quarantine / "TEST0001-TEST0001-2.json.state").c_str(), 0600), 0);
  auto doc = base::json::Parse(Get("/api/v3/ui"));
  ASSERT_TRUE(doc);
  // Both packages still count towards the total; only their reasons are lost, so 2 - 0 = 2 fall
  // under the unrecorded reason.
  EXPECT_EQ(doc->Find("overall")->Find("detail")->Str(),
            "Problem sa fiskalnim podacima: 2 audit paket(a) u karantinu — razlog nije zabeležen. Kontaktirajte "
            "podršku.");
}

// Without a card, the quarantines of every card are counted, by reason.
TEST_F(UIDocument, QuarantineReasonsOfEveryCardWithoutACard) {
  Api().SetReady(true);
  const audit::Store store{.Layout = storage::Layout{dir_.string()}, .OnCorrupt = {}};
  const std::pair<const char*, const char*> packages[] = {
      {"CARD0001", "CORRUPTED_PACKAGE"}, {"CARD0002", "PACKAGE_NAME_TAKEN"}, {"CARD0002", "CORRUPTED_PACKAGE"}};
  // Runs on across the cards, so the file names end in 1, 2 and 3.
  int n = 0;
  for (const auto& [uid, reason] : packages) {
    const std::filesystem::path folder = dir_ / "quarantine" / uid;
    std::filesystem::create_directories(folder);
    const std::string path = (folder / fmt::format("{}-{}-{}.json", uid, uid, ++n)).string();
    std::ofstream(path) << "{}";
    ASSERT_TRUE(store.SaveMetadata(path, {.State = "QUARANTINED", .AttemptCount = 1, .Reason = reason}));
  }
  auto doc = base::json::Parse(Get("/api/v3/ui"));
  ASSERT_TRUE(doc);
  // One corrupted package from each card adds up to 2, and the second package of CARD0002 makes
  // the 1 with a taken name.
  EXPECT_EQ(doc->Find("overall")->Find("detail")->Str(),
            "Problem sa fiskalnim podacima: 2 audit paket(a) u karantinu — fajl paketa je oštećen; 1 audit paket(a) u "
            "karantinu — ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl. Kontaktirajte "
            "podršku.");
  const base::json::Value* reasons = doc->Find("recovery")->Find("quarantineReasons");
  ASSERT_NE(reasons, nullptr);
  // Comparing the raw text also fixes the order of the keys and shows that a reason with no
  // packages is written as 0, not left out.
  EXPECT_EQ(reasons->Raw(), R"({"rejectedByTaxCore":0,"corruptedPackage":2,"packageNameTaken":1})");
}

TEST_F(UIDocument, CommandShownFromTheGateOrTheWorker) {
  // The worker reports the same command throughout, so only the gate's holder differs between the
  // cases.
  Api().SetCardBinding({.RemoteMetrics = [] { return remote::Metrics{.CurrentCommand = "SetTaxRates"}; }});
  struct Case {
    const char* holder;
    std::string name;
  };
  // A holder worth showing comes before the worker's command. Signing is routine and has no shown
  // name, so there the worker's SetTaxRates appears instead.
  const Case cases[] = {{"SE DIRECTIVE", "SE direktiva"}, {"SIGN INVOICE", "SetTaxRates"}};
  for (const Case& c : cases) {
    // Two signals in opposite directions: held tells the test that the gate is taken, release
    // tells the thread to let it go.
    std::promise<void> held, release;
    std::future<void> is_held = held.get_future();
    std::shared_future<void> released = release.get_future().share();
    // The gate has to be held from another thread, because the request is made on this one while
    // the operation is still running.
    std::thread holder([&held, released, gate = settings_.Gate, label = c.holder] {
      (void)gate->DoAtomic(base::Background(), label, [&held, released]() -> base::Result<void> {
        // Signalled from inside the operation, so the gate is certainly taken once the test goes
        // on.
        held.set_value();
        released.wait();
        return base::Ok();
      });
    });
    is_held.wait();
    // The document is kept in a variable because command points into it and is read after the
    // thread has ended.
    const base::json::Value command_doc = Parse(Get("/api/v3/ui"));
    const base::json::Value* command = command_doc.Find("command");
    // Released and joined before the checks below: the holder waits for this signal, and
    // destroying a thread that has not been joined ends the whole program.
    release.set_value();
    holder.join();
    EXPECT_TRUE(command->Find("active")->Bool()) << c.holder;
    EXPECT_EQ(command->Find("name")->Str(), c.name) << c.holder;
  }
}

TEST_F(UIDocument, ReaderAndLocalAudit) {
  // Set before the first Api() call of this test. The state goes through LocalAuditLabel, which
  // gives the Serbian text expected below.
  settings_.LocalAudit = [] { return localaudit::Snapshot{.State = "PROCESSING_COMMANDS"}; };
  Api().UpdateReaderPresence(true, "ACS ACR38U 00 00");
  auto doc = Parse(Get("/api/v3/ui"));
  EXPECT_EQ(doc.Find("reader")->Raw(), R"({"connected":true,"name":"ACS ACR38U 00 00"})");
  EXPECT_EQ(doc.Find("audit")->Find("local")->Str(), "Obrada komandi sa USB-a");
  // A card session counts as a connected reader, named after its own.
  Api().UpdateReaderPresence(false, "");
  // The presence update just before says there is no reader and gives no name, so both values
  // expected below can only come from the session.
  Card();
  EXPECT_EQ(Parse(Get("/api/v3/ui")).Find("reader")->Raw(), R"({"connected":true,"name":"MIZO development fake card"})");
}

TEST_F(UIDocument, TenNewestEvents) {
  Handler();
  // Twelve events for a list that holds ten: numbering starts at 1, so the newest is 12 and the
  // last one kept is 12 - 10 + 1 = 3. Events 1 and 2 drop out.
  for (int i = 0; i < 12; ++i) Api().AddOperatorEvent(i % 2 ? "A" : "B", "m" + std::to_string(i));
  const base::json::Value events_doc = Parse(Get("/api/v3/ui"));
  const base::json::Value* events = events_doc.Find("events");
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->Items().size(), 10u);
  EXPECT_EQ(events->Items().front().Find("seq")->Raw(), "12");
  EXPECT_EQ(events->Items().back().Find("seq")->Raw(), "3");
}

}  // namespace
}  // namespace mizo::api
