// The signing service: one decoded POS invoice in, one fiscal invoice out.
//
// Sign checks that the card may sign now, computes the taxes, has the
// secure element sign the invoice with exactly one SIGN INVOICE command,
// builds the fiscal response, seals and stores the audit package, records
// the card's last invoice, and keeps a crash-safe sign intent on disk from
// just before the command until everything is stored. The intent goes
//   none (or FAILED_TERMINAL) -> SIGN_STARTED (saved before the command)
//   -> SIGN_RESULT_CAPTURED (the card's answer) -> AUDIT_PERSISTED -> removed;
// where a sign stops decides what stays behind:
//   refused before the card (every kind but the two below): untouched;
//   the card refused (secureelement APDUError): removed;
//   the command not built, the transport failed, the answer too short or
//   unparsable (AmbiguousResultError among them): SIGN_STARTED;
//   the captured answer not saved (PersistenceError): SIGN_STARTED;
//   response, audit package not built or saved (PersistenceError):
//   SIGN_RESULT_CAPTURED; a package file of the invoice's name that is
//   already there is one such failure: it is kept, never overwritten;
//   last-invoice record not written, OnStored thrown or intent not removed
//   (PersistenceError): AUDIT_PERSISTED (SIGN_RESULT_CAPTURED when that
//   save failed too).
// Any intent left behind but FAILED_TERMINAL refuses every later Sign for
// that card (RecoveryRequiredError) until Reconcile settles it when the card
// is opened again. Nothing is logged by Sign; the caller logs.
//
// Service is a value without lock; each call works on its own copy, so
// changes to a copy (the TaxCore key read from the card, a new verification
// URL prefix) apply from the next call on. Copies share the in-memory copies
// of the last-invoice records and tax-rate groups that their stores keep
// (used only while the files are the ones they came from), and the side
// thread that Sign saves the captured intent on. Sign and Reconcile
// must run one at a time per card: the caller holds the card gate ("SIGN
// INVOICE", "CARD INSPECT"), which also makes them the single writers of the
// card's intent and last-invoice files.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/fiscalization/assembly.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/diskguard.h"
#include "internal/fiscalization/errors.h"
#include "internal/fiscalization/intent.h"
#include "internal/fiscalization/recovery.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/response.h"
#include "internal/fiscalization/sidethread.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"
#include "internal/tax/calc.h"
#include "internal/tax/rates.h"

namespace mizo::fiscalization {

struct Service {
  audit::Store AuditStore;
  // The sign-intent store; must be set (DefaultService sets a
  // FileIntentStore). Shared by the copies: it keeps no state.
  std::shared_ptr<const IntentStore> SignIntents;
  DiskGuard AuditDiskGuard;  // on the audit folder
  // Encrypts each audit package's key and IV; absent until read from a
  // card, and then an audit package cannot be built.
  std::shared_ptr<EVP_PKEY> TaxCorePublicKey;
  tax::Store Rates;
  std::string Environment;  // of the tax-rate file name, e.g. "sandbox"
  ResponseConfig Config;
  secureelement::Service SE;
  // The last-invoice record; a store with an empty root is switched off
  // (nothing read, nothing recorded).
  CompletedStore Completed;
  // Clock for the SDC time; the system clock when empty.
  std::function<base::Time()> Now;
  // Saves the captured intent while Sign builds the response; shared by the
  // copies. Null: the save runs on the signing thread first.
  std::shared_ptr<SideThread> Side;
  // Called by Sign once the invoice is stored (audit package and
  // last-invoice record), before its intent is removed, so that the
  // caller's fiscal event (EventInvoiceSigned) is written while a crash
  // still leaves the intent to recovery, which looks for that event before
  // it logs the invoice itself. An exception from it fails the Sign with
  // PersistenceError and keeps the intent. Empty: nothing is called.
  std::function<void(const SignedInvoice&)> OnStored;

  // Signs one invoice on the card of session (null: CardStateError "no
  // active card session", nothing read). Fills the SignTiming that ctx
  // carries (WithSignTiming). The errors are of the kinds of errors.h,
  // a secure-element APDUError or ProtocolError, or passed on from the
  // tax-rate store (wrapped "loading tax rate groups: ..."), the tax
  // calculation (tax::UnknownLabelError) and the intent's encoding.
  // The response comes with the JSON form written into the audit package
  // and the last-invoice record.
  base::Result<SignedInvoice> Sign(const base::Context& ctx, const std::shared_ptr<card::Session>& session,
                                    const secureelement::CapabilityProfile& profile,
                                    const Request& request) const;

  // Settles the card's leftover sign intent (recovery.h): no session gives
  // an empty result; a card without intent {UID, Resolved, "no pending
  // intent"}. The secure element must be selected. A rebuild needs the
  // TaxCore key: when this Service has none, it is read from the card
  // being reconciled. Errors leave the intent as it was. log null: the
  // default diagnostic logger. A completed invoice is written to fiscal_log
  // (EventInvoiceRecovered) before its intent is removed, unless the log
  // already names it (an absent logger drops it).
  base::Result<ReconcileResult> Reconcile(const base::Context& ctx, const std::shared_ptr<card::Session>& session,
                                          const secureelement::CapabilityProfile& profile,
                                          const std::shared_ptr<base::Logger>& log,
                                          const fiscallog::Logger& fiscal_log) const;

  // The Now clock, else the system clock, in UTC.
  base::Time CurrentTime() const;

  // The tax result of the request at the referent document's time when it
  // has one, else at sdc_time, under the card's tax-rate group in force
  // then. Errors: the store's, wrapped "loading tax rate groups: ...";
  // NoTaxGroupError; tax::UnknownLabelError unchanged; any other
  // calculation failure as ValidationError.
  base::Result<tax::Result> ResolveTaxes(std::string_view uid, const base::Time& sdc_time,
                                         const Request& request) const;

 private:
  base::Result<ReconcileResult> finalizeRecovered(const base::Context& ctx, card::Session& session,
                                                  const std::string& uid, std::string_view via,
                                                  const fiscalization::Intent& intent,
                                                  const secureelement::SignInvoiceResult& result,
                                                  const base::Logger& log, const fiscallog::Logger& fiscal_log) const;
  base::Result<ReconcileResult> markAmbiguous(std::string_view detail, fiscalization::Intent intent,
                                              const base::Logger& log) const;
};

// The service over a data directory: every store rooted there, the disk
// guard on its "audits" folder with a minimum of 16 MiB free, environment
// "sandbox", the given verification URL prefix and registration code, the
// system clock, a side thread (started by the first Sign). taxcore_key may
// be null.
Service DefaultService(std::string_view data_dir, std::shared_ptr<EVP_PKEY> taxcore_key, ResponseConfig config);

}  // namespace mizo::fiscalization
