// The diagnostic state document.
#include "internal/api/state.h"

#include <algorithm>

#include "internal/api/server_internal.h"
#include "internal/api/uistate.h"
#include "internal/base/format.h"
#include "internal/card/manager.h"
#include "internal/diag/diag.h"
#include "internal/fiscalization/completed.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;

// The order of the calls is the order of the keys in the document, which the golden files of the
// tests also fix. The Opt calls drop an empty value together with its key; a plain Key must be
// followed by exactly one value.
void WriteJSON(json::Writer& w, const State& s) {
  w.BeginObject();
  w.Key("serviceVersion").String(s.ServiceVersion);
  w.Key("uptime").String(s.Uptime);
  w.Key("fakeMode").Bool(s.FakeMode);
  w.Key("readerPresent").Bool(s.ReaderPresent);
  w.OptString("readerName", s.ReaderName);
  w.Key("cardPresent").Bool(s.CardPresent);
  w.OptString("cardUid", s.CardUID);
  w.OptUint("cardSessionId", s.CardSessionID);
  w.OptString("seVersion", s.SEVersion);
  w.OptString("atr", s.ATR);
  w.Key("pinState").String(s.PinState);
  // Tested for presence, not for zero: a card with 0 tries left must still show the figure, which
  // OptUint would drop.
  if (s.PinTriesLeft) w.Key("pinTriesLeft").Uint(*s.PinTriesLeft);
  w.Key("identityState").String(s.IdentityState);
  w.Key("certificateState").String(s.CertificateState);
  w.Key("certificateValidTo").Time(s.CertificateValidTo);
  w.Key("pkiState").String(s.PKIState);
  w.Key("pkiCertificateLoaded").Bool(s.PKICertificateLoaded);
  w.Key("pkiCertificateValidTo").Time(s.PKICertificateValidTo);
  w.Key("taxCoreAuthState").String(s.TaxCoreAuthState);
  w.Key("taxCoreTokenExpiresAt").Time(s.TaxCoreTokenExpiresAt);
  w.Key("pinRejected").Bool(s.PinRejected);
  w.Key("pinAmbiguous").Bool(s.PinAmbiguous);
  w.Key("pinBlocked").Bool(s.PinBlocked);
  w.Key("fiscalState").String(s.FiscalState);
  w.Key("lastSuccessfulApduAt").Time(s.LastSuccessfulAPDUAt);
  w.Key("currentOperation");
  if (s.CurrentOperation) w.String(*s.CurrentOperation);
  else w.Null();
  w.Key("fiscalizationInProgress").Bool(s.FiscalizationInProgress);
  w.Key("schemaVersion").String(s.SchemaVersion);
  w.Key("ready").Bool(s.Ready);
  w.Key("startedAt").Time(s.StartedAt);
  w.OptString("commit", s.Commit);
  w.OptString("buildTime", s.BuildTime);
  // Inside the group even zero counts are written, so a missing "storage" means there was no
  // inspection, not that nothing was found.
  if (s.Storage) {
    const StorageHealth& h = *s.Storage;
    w.Key("storage")
        .BeginObject()
        .Key("path").String(h.Path)
        .Key("state").String(h.State)
        .Key("freeBytes").Uint(h.FreeBytes)
        .Key("freePercent").Float64(h.FreePercent)
        .Key("auditPendingCount").Int(h.AuditPendingCount)
        .Key("quarantineCount").Int(h.QuarantineCount)
        .Key("intentCount").Int(h.IntentCount)
        .Key("logBytes").Int(h.LogBytes)
        .Key("tempFiles").Int(h.TempFiles)
        .EndObject();
  }
  if (s.Recovery) {
    w.Key("recovery")
        .BeginObject()
        .Key("unresolvedSignIntents").Int(s.Recovery->UnresolvedSignIntents)
        .Key("ambiguousOperations").Int(s.Recovery->AmbiguousOperations)
        .Key("lastStartupReconciliation").Time(s.Recovery->LastStartupReconciliation)
        .EndObject();
  }
  if (s.TimeSync) {
    w.Key("timeSync")
        .BeginObject()
        .Key("state").String(s.TimeSync->State)
        .Key("now").Time(s.TimeSync->Now)
        .OptInt("backwardSteps", s.TimeSync->BackwardSteps)
        .OptInt("lastBackwardJumpMs", s.TimeSync->LastBackwardJumpMs)
        .EndObject();
  }
  // The key has to be written first; the queue's own WriteJSON then adds the value to the same
  // writer.
  if (s.FiscalQueue) {
    w.Key("fiscalQueue");
    fiscalqueue::WriteJSON(w, *s.FiscalQueue);
  }
  w.OptString("cardMode", s.CardMode);
  w.OptString("taxCoreMode", s.TaxCoreMode);
  w.OptString("environment", s.Environment);
  w.OptString("lastInvoiceNumber", s.LastInvoiceNumber);
  w.EndObject();
}

base::Result<std::string> Encode(const State& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Finish();
}

// Starts from the defaults of State and overwrites what is known, so without a card session the
// card fields keep values such as "UNVERIFIED". Calling this is not a pure read: it records the
// current time with the clock monitor. The single `now` serves both the uptime and that
// observation.
State Server::Impl::StateDocument() {
  const Guarded g = guarded();
  const fiscalization::Service& fiscal = settings_.Fiscal;  // the parts read here never change
  const base::Time now = fiscal.CurrentTime();
  State doc;

  doc.ServiceVersion = settings_.Version.empty() ? "M1.1-dev" : settings_.Version;
  // A start time that was never set counts as now, giving an uptime of zero length instead of one
  // since year 1. The startedAt key still shows the zero time.
  doc.Uptime = Uptime(settings_.StartedAt.IsZero() ? now : settings_.StartedAt, now);
  doc.FakeMode = settings_.FakeMode;
  if (settings_.FakeMode) doc.PKIState = "READY";
  doc.ReaderPresent = g.reader_present;
  doc.ReaderName = g.reader_name;

  // Stays null without a manager or a current session. It is used again at the end for the last
  // invoice number.
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (session) {
    const card::SessionSnapshot snap = session->Snapshot();
    // An open session overrides the reader presence and name taken from the guarded data above.
    doc.ReaderPresent = true;
    doc.ReaderName = snap.Reader;
    // A session can outlive its connection: cardPresent is then false while the UID and the other
    // card fields are still filled in.
    doc.CardPresent = snap.TransportState == card::TransportState::Connected;
    doc.CardUID = snap.UID;
    doc.CardSessionID = snap.ID;
    doc.SEVersion = snap.SEVersion;
    doc.ATR = base::HexLower(snap.ATRBytes);
    doc.PinState = std::string(card::String(snap.PinState));
    doc.PinTriesLeft = snap.PinTriesLeft;
    doc.IdentityState = std::string(card::String(snap.IdentityState));
    doc.CertificateState = std::string(card::String(snap.CertificateState));
    doc.CertificateValidTo = snap.CertificateNotAfter;
    doc.PinBlocked = snap.PinState == card::PinState::Blocked;
    doc.FiscalState = std::string(card::String(snap.FiscalState));
    doc.LastSuccessfulAPDUAt = snap.LastSuccessfulAPDUAt;
    // These flags come from the stored PIN guard, not from the session, so a refused PIN shows
    // even while pinState is UNVERIFIED. Just the presence of the hash is reported, never the hash
    // itself. If nothing loads, both flags stay false.
    if (auto guard = settings_.PIN.Store.Load(snap.UID)) {
      doc.PinRejected = !guard->RejectedCandidateHash.empty();
      doc.PinAmbiguous = guard->Ambiguous;
    }
  }
  // An empty holder leaves the optional unset, which is written as null rather than as "".
  if (std::string holder = card::Holder(gate_.get()); !holder.empty()) doc.CurrentOperation = holder;
  if (queue_) doc.FiscalizationInProgress = queue_->Metrics().Active > 0;

  // The service part.
  doc.SchemaVersion = "1";
  doc.Ready = IsReady();
  doc.Commit = settings_.Commit;
  doc.BuildTime = settings_.BuildTime;
  doc.StartedAt = settings_.StartedAt;
  if (!settings_.DataDir.empty()) {
    // The free space is read through the Stat of the fiscal service's audit disk guard, so a
    // replacement set there applies here too.
    const diag::StorageReport report = diag::Inspect(settings_.DataDir, settings_.DiskThresholds, fiscal.AuditDiskGuard.Stat);
    doc.Storage = StorageHealth{.Path = report.Root,
                                .State = report.State,
                                .FreeBytes = report.FreeBytes,
                                .FreePercent = report.FreePercent,
                                .AuditPendingCount = report.AuditPending,
                                .QuarantineCount = report.QuarantineCount,
                                .IntentCount = report.IntentCount,
                                .LogBytes = report.LogBytes,
                                .TempFiles = report.TempFiles};
    // The intent count is the same figure as in the storage group, so the two cannot disagree. A
    // negative ambiguous count is raised to 0: -1 gives 0, 1 stays 1.
    doc.Recovery = RecoveryHealth{.UnresolvedSignIntents = report.IntentCount,
                                  .AmbiguousOperations = std::max(g.ambiguous, 0),
                                  .LastStartupReconciliation = g.last_reconcile};
  }
  if (queue_) doc.FiscalQueue = queue_->Metrics();
  // A mode set by the runtime wins, even in fake mode. With none set, fake mode gives "FAKE";
  // otherwise the value stays empty and the key is left out.
  doc.CardMode = g.runtime.CardMode.empty() && settings_.FakeMode ? "FAKE" : g.runtime.CardMode;
  doc.TaxCoreMode = g.runtime.TaxCoreMode;
  doc.Environment = g.runtime.Environment;
  if (settings_.ClockMon) {
    // Observe must come before Snapshot, so that the snapshot includes this observation. The other
    // way round, the time and step figures would be those of the previous one.
    const clock::SyncState observed = settings_.ClockMon->Observe(now);
    const clock::MonitorSnapshot snap = settings_.ClockMon->Snapshot();
    doc.TimeSync = TimeSyncHealth{.State = std::string(clock::String(observed)),
                                  .Now = snap.LastObserved,
                                  .BackwardSteps = snap.BackSteps,
                                  .LastBackwardJumpMs = snap.LastBackJumpMS};
  }
  // The lookup needs both the folder of completed records and the card UID set from the session
  // above. A card with no completed record leaves the number empty.
  if (session && !settings_.DataDir.empty()) {
    const fiscalization::CompletedStore completed{storage::Layout{settings_.DataDir}};
    if (auto last = completed.Last(doc.CardUID)) doc.LastInvoiceNumber = last->Response.InvoiceNumber;
  }
  return doc;
}

// The encoding result is passed on unopened, so writeDocument also receives a failure to encode.
void Server::Impl::state(hs::ResponseWriter& w, hs::Request&) { writeDocument(w, Encode(StateDocument())); }

}  // namespace mizo::api
