// SDC status, environment parameters and attention endpoints.
#include "internal/api/status.h"

#include <filesystem>
#include <system_error>

#include "internal/api/server_internal.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;

void WriteJSON(json::Writer& w, const SDCStatus& s) {
  w.BeginObject();
  w.Key("isPinRequired").Bool(s.IsPinRequired);
  w.Key("auditRequired").Bool(s.AuditRequired);
  w.Key("sdcDateTime").String(s.SDCDateTime);
  w.Key("lastInvoiceNumber").String(s.LastInvoiceNumber);
  w.Key("protocolVersion").String(s.ProtocolVersion);
  w.Key("secureElementVersion").String(s.SecureElementVersion);
  w.Key("hardwareVersion").String(s.HardwareVersion);
  w.Key("softwareVersion").String(s.SoftwareVersion);
  w.Key("deviceSerialNumber").String(s.DeviceSerialNumber);
  w.Key("make").String(s.Make);
  w.Key("model").String(s.Model);
  w.Key("mssc").Strings(s.MSSC);
  w.Key("gsc").Strings(s.GSC);
  w.Key("supportedLanguages").Strings(s.SupportedLanguages);
  w.Key("uid").String(s.UID);
  w.Key("taxCoreApi").String(s.TaxCoreAPI);
  w.Key("currentTaxRates");
  if (s.CurrentTaxRates) tax::WriteJSON(w, *s.CurrentTaxRates);
  else w.Null();
  w.Key("allTaxRates").Array(s.AllTaxRates, [](json::Writer& jw, const tax::Group& g) { tax::WriteJSON(jw, g); });
  w.EndObject();
}

base::Result<std::string> Encode(const SDCStatus& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Finish();
}

// The connection is tested before the PIN, so a card that is gone yields "1300" even while its
// last PIN state says verified. The audit flag counts only under a verified card. The order of the
// codes is fixed: connected, verified, audit due and storage LOW give "0100", "1400", "1100".
std::vector<std::string> GeneralStatusCodes(bool connected, bool verified, bool audit_required,
                                            std::string_view storage_state) {
  std::vector<std::string> codes;
  if (!connected) {
    codes.push_back("1300");
  } else if (verified) {
    codes.push_back("0100");
    if (audit_required) codes.push_back("1400");
  } else {
    codes.push_back("1500");
  }
  if (storage_state == fiscalization::StorageLow || storage_state == fiscalization::StorageCritical ||
      storage_state == fiscalization::StorageNoSpace) {
    codes.push_back("1100");
  }
  return codes;
}

// The test for a positive limit comes first, otherwise a limit of 0 would make a sum of 0 due (0
// >= 0). Working in double avoids the overflow that multiplying large integers could bring. With a
// limit of 1000 the threshold is 750.0: 750 is due, 749 is not.
bool AuditDue(std::uint64_t sum, std::uint64_t limit) {
  return limit > 0 && static_cast<double>(sum) >= 0.75 * static_cast<double>(limit);
}

SDCStatus Server::Impl::SDCStatusDocument() {
  // Taken once, so that the last invoice, the TaxCore URL and the card profile used below come
  // from the same call.
  const Guarded g = guarded();
  const fiscalization::Service& fiscal = settings_.Fiscal;  // the parts read here never change
  // One reading of the clock serves both sdcDateTime and the choice of the tax group in force, so
  // the two agree within a document.
  const base::Time now = fiscal.CurrentTime();

  SDCStatus doc;
  doc.Make = settings_.Make.empty() ? "Tamrik" : settings_.Make;
  doc.Model = settings_.Model.empty() ? "Tamrik-MIZO" : settings_.Model;
  doc.LastInvoiceNumber = g.last_invoice;
  doc.SDCDateTime = now.UTC().FormatRFC3339();
  doc.SoftwareVersion = settings_.Version;
  doc.SupportedLanguages = settings_.SupportedLanguages;
  doc.TaxCoreAPI = g.runtime.TaxCoreURL;

  bool connected = false;
  bool verified = false;
  // Fetched once: the snapshot and the later amount exchange must concern the same session, even
  // if the manager's current one changes meanwhile.
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (session) {
    const card::SessionSnapshot snap = session->Snapshot();
    connected = snap.TransportState == card::TransportState::Connected;
    verified = snap.PinState == card::PinState::Verified;
    doc.UID = snap.UID;
    doc.SecureElementVersion = snap.SEVersion;
    doc.DeviceSerialNumber = settings_.RegistrationCode + "-" + snap.UID;
    // The stored invoice is a fallback: it is looked up by card UID only while this run has
    // recorded none and a storage root is set.
    if (doc.LastInvoiceNumber.empty() && !fiscal.Completed.Layout.Root.empty()) {
      if (auto last = fiscal.Completed.Last(snap.UID)) doc.LastInvoiceNumber = last->Response.InvoiceNumber;
    }
    if (auto cfg = settings_.Config.Load(snap.UID)) {
      // The endpoint from the card's stored configuration replaces the runtime URL, but an empty
      // one leaves that URL standing.
      if (std::string api = remote::TaxCoreAPIEndpoint(cfg->TaxCoreConfiguration); !api.empty()) doc.TaxCoreAPI = api;
    }
    if (auto groups = fiscal.Rates.Load(snap.UID, fiscal.Environment)) {
      std::error_code ec;
      // A missing file also loads as an empty list, so its existence decides between null and [].
      // If loading fails, this block is skipped and the default [] remains.
      const bool has_file = std::filesystem::exists(fiscal.Rates.Path(snap.UID, fiscal.Environment), ec);
      if (groups->empty() && !has_file) doc.AllTaxRates.reset();
      else doc.AllTaxRates = *groups;
      doc.CurrentTaxRates = tax::Active(*groups, now);
    }
  }
  // This follows the PIN state alone, not the connection: a closed session whose PIN was verified
  // still reports false here, while its status code is "1300".
  doc.IsPinRequired = !verified;

  // Only when the card is free this moment: a POS must never wait for it
  // here. The exchange runs on a context that nobody cancels, since an
  // exchange abandoned halfway leaves the session ambiguous.
  if (connected && verified && g.profile.Version.Major != 0) {
    (void)card::TryDo(gate_.get(), "AMOUNT STATUS", [&]() -> base::Result<void> {
      // TryDo's result is dropped, so a busy gate or a refused command leaves AuditRequired at
      // false and the document is still answered.
      auto amounts = se_.AmountStatus(base::Background(), *session);
      if (!amounts) return base::Fail(amounts.error());
      doc.AuditRequired = AuditDue(amounts->Amount, amounts->Limit);
      return base::Ok();
    });
  }

  std::string storage_state;
  // When the disk status can't be read the state stays empty, which adds no "1100".
  if (auto disk = fiscal.AuditDiskGuard.Status()) storage_state = std::string(disk->State);
  // This has to follow the amount exchange above, since "1400" depends on the flag set there.
  doc.GSC = GeneralStatusCodes(connected, verified, doc.AuditRequired, storage_state);
  return doc;
}

void Server::Impl::status(hs::ResponseWriter& w, hs::Request&) {
  writeDocument(w, Encode(SDCStatusDocument()));
}

void Server::Impl::environmentParameters(hs::ResponseWriter& w, hs::Request&) {
  const std::optional<card::SessionSnapshot> verified = verifiedCard(w);
  // verifiedCard has already written the refusal to w, so nothing more may be sent.
  if (!verified) return;
  auto cfg = settings_.Config.Load(verified->UID);
  // A failed load and an empty configuration get the same answer, an empty object with status 200.
  if (!cfg || cfg->TaxCoreConfiguration.empty()) {
    writeJSON(w, 200, "{}");
    return;
  }
  // TaxCore's document exactly as stored.
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // The body is written directly because writeJSON ends its output with a newline, which would
  // change the stored bytes.
  w.WriteHeader(200);
  (void)w.Write(cfg->TaxCoreConfiguration);
}

void Server::Impl::attention(hs::ResponseWriter& w, hs::Request&) {
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "ATTENTION"});
  // The log entry is the whole effect; the answer carries neither a body nor a content type.
  w.WriteHeader(200);
}

}  // namespace mizo::api
