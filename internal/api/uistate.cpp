// The operator status document.
#include "internal/api/uistate.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "internal/api/server_internal.h"
#include "internal/audit/store.h"
#include "internal/base/path.h"
#include "internal/card/manager.h"
#include "internal/diag/diag.h"
#include "internal/fiscalization/completed.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// The package files of one card's quarantine folder (dir), each passed
// with its path.
template <typename Visit>
void eachQuarantined(const std::string& dir, Visit visit) {
  // Errors go into ec instead of being thrown. A card without a quarantine folder therefore yields
  // no visits, and a failure midway ends the loop with the packages seen so far.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that one entry whose type cannot be read does not end the walk.
    // is_directory gives false on such an error, so the entry is still visited when its name fits.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) && it->path().filename().string().ends_with(".json")) visit(it->path().string());
  }
}

// Why a quarantined package was set aside, from its state file. The
// uploader quarantines only what TaxCore refused for good, with reasons of
// its own; the store's own reasons name a corrupted file and a rebuild
// whose name was taken. A package whose state file is missing, gives no
// reason, or cannot be read (the store refuses a link, a FIFO, anything but
// a regular file and an oversized one without waiting) is counted under
// none of them.
void countReason(const audit::Store& store, const std::string& path, UIQuarantineReasons& out) {
  // Every quarantined package adds to one counter at most, so the three together do not exceed the
  // number of packages visited. RecoveryDetail subtracts them from the total and relies on this.
  const audit::Metadata m = store.metadata(path).Metadata;
  if (m.Reason == audit::ReasonCorruptedPackage) {
    ++out.CorruptedPackage;
  } else if (m.Reason == audit::ReasonNameTaken) {
    ++out.PackageNameTaken;
  } else if (!m.Reason.empty() || m.State == audit::StatePermanentReject) {
    // Reached with a reason that is not one of the store's own, or with no reason but the
    // permanent reject state. An empty reason in another state adds nothing and later shows as a
    // package with no recorded reason.
    ++out.RejectedByTaxCore;
  }
}

void WriteOverall(json::Writer& w, const OverallStatus& o) {
  w.BeginObject();
  w.Key("code").String(o.Code);
  w.Key("severity").String(o.Severity);
  w.Key("label").String(o.Label);
  w.Key("detail").String(o.Detail);
  w.EndObject();
}

// DecodeUIState reads back just required, remote, local, poa and pending of these members. A
// reader of the decoded document finds the others at their defaults, so a member needed there has
// to be added in both places.
void WriteAudit(json::Writer& w, const UIAudit& a) {
  w.BeginObject();
  w.Key("required").Bool(a.Required);
  w.Key("remote").String(a.Remote);
  w.Key("local").String(a.Local);
  w.Key("poa").String(a.Poa);
  w.Key("pending").Int(a.Pending);
  // On a scale of 100, not a fraction: UIStateDocument has already multiplied the usage, so 0.75
  // is written as 75.
  w.Key("usagePercent").Float64(a.UsagePercent);
  w.Key("quarantine").Int(a.Quarantine);
  w.Key("fiscalizedAmount").Uint(a.FiscalizedAmount);
  w.Key("amountLimit").Uint(a.AmountLimit);
  w.Key("lastCompletedAt").Time(a.LastCompletedAt);
  w.EndObject();
}

void WriteTimeCheck(json::Writer& w, const UITimeCheck& t) {
  w.BeginObject();
  w.OptString("server", t.Server);
  w.Key("offsetMs").Int(t.OffsetMs);
  w.Key("checkedAt").Time(t.CheckedAt);
  w.Key("ok").Bool(t.OK);
  w.OptString("error", t.Error);
  w.EndObject();
}

// A nested section read by reader; the section's name goes into error texts.
json::ObjectReader::Handler Section(std::shared_ptr<json::ObjectReader> reader) {
  // The lambda holds its own share of the reader, which keeps it alive until the outer reader
  // calls the handler. An error from the nested read is returned to the outer one.
  return [reader](const json::Value& v) { return reader->Read(v); };
}

// Copies the three views into the strings of the status, so callers may pass literals; detail is
// moved because it may be a text built for this call.
OverallStatus Verdict(std::string_view code, std::string_view severity, std::string_view label,
                      std::string detail) {
  return {std::string(code), std::string(severity), std::string(label), std::move(detail)};
}

}  // namespace

// The calls fix the order of members in the document. Key and value calls must stay paired, and
// every object begun must be ended in the same chain or section.
void WriteJSON(json::Writer& w, const UIState& s) {
  w.BeginObject();
  w.Key("overall");
  WriteOverall(w, s.Overall);
  w.Key("readyToSign").Bool(s.ReadyToSign);
  w.Key("version").String(s.Version);
  w.Key("manufacturer").String(s.Manufacturer);
  w.Key("model").String(s.Model);
  w.OptString("serialNumber", s.SerialNumber);
  w.OptString("commit", s.Commit);
  w.OptString("buildTime", s.BuildTime);
  w.Key("uptime").String(s.Uptime);
  w.Key("fakeMode").Bool(s.FakeMode);
  w.Key("ready").Bool(s.Ready);
  w.OptString("cardMode", s.CardMode);
  w.OptString("environment", s.Environment);
  w.OptString("mode", s.Mode);
  w.OptString("dataDir", s.DataDir);
  w.Key("reader").BeginObject().Key("connected").Bool(s.Reader.Connected).OptString("name", s.Reader.Name).EndObject();
  w.Key("card")
      .BeginObject()
      .Key("present").Bool(s.Card.Present)
      .OptString("uid", s.Card.UID)
      .OptString("seVersion", s.Card.SEVersion)
      .EndObject();
  w.Key("pin").BeginObject().Key("state").String(s.Pin.State);
  // Written when the number of tries is known. Leaving the member out keeps "not known" apart from
  // 0, which means that no tries are left.
  if (s.Pin.TriesLeft) w.Key("triesLeft").Uint(*s.Pin.TriesLeft);
  w.EndObject();
  w.Key("certificate").BeginObject().Key("state").String(s.Certificate.State).Key("validTo").Time(s.Certificate.ValidTo).EndObject();
  w.Key("fiscal").BeginObject().Key("ready").Bool(s.Fiscal.Ready).Key("state").String(s.Fiscal.State).EndObject();
  w.Key("initialized").Bool(s.Initialized);
  w.Key("queue")
      .BeginObject()
      .Key("depth").Int(s.Queue.Depth)
      .Key("capacity").Int(s.Queue.Capacity)
      .Key("active").Int(s.Queue.Active)
      .Key("oldestQueuedMs").Int(s.Queue.OldestQueuedMs)
      .EndObject();
  w.Key("lastInvoice").BeginObject().OptString("number", s.LastInvoice.Number).EndObject();
  w.Key("audit");
  WriteAudit(w, s.Audit);
  w.Key("storage")
      .BeginObject()
      .Key("tier").String(s.Storage.Tier)
      .Key("freeBytes").Uint(s.Storage.FreeBytes)
      .Key("freePercent").Float64(s.Storage.FreePercent)
      .EndObject();
  w.Key("taxCore")
      .BeginObject()
      .Key("status").String(s.TaxCore.Status)
      .OptString("mode", s.TaxCore.Mode)
      .Key("lastSuccessAt").Time(s.TaxCore.LastSuccessAt)
      .EndObject();
  w.Key("timeSync").String(s.TimeSync);
  // Absent until a time check has been made; UIStateDocument sets the value from a check that
  // carries a time.
  if (s.TimeCheck) {
    w.Key("timeCheck");
    WriteTimeCheck(w, *s.TimeCheck);
  }
  w.Key("recovery")
      .BeginObject()
      .Key("unresolvedSignIntents").Int(s.Recovery.UnresolvedSignIntents)
      .Key("ambiguousOperations").Int(s.Recovery.AmbiguousOperations)
      .Key("quarantineCount").Int(s.Recovery.QuarantineCount)
      .Key("quarantineReasons")
      .BeginObject()
      .Key("rejectedByTaxCore").Int(s.Recovery.QuarantineReasons.RejectedByTaxCore)
      .Key("corruptedPackage").Int(s.Recovery.QuarantineReasons.CorruptedPackage)
      .Key("packageNameTaken").Int(s.Recovery.QuarantineReasons.PackageNameTaken)
      .EndObject()
      .Key("warning").Bool(s.Recovery.Warning)
      .EndObject();
  w.Key("command").BeginObject().Key("active").Bool(s.Command.Active).OptString("name", s.Command.Name).EndObject();
  // An empty list is left out rather than written as an empty array, so readers have to accept a
  // document without this member.
  if (!s.Events.empty()) {
    w.Key("events").Array(s.Events, [](json::Writer& jw, const OperatorEvent& e) { WriteJSON(jw, e); });
  }
  w.Key("testInvoiceEnabled").Bool(s.TestInvoiceEnabled);
  w.EndObject();
}

// Finish hands over the text or the error, and uiState passes that result on to writeDocument
// unopened.
base::Result<std::string> Encode(const UIState& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Finish();
}

// Sets up one reader per section, each holding pointers into s, and fills them in the single Read
// at the end. Members such as certificate, initialized, recovery and events are not registered and
// keep their defaults. The verdict is taken from the sent "overall"; calling DeriveOverall on the
// result would judge by members that were not read.
base::Result<UIState> DecodeUIState(const json::Value& doc) {
  // What a member that is not sent reads as: Go's zero values, not the
  // defaults the service starts its document from.
  UIState s;
  // These five strings start with a text in a fresh UIState. Without clearing them, a member
  // missing from the document would look as if it had been sent with that text.
  s.Pin.State.clear();
  s.Audit.Remote.clear();
  s.Audit.Local.clear();
  s.Audit.Poa.clear();
  s.TaxCore.Status.clear();
  auto overall = std::make_shared<json::ObjectReader>("OverallStatus");
  overall->Field("code", &s.Overall.Code)
      .Field("severity", &s.Overall.Severity)
      .Field("label", &s.Overall.Label)
      .Field("detail", &s.Overall.Detail);
  auto reader = std::make_shared<json::ObjectReader>("UIReader");
  reader->Field("connected", &s.Reader.Connected).Field("name", &s.Reader.Name);
  auto card = std::make_shared<json::ObjectReader>("UICard");
  card->Field("present", &s.Card.Present).Field("uid", &s.Card.UID).Field("seVersion", &s.Card.SEVersion);
  auto pin = std::make_shared<json::ObjectReader>("UIPin");
  // triesLeft goes into an optional, which stays empty when the member is not sent, matching how
  // WriteJSON leaves it out.
  pin->Field("state", &s.Pin.State).Field("triesLeft", &s.Pin.TriesLeft);
  auto queue = std::make_shared<json::ObjectReader>("UIQueue");
  queue->Field("depth", &s.Queue.Depth)
      .Field("capacity", &s.Queue.Capacity)
      .Field("active", &s.Queue.Active)
      .Field("oldestQueuedMs", &s.Queue.OldestQueuedMs);
  auto audit = std::make_shared<json::ObjectReader>("UIAudit");
  audit->Field("required", &s.Audit.Required)
      .Field("remote", &s.Audit.Remote)
      .Field("local", &s.Audit.Local)
      .Field("poa", &s.Audit.Poa)
      .Field("pending", &s.Audit.Pending);
  auto storage = std::make_shared<json::ObjectReader>("UIStorage");
  storage->Field("tier", &s.Storage.Tier)
      .Field("freeBytes", &s.Storage.FreeBytes)
      .Field("freePercent", &s.Storage.FreePercent);
  auto taxcore = std::make_shared<json::ObjectReader>("UITaxCore");
  taxcore->Field("status", &s.TaxCore.Status).Field("mode", &s.TaxCore.Mode);
  auto command = std::make_shared<json::ObjectReader>("UICommand");
  command->Field("active", &s.Command.Active).Field("name", &s.Command.Name);

  json::ObjectReader top("UIState");
  top.Field("overall", Section(overall))
      .Field("readyToSign", &s.ReadyToSign)
      .Field("version", &s.Version)
      .Field("uptime", &s.Uptime)
      .Field("fakeMode", &s.FakeMode)
      .Field("ready", &s.Ready)
      .Field("reader", Section(reader))
      .Field("card", Section(card))
      .Field("pin", Section(pin))
      .Field("queue", Section(queue))
      .Field("audit", Section(audit))
      .Field("storage", Section(storage))
      .Field("taxCore", Section(taxcore))
      .Field("command", Section(command));
  // Here the registered pointers are used, so s must not be moved or copied before this line. An
  // error in a section also ends the decoding, and no partly filled state is returned.
  MIZO_TRY_VOID(top.Read(doc));
  return s;
}

// The first condition that holds gives the verdict, so the order of the checks is their priority:
// with no reader and a blocked PIN the operator is told about the reader. The second member says
// whether an invoice can be signed, and is true for AUDIT_REQUIRED and READY alone. It becomes
// readyToSign in the document.
std::pair<OverallStatus, bool> DeriveOverall(const UIState& s) {
  // Comes first so that a service still starting shows progress instead of a missing reader or
  // card.
  if (!s.Ready) return {Verdict("STARTING", SeverityProgress, "Pokretanje…", "Provera stanja u toku."), false};
  // Placed before the reader and card checks, so unresolved fiscal data stays visible when the
  // card is taken out.
  if (s.Recovery.Warning) {
    return {Verdict("RECOVERY_REQUIRED", SeverityBlocking, "Potrebna je intervencija",
                    RecoveryDetail(s.Recovery.UnresolvedSignIntents, s.Recovery.AmbiguousOperations,
                                   s.Recovery.QuarantineCount, s.Recovery.QuarantineReasons)),
            false};
  }
  // Asked before the card, because without a reader a request to insert the card would send the
  // operator the wrong way.
  if (!s.Reader.Connected) {
    return {Verdict("READER_NOT_AVAILABLE", SeverityBlocking, "Čitač nije dostupan",
                    "Povežite čitač bezbednosnog elementa."),
            false};
  }
  if (!s.Card.Present) {
    return {Verdict("CARD_NOT_PRESENT", SeverityBlocking, "Kartica nije prisutna",
                    "Ubacite bezbednosni element (karticu)."),
            false};
  }
  if (s.Storage.Tier == fiscalization::StorageNoSpace || s.Storage.Tier == fiscalization::StorageCritical) {
    return {Verdict("STORAGE_CRITICAL", SeverityBlocking, "Nedovoljno prostora",
                    "Fiskalizacija je blokirana dok se ne oslobodi prostor."),
            false};
  }
  if (!s.Initialized) {
    return {Verdict("NOT_INITIALIZED", SeverityBlocking, "Nije konfigurisano",
                    "Fiskalizacija nije moguća dok se ne primene komande/konfiguracija."),
            false};
  }
  // Has to precede the next check, which a blocked card would also meet; the operator would then
  // be asked for a PIN although no tries are left.
  if (s.Pin.State == "BLOCKED") {
    return {Verdict("PIN_BLOCKED", SeverityBlocking, "Kartica je blokirana",
                    "Bezbednosni element je zaključan (nema preostalih pokušaja PIN-a)."),
            false};
  }
  // Covers both "REQUIRED" and "UNKNOWN", the other two values that ShownPINState gives.
  if (s.Pin.State != "VERIFIED") {
    return {Verdict("PIN_REQUIRED", SeverityAttention, "Potreban je PIN",
                    "Unesite PIN da biste omogućili izdavanje računa."),
            false};
  }
  // A reminder, not a stop: signing stays possible. The percentage is rounded to one decimal, so
  // 87.46 is shown as 87.5%.
  if (s.Audit.Required) {
    return {Verdict("AUDIT_REQUIRED", SeverityAttention, "Potrebno je iščitavanje",
                    fmt::format("Iskorišćeno je {:.1f}% limita bezbednosnog elementa — potrebno je iščitavanje.",
                                s.Audit.UsagePercent)),
            true};
  }
  return {Verdict("READY", SeverityOK, "Spremno za izdavanje računa", "MIZO je spreman za izdavanje fiskalnih računa."),
          true};
}

// Lists the causes of a recovery warning in one sentence, quarantined packages by reason first,
// joined by semicolons. It expects at least one count above zero, which holds where DeriveOverall
// calls it; otherwise nothing would stand after the colon.
std::string RecoveryDetail(std::int64_t unresolved_sign_intents, std::int64_t ambiguous_operations,
                           std::int64_t quarantined_packages, const UIQuarantineReasons& reasons) {
  std::vector<std::string> parts;
  // What the known reasons leave over: with 5 packages, 2 refused, 1 corrupted and none with a
  // taken name, 2 are listed without a recorded reason.
  const std::int64_t unexplained =
      quarantined_packages - reasons.RejectedByTaxCore - reasons.CorruptedPackage - reasons.PackageNameTaken;
  const std::pair<std::int64_t, std::string_view> quarantined[] = {
      {reasons.RejectedByTaxCore, "TaxCore je trajno odbio paket"},
      {reasons.CorruptedPackage, "fajl paketa je oštećen"},
      {reasons.PackageNameTaken, "ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl"},
      {unexplained, "razlog nije zabeležen"},
  };
  for (const auto& [count, why] : quarantined) {
    // Also drops a negative rest. Without a card the total and the reasons come from separate
    // passes over the folders, and a package added between them can make the reasons exceed the
    // total.
    if (count > 0) parts.push_back(fmt::format("{} audit paket(a) u karantinu — {}", count, why));
  }
  if (unresolved_sign_intents > 0) parts.push_back(fmt::format("{} nedovršen(ih) potpis(a) računa", unresolved_sign_intents));
  if (ambiguous_operations > 0) parts.push_back(fmt::format("{} operacija sa neizvesnim ishodom", ambiguous_operations));
  std::string detail = "Problem sa fiskalnim podacima: ";
  for (std::size_t i = 0; i < parts.size(); ++i) detail += (i == 0 ? "" : "; ") + parts[i];
  return detail + ". Kontaktirajte podršku.";
}

// DeriveOverall and the fiscal readiness compare with these exact strings, so a changed spelling
// here must be changed there too. A check in progress, a refused PIN and an uncertain outcome are
// shown alike, as a PIN still to be entered.
std::string_view ShownPINState(card::PinState state) {
  switch (state) {
    case card::PinState::Verified:
      return "VERIFIED";
    case card::PinState::Blocked:
      return "BLOCKED";
    case card::PinState::Unverified:
    case card::PinState::Rejected:
    case card::PinState::Verifying:
    case card::PinState::Ambiguous:
      return "REQUIRED";
  }
  // Reached by a value outside the listed ones. The switch has no default, so compilers can warn
  // when a new state is added without a case.
  return "UNKNOWN";
}

// The offset is reduced to whole milliseconds, the unit of offsetMs. Designated initializers must
// follow the order in which the fields are declared.
UITimeCheck ShownTimeCheck(const clock::NTPCheck& check) {
  return {.Server = check.Server,
          .OffsetMs = check.Offset.Milliseconds(),
          .CheckedAt = check.CheckedAt,
          .OK = check.OK(),
          .Error = check.Error};
}

// An upload under way is shown even if the connection is reported down, and a missing connection
// comes before the count, so waiting audits read as waiting for the link while offline.
std::string_view RemoteAuditLabel(const remote::Metrics& m) {
  if (m.Uploading) return "U toku";
  if (!m.Online) return "Čeka vezu";
  if (m.PendingAudits < 1) return "Mirovanje";
  return "Na čekanju";
}

// A state not named here, the empty one included, reads as idle.
std::string_view POALabel(std::string_view cycle_state) {
  if (cycle_state == "AMBIGUOUS") return "Greška";
  if (cycle_state == "ARP_PENDING") return "Slanje dokaza";
  if (cycle_state == "AWAITING_PROOF") return "Čeka dokaz";
  return "Mirovanje";
}

std::string_view LocalAuditLabel(std::string_view state) {
  if (state == localaudit::StateMediaDetected) return "USB memorija prepoznata";
  // Three export steps share one text, since the operator has nothing different to do in them.
  if (state == localaudit::StateExportingAudit || state == localaudit::StateWritingARP ||
      state == localaudit::StateWritingResults) {
    return "Lokalno iščitavanje u toku";
  }
  if (state == localaudit::StateProcessingCommands) return "Obrada komandi sa USB-a";
  if (state == localaudit::StateCompleted) return "Lokalno iščitavanje završeno";
  if (state == localaudit::StatePartial) return "Delimično iščitavanje";
  if (state == localaudit::StateError) return "Greška pri iščitavanju";
  return "Mirovanje";
}

// Turns the label of whoever holds the card gate into text for the operator. Routine work gives
// nullopt, as does a free gate, and the caller then leaves the command section as it was.
std::optional<std::string> ShownGateHolder(std::string_view label) {
  if (label.empty() || label == "SIGN INVOICE" || label == "AMOUNT STATUS" || label == "VERIFY PIN") {
    return std::nullopt;
  }
  if (label == "START AUDIT") return "Početak iščitavanja";
  if (label == "END AUDIT") return "Kraj iščitavanja";
  if (label == "SE DIRECTIVE") return "SE direktiva";
  // A label without a translation is shown as it is, so a new kind of holder appears on the screen
  // without a change here.
  return std::string(label);
}

std::string Uptime(const base::Time& started, const base::Time& now) {
  // Cut down, not rounded: 59.9 seconds count as 59.
  return now.Sub(started).Truncate(base::Second).String();
}

// Counts for the given card alone. AmbiguousOperations and Warning are left for UIStateDocument,
// which sets them after this returns.
UIRecovery Server::Impl::cardRecovery(const std::string& uid) const {
  const storage::Layout layout{settings_.DataDir};
  const audit::Store store{.Layout = layout, .OnCorrupt = {}};
  UIRecovery r;
  eachQuarantined(layout.Quarantine(uid), [&](const std::string& path) {
    ++r.QuarantineCount;
    countReason(store, path, r.QuarantineReasons);
  });
  std::error_code exists_ec;
  // A card has one intent file, so the count is 0 or 1. If the file's presence cannot be checked,
  // exists gives false and the count is 0.
  r.UnresolvedSignIntents = fs::exists(layout.Intent(uid), exists_ec) ? 1 : 0;
  return r;
}

// The counterpart of cardRecovery for when no card is known: it adds up the reasons over the
// folders of all cards. It returns no total, which the caller takes from the storage report.
UIQuarantineReasons Server::Impl::quarantineReasons() const {
  const storage::Layout layout{settings_.DataDir};
  const audit::Store store{.Layout = layout, .OnCorrupt = {}};
  UIQuarantineReasons reasons;
  std::error_code ec;
  for (fs::directory_iterator it(base::JoinPath({layout.Root, "quarantine"}), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    // Files lying directly under the quarantine folder belong to no card and are passed over, as
    // is an entry whose type cannot be read.
    if (!it->is_directory(type_ec)) continue;
    eachQuarantined(it->path().string(), [&](const std::string& path) { countReason(store, path, reasons); });
  }
  return reasons;
}

// Builds a new document on each call, and later parts read earlier ones. The card's UID must be in
// place before the last invoice and recovery, and recovery before the fiscal readiness and the
// verdict. Parts that are not configured, such as the queue, the data directory or the remote
// metrics, are skipped and keep the defaults of UIState.
UIState Server::Impl::UIStateDocument() const {
  const Guarded g = guarded();
  const fiscalization::Service& fiscal = settings_.Fiscal;  // the parts read here never change
  UIState doc;

  // The service.
  doc.Version = settings_.Version;
  doc.Commit = settings_.Commit;
  doc.BuildTime = settings_.BuildTime;
  doc.FakeMode = settings_.FakeMode;
  doc.Ready = IsReady();
  doc.TestInvoiceEnabled = settings_.EnableTestInvoiceUI;
  // Without a start time the uptime stays at its default; subtracting a zero time would give a
  // meaningless span.
  if (!settings_.StartedAt.IsZero()) doc.Uptime = Uptime(settings_.StartedAt, fiscal.CurrentTime());
  doc.CardMode = g.runtime.CardMode;
  doc.Environment = g.runtime.Environment;
  doc.Mode = settings_.Mode;
  doc.DataDir = settings_.DataDir;
  doc.TaxCore.Mode = g.runtime.TaxCoreMode;

  // The reader and the card.
  doc.Reader = {g.reader_present, g.reader_name};
  // The local pointer keeps the session alive while it is read, even if the card is removed
  // meanwhile. Its snapshot is taken once, so the fields below belong to the same moment.
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (session) {
    const card::SessionSnapshot snap = session->Snapshot();
    doc.Reader = {true, snap.Reader};
    // A session can outlast the connection to its card. The UID is then still filled in while
    // present is false.
    doc.Card = {snap.TransportState == card::TransportState::Connected, snap.UID, snap.SEVersion};
    doc.Pin = {std::string(ShownPINState(snap.PinState)), snap.PinTriesLeft};
    doc.Certificate = {std::string(card::String(snap.CertificateState)), snap.CertificateNotAfter};
    doc.Fiscal.State = std::string(card::String(snap.FiscalState));
    auto groups = fiscal.Rates.Load(snap.UID, fiscal.Environment);
    // Rates that fail to load count the same as none at all: the card is shown as not initialized.
    doc.Initialized = groups && !groups->empty();
  }
  if (queue_) {
    const fiscalqueue::Metrics m = queue_->Metrics();
    doc.Queue = {m.Depth, m.Capacity, m.Active, m.OldestQueuedMs};
  }
  if (session && !settings_.DataDir.empty()) {
    const fiscalization::CompletedStore completed{storage::Layout{settings_.DataDir}};
    if (auto last = completed.Last(doc.Card.UID)) doc.LastInvoice.Number = last->Response.InvoiceNumber;
  }

  // Storage and recovery.
  if (auto disk = fiscal.AuditDiskGuard.Status()) {
    doc.Storage = {std::string(disk->State), disk->FreeBytes, disk->FreePercent};
  }
  if (!settings_.DataDir.empty()) {
    const diag::StorageReport report = diag::Inspect(settings_.DataDir, settings_.DiskThresholds, fiscal.AuditDiskGuard.Stat);
    doc.Audit.Pending = report.AuditPending;
    // The report fills the free space in when the disk guard gave none; a value from the guard is
    // kept.
    if (doc.Storage.FreeBytes == 0) doc.Storage.FreeBytes = report.FreeBytes;
    // With a known card the operator sees its problems alone, so another card's quarantine does
    // not block this one. Without a card the counts cover the whole data directory.
    if (!doc.Card.UID.empty()) {
      doc.Recovery = cardRecovery(doc.Card.UID);
      doc.Audit.Quarantine = doc.Recovery.QuarantineCount;
    } else {
      doc.Recovery.QuarantineCount = report.QuarantineCount;
      doc.Recovery.QuarantineReasons = quarantineReasons();
      doc.Recovery.UnresolvedSignIntents = report.IntentCount;
    }
  }
  doc.Recovery.AmbiguousOperations = g.ambiguous;
  // Has to follow both branches above and the ambiguous count. One item of the three kinds is
  // enough to make DeriveOverall block signing.
  doc.Recovery.Warning = doc.Recovery.UnresolvedSignIntents > 0 || doc.Recovery.QuarantineCount > 0 ||
                         doc.Recovery.AmbiguousOperations > 0;

  // TaxCore and audits.
  if (g.runtime.RemoteMetrics) {
    const remote::Metrics m = g.runtime.RemoteMetrics();
    doc.Audit.Required = m.AuditRequired;
    doc.Audit.UsagePercent = 100 * m.AuditUsage;
    doc.Audit.FiscalizedAmount = m.AuditSum;
    doc.Audit.AmountLimit = m.AuditLimit;
    doc.Audit.LastCompletedAt = m.LastAuditCycleEndedAt;
    // A zero does not replace the number found on disk: with 3 there, 0 here leaves 3, while 5
    // here gives 5.
    if (m.PendingAudits != 0) doc.Audit.Pending = m.PendingAudits;
    doc.Audit.Remote = std::string(RemoteAuditLabel(m));
    doc.Audit.Poa = std::string(POALabel(m.AuditCycleState));
    doc.TaxCore.Status = m.Online ? "ONLINE" : "OFFLINE";
    doc.TaxCore.LastSuccessAt = m.LastAuditUpload;
    if (!m.CurrentCommand.empty()) doc.Command = {true, m.CurrentCommand};
  }
  // Comes after the remote command and replaces it when the gate holder has something to show, as
  // the holder is what occupies the card now.
  if (auto shown = ShownGateHolder(card::Holder(gate_.get()))) doc.Command = {true, *shown};
  if (settings_.LocalAudit) doc.Audit.Local = std::string(LocalAuditLabel(settings_.LocalAudit().State));

  // The clock: shown, never fed from here.
  if (const clock::NTPCheck check = clock::Last(settings_.NTP.get()); !check.CheckedAt.IsZero()) {
    doc.TimeCheck = ShownTimeCheck(check);
  }
  if (settings_.ClockMon) doc.TimeSync = std::string(clock::String(settings_.ClockMon->Snapshot().State));

  // Repeats the conditions of DeriveOverall on card, PIN, configuration, storage and recovery, so
  // a new blocking condition belongs in both. It leaves out the service start and the reader,
  // which is why it can differ from readyToSign.
  doc.Fiscal.Ready = doc.Card.Present && doc.Pin.State == "VERIFIED" && doc.Initialized &&
                     doc.Storage.Tier != fiscalization::StorageCritical &&
                     doc.Storage.Tier != fiscalization::StorageNoSpace && !doc.Recovery.Warning;
  doc.Manufacturer = "Tamrik d.o.o.";
  doc.Model = settings_.Model.empty() ? "Tamrik Orvex MIZO" : settings_.Model;
  doc.SerialNumber = settings_.RegistrationCode;
  // The full serial joins both parts, so code "R1" with card "TEST0001" gives "R1-TEST0001".
  // Without a card the code stands alone, and without a code the serial stays empty.
  if (!doc.Card.UID.empty() && !settings_.RegistrationCode.empty()) {
    doc.SerialNumber = settings_.RegistrationCode + "-" + doc.Card.UID;
  }
  // Runs when the members it judges by are final; a change to them below this line would
  // contradict the verdict.
  std::tie(doc.Overall, doc.ReadyToSign) = DeriveOverall(doc);
  doc.Events = RecentEvents(10);
  return doc;
}

void Server::Impl::uiState(hs::ResponseWriter& w, hs::Request&) {
  // The state changes from one request to the next, so a cached copy could show a card or PIN
  // state that has passed.
  w.Headers().Set("Cache-Control", "no-store");
  writeDocument(w, Encode(UIStateDocument()));
}

}  // namespace mizo::api
