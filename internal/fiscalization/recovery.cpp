#include "internal/fiscalization/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "internal/audit/package.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/fiscalization/service.h"
#include "internal/storage/atomic.h"
#include "internal/storage/regular.h"

namespace mizo::fiscalization {

namespace {

constexpr std::string_view kViaCaptured = "captured result";
constexpr std::string_view kViaLastSigned = "Get Last Signed Invoice (counter+1)";

// What became of a completed invoice's audit package.
struct StoredRebuild {
  enum Fate { kSaved, kKept, kSetAside, kAccepted, kQuarantined };
  Fate fate = kSaved;
  std::string aside{};  // the quarantine path of kSetAside and kQuarantined

  // For the diagnostic log.
  std::string detail() const {
    switch (fate) {
      case kSaved:
        return "rebuilt";
      case kKept:
        return "kept the one stored before the interruption";
      case kAccepted:
        return "stored before the interruption and accepted since; not rebuilt";
      case kQuarantined:
        return "stored before the interruption and quarantined since as " + aside + "; not rebuilt";
      case kSetAside:
        break;
    }
    return "name taken; rebuilt package quarantined as " + aside;
  }

  // For the operator, in the fiscal log.
  std::string shown() const {
    switch (fate) {
      case kSaved:
        return "audit paket ponovo sastavljen";
      case kKept:
        return "zadržan audit paket sačuvan pre prekida";
      case kAccepted:
        return "audit paket sačuvan pre prekida je već prihvaćen, nije ponovo sastavljen";
      case kQuarantined:
        return "audit paket sačuvan pre prekida je već u karantinu, nije ponovo sastavljen: " + aside;
      case kSetAside:
        break;
    }
    return "pod imenom audit paketa je fajl koji nije paket; ponovo sastavljen paket izdvojen u karantin: " + aside;
  }
};

// Package files are never replaced, and the rebuilt package (fresh key and
// IV) never has the bytes of one the interrupted sign may have written. A
// package file is only ever written whole, under a name that carries the
// card's counter, which the card never gives twice: a package already under
// the invoice's name is this invoice's, stored before the crash whatever
// the intent got to record, and is kept alone. A file there that is not a
// package stays in place and the rebuild is kept in the quarantine for the
// operator. Nothing is lost and signing is not blocked.
base::Result<StoredRebuild> storeRebuiltPackage(const audit::Store& store, const audit::Package& package,
                                                uint32_t total_counter) {
  auto saved = store.Save(package, total_counter);
  if (saved) return StoredRebuild{.fate = StoredRebuild::kSaved};
  if (!base::As<storage::ConflictError>(saved.error())) return base::Fail(saved.error());
  auto existing = storage::ReadRegular(store.Path(package, total_counter), audit::kMaxPackageFileBytes);
  if (existing && audit::DecodePackage(*existing)) return StoredRebuild{.fate = StoredRebuild::kKept};
  auto aside = store.SaveQuarantined(package, total_counter, audit::ReasonNameTaken);
  if (!aside) return base::Fail(base::Wrapf("{}; keeping the rebuilt package aside: {}", saved.error(), aside.error()));
  return StoredRebuild{.fate = StoredRebuild::kSetAside, .aside = *aside};
}

// A package known to have been stored whose name in audits/ is free has
// been settled by the uploader since: TaxCore accepted it and it was
// deleted, or it was moved into the quarantine. A rebuild would hand
// TaxCore the invoice a second time. Nothing when the name is taken or
// cannot be checked: the package is then stored as any rebuild is.
std::optional<StoredRebuild> settledPackage(const audit::Store& store, const std::string& uid,
                                            uint32_t total_counter) {
  const std::string path = store.Path(audit::Package{.UID = uid}, total_counter);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  const std::string aside = base::JoinPath({store.Layout.Quarantine(uid), base::BaseName(path)});
  if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) return StoredRebuild{.fate = StoredRebuild::kAccepted};
  return StoredRebuild{.fate = StoredRebuild::kQuarantined, .aside = aside};
}

// How far before the intent's time the fiscal log is searched: events of
// the invoice come after it, unless the clock was stepped back meanwhile.
constexpr base::Duration kClockStepAllowance = base::Hour;

// Whether the fiscal log already names the invoice: Sign's caller wrote
// its event before the intent's removal, or an earlier Reconcile whose
// removal failed wrote ours.
base::Result<bool> fiscallyLogged(const fiscallog::Logger& fiscal_log, const Intent& intent, const std::string& uid,
                                  const std::string& invoice_number) {
  return fiscal_log.Contains(intent.Timestamp.Add(-kClockStepAllowance), invoice_number,
                             [&](const fiscallog::Event& e) {
                               return e.Category == fiscallog::CategoryFiscal && e.CardUID == uid &&
                                      e.InvoiceNumber == invoice_number &&
                                      (e.Event == EventInvoiceSigned || e.Event == EventInvoiceRecovered);
                             });
}

}  // namespace

bool noLastInvoiceSW(secureelement::StatusWord sw) { return sw == 0x6A82 || sw == 0x6A83 || sw == 0x6A88; }

base::Result<ReconcileResult> Service::Reconcile(const base::Context& ctx,
                                                 const std::shared_ptr<card::Session>& session,
                                                 const secureelement::CapabilityProfile& profile,
                                                 const std::shared_ptr<base::Logger>& log,
                                                 const fiscallog::Logger& fiscal_log) const {
  if (!session) return ReconcileResult{};
  const std::string uid = session->Snapshot().UID;
  if (!SignIntents) return base::Fail(base::New("fiscalization: no sign intent store"));

  auto loaded = SignIntents->LoadIntent(uid);
  if (!loaded) {
    if (base::IsNotExist(loaded.error())) {
      return ReconcileResult{.UID = uid, .Resolved = true, .Detail = "no pending intent"};
    }
    return base::Fail(loaded.error());
  }
  const fiscalization::Intent& intent = *loaded;
  const std::shared_ptr<base::Logger> logger = base::OrDefault(log);

  if (intent.State == IntentSignResultCaptured || intent.State == IntentAuditPersisted) {
    return finalizeRecovered(ctx, *session, uid, kViaCaptured, intent, intent.signResult(), *logger, fiscal_log);
  }
  if (intent.State != IntentSignStarted) {
    // AMBIGUOUS waits for the operator; FAILED_TERMINAL and unknown states
    // are not ours to touch.
    return ReconcileResult{.UID = uid, .Ambiguous = intent.State == IntentAmbiguous, .Detail = intent.State};
  }

  // SIGN_STARTED: only the card can tell whether it signed.
  if (!profile.SupportsLastSignedInvoice) {
    return markAmbiguous("Get Last Signed Invoice unsupported; cannot prove outcome", intent, *logger);
  }
  auto last = SE.LastSignedInvoice(ctx, *session, profile.CRCEnabled, profile);
  if (!last) {
    const auto* refused = base::As<secureelement::APDUError>(last.error());
    if (intent.PreSignTotalCounter == 0 && refused && noLastInvoiceSW(refused->SW)) {
      (void)SignIntents->ClearIntent(uid);
      logger->Warn("SIGN_RECOVERY_NOT_SIGNED", {{"uid", uid}, {"requestId", intent.RequestID}});
      return ReconcileResult{.UID = uid, .Resolved = true, .Detail = "card reports no signed invoice"};
    }
    return markAmbiguous("Get Last Signed Invoice failed: " + last.error().Message(), intent, *logger);
  }
  const uint32_t before = intent.PreSignTotalCounter;
  const uint32_t counter = last->TotalCounter;
  if (counter == before) {
    (void)SignIntents->ClearIntent(uid);
    logger->Warn("SIGN_RECOVERY_NOT_SIGNED", {{"uid", uid}, {"requestId", intent.RequestID}});
    return ReconcileResult{
        .UID = uid, .Resolved = true, .Detail = "sign did not reach the card (counter unchanged)"};
  }
  if (counter == static_cast<uint32_t>(before + 1)) {
    return finalizeRecovered(ctx, *session, uid, kViaLastSigned, intent, *last, *logger, fiscal_log);
  }
  return markAmbiguous(fmt::format("counter jumped {}\u2192{}; cannot attribute", before, counter), intent,
                       *logger);
}

base::Result<ReconcileResult> Service::finalizeRecovered(const base::Context& ctx, card::Session& session,
                                                         const std::string& uid, std::string_view via,
                                                         const fiscalization::Intent& intent,
                                                         const secureelement::SignInvoiceResult& result,
                                                         const base::Logger& log,
                                                         const fiscallog::Logger& fiscal_log) const {
  if (result.EncryptedInternalData.empty() || result.Signature.empty()) {
    return markAmbiguous("captured/replayed result is incomplete", intent, log);
  }

  auto decoded = DecodeRequest(intent.Request);
  if (!decoded) return base::Fail(decoded.error());
  Request request = std::move(*decoded);
  request.ID = intent.RequestID;

  auto taxes = ResolveTaxes(uid, intent.SDCTime, request);
  if (!taxes) return base::Fail(taxes.error());

  // The rebuilt response names the card and the request's TIN only: the
  // taxpayer fields of the original session are not part of the intent.
  card::SessionSnapshot snap;
  snap.UID = uid;
  snap.TIN = request.TIN;
  auto response = BuildFiscalResponse(
      intent.SDCTime, Config,
      ResponseInput{.Snapshot = snap, .Request = request, .SignResult = result, .TaxResult = *taxes});
  if (!response) return base::Fail(response.error());

  auto encoded = EncodeSignedInvoice(std::move(*response));
  if (!encoded) return base::Fail(base::Make<PersistenceError>(encoded.error()));
  const SignedInvoice invoice = std::move(*encoded);
  const FiscalResponse& rebuilt = invoice.Response;

  // Unread, the log counts as not naming the invoice: logged twice rather
  // than lost.
  auto logged = fiscallyLogged(fiscal_log, intent, uid, rebuilt.InvoiceNumber);
  if (!logged) {
    log.Warn("SIGN_RECOVERY_FISCAL_LOG_UNREAD",
             {{"uid", uid}, {"invoiceNumber", rebuilt.InvoiceNumber}, {"error", logged.error().Message()}});
  }
  const bool already_logged = logged.value_or(false);

  // Both AUDIT_PERSISTED and a fiscal event of the invoice come only after
  // its package was stored.
  std::optional<StoredRebuild> stored;
  if (intent.State == IntentAuditPersisted || already_logged) {
    stored = settledPackage(AuditStore, uid, rebuilt.TotalCounter);
  }
  if (!stored) {
    // After a restart nothing has read TaxCore's key yet; the card being
    // reconciled holds it.
    std::shared_ptr<EVP_PKEY> key = TaxCorePublicKey;
    if (!key) {
      auto read = SE.TaxCorePublicKey(ctx, session);
      if (!read) return base::Fail(base::Wrapf("reading the TaxCore public key for recovery: {}", read.error()));
      key = std::move(*read);
    }
    auto package = [&]() -> base::Result<audit::Package> {
      auto request_json = EncodeRequest(request);
      if (!request_json) return base::Fail(request_json.error());
      return audit::Build(uid, audit::Encoded{*request_json}, audit::Encoded{invoice.JSON}, key.get(),
                          audit::SecureRandom, intent.SDCTime);
    }();
    if (!package) return base::Fail(base::Make<PersistenceError>(package.error()));
    auto saved = storeRebuiltPackage(AuditStore, *package, rebuilt.TotalCounter);
    if (!saved) return base::Fail(base::Make<PersistenceError>(saved.error()));
    stored = std::move(*saved);
  }

  if (!Completed.Layout.Root.empty()) {
    // A record of this very invoice is Sign's own, with the taxpayer fields
    // the rebuild lacks: it stays.
    const auto last = Completed.Last(uid);
    const bool recorded = last && last->RequestID == intent.RequestID && last->Digest == intent.RequestHash &&
                          last->Response.InvoiceNumber == rebuilt.InvoiceNumber;
    if (!recorded) {
      if (auto saved = Completed.Record(uid, intent.RequestID, intent.RequestHash, invoice); !saved) {
        return base::Fail(base::Make<PersistenceError>(saved.error()));
      }
    }
  }
  log.Warn("SIGN_RECOVERY_RECONSTRUCTED", {{"uid", uid},
                                           {"requestId", intent.RequestID},
                                           {"invoiceNumber", rebuilt.InvoiceNumber},
                                           {"via", via},
                                           {"auditPackage", stored->detail()}});
  // Before the removal: stopped after it, the fiscal log would lack the
  // invoice; stopped before it, the next opening finds this event.
  if (!already_logged) {
    const std::string_view how = via == kViaCaptured ? "dovršen iz odgovora kartice sačuvanog pre prekida"
                                                     : "obnovljen iz poslednjeg potpisanog računa na kartici";
    fiscal_log.Log({.Level = std::string(fiscallog::LevelWarn),
                    .Category = std::string(fiscallog::CategoryFiscal),
                    .Event = std::string(EventInvoiceRecovered),
                    .RequestID = intent.RequestID,
                    .CardUID = uid,
                    .InvoiceNumber = rebuilt.InvoiceNumber,
                    .Message = fmt::format("račun potpisan pre prekida rada {}; {}", how, stored->shown())});
  }
  // A leftover file repeats this at the next opening, which then finds the
  // invoice stored and logged.
  (void)SignIntents->ClearIntent(uid);
  return ReconcileResult{.UID = uid,
                         .Resolved = true,
                         .InvoiceNumber = rebuilt.InvoiceNumber,
                         .Detail = "reconstructed via " + std::string(via)};
}

base::Result<ReconcileResult> Service::markAmbiguous(std::string_view detail, fiscalization::Intent intent,
                                                     const base::Logger& log) const {
  intent.State = IntentAmbiguous;
  if (auto saved = SignIntents->SaveIntent(intent); !saved) return base::Fail(saved.error());
  log.Error("SIGN_AMBIGUOUS", {{"uid", intent.UID}, {"requestId", intent.RequestID}, {"detail", detail}});
  return ReconcileResult{.UID = intent.UID, .Ambiguous = true, .Detail = std::string(detail)};
}

}  // namespace mizo::fiscalization
