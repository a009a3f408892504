// The operator status document (GET /api/v3/ui): whether invoices can be
// issued now and, if not, why, with the facts behind the verdict. The web
// console, the `status` command and the tray all read it.
//
// JSON: keys in declaration order; the keys noted "omitted when empty" are
// left out for "", an absent value or an empty list; times are always
// written (the zero time of year 1 when never set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/events.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/clock/ntp.h"
#include "internal/remote/metrics.h"

namespace mizo::api {

// Severity of a verdict.
inline constexpr std::string_view SeverityOK = "OK";
inline constexpr std::string_view SeverityAttention = "ATTENTION";
inline constexpr std::string_view SeverityBlocking = "BLOCKING";
inline constexpr std::string_view SeverityProgress = "PROGRESS";

// The verdict, with Serbian texts for the operator.
struct OverallStatus {
  std::string Code{};
  std::string Severity{};
  std::string Label{};
  std::string Detail{};

  friend bool operator==(const OverallStatus&, const OverallStatus&) = default;
};

struct UIReader {
  bool Connected = false;
  std::string Name{};  // omitted when empty
};

struct UICard {
  bool Present = false;
  std::string UID{};        // "uid", omitted when empty
  std::string SEVersion{};  // "seVersion", omitted when empty
};

struct UIPin {
  std::string State{"UNKNOWN"};           // VERIFIED, BLOCKED, REQUIRED or UNKNOWN
  std::optional<std::uint8_t> TriesLeft{};  // omitted when unknown
};

struct UICert {
  std::string State{};
  base::Time ValidTo{};
};

struct UIFiscal {
  bool Ready = false;  // signing can go on now
  std::string State{"UNAVAILABLE"};
};

struct UIQueue {
  int Depth = 0;
  int Capacity = 0;
  int Active = 0;
  std::int64_t OldestQueuedMs = 0;
};

struct UILastInv {
  std::string Number{};  // omitted when empty
};

struct UIAudit {
  bool Required = false;
  std::string Remote{"Mirovanje"};
  std::string Local{"Mirovanje"};
  std::string Poa{"Mirovanje"};
  std::int64_t Pending = 0;
  double UsagePercent = 0;
  std::int64_t Quarantine = 0;
  std::uint64_t FiscalizedAmount = 0;
  std::uint64_t AmountLimit = 0;
  base::Time LastCompletedAt{};
};

struct UIStorage {
  std::string Tier{};  // NORMAL, LOW, CRITICAL, NO_SPACE; empty when unknown
  std::uint64_t FreeBytes = 0;
  double FreePercent = 0;
};

struct UITaxCore {
  std::string Status{"UNKNOWN"};  // ONLINE, OFFLINE or UNKNOWN (no worker)
  std::string Mode{};             // omitted when empty
  base::Time LastSuccessAt{};
};

struct UITimeCheck {
  std::string Server{};  // omitted when empty
  std::int64_t OffsetMs = 0;
  base::Time CheckedAt{};
  bool OK = false;
  std::string Error{};  // omitted when empty
};

// Quarantined packages by why they were set aside, from their state files;
// those whose state gives no reason are the rest of QuarantineCount.
struct UIQuarantineReasons {
  std::int64_t RejectedByTaxCore = 0;  // the uploader's reasons: TaxCore refused them for good
  std::int64_t CorruptedPackage = 0;   // the file no longer decoded
  std::int64_t PackageNameTaken = 0;   // rebuilt by recovery while a file that is no package held its name
};

struct UIRecovery {
  std::int64_t UnresolvedSignIntents = 0;
  std::int64_t AmbiguousOperations = 0;
  std::int64_t QuarantineCount = 0;
  UIQuarantineReasons QuarantineReasons{};
  bool Warning = false;
};

struct UICommand {
  bool Active = false;
  std::string Name{};  // omitted when empty
};

struct UIState {
  OverallStatus Overall{};
  bool ReadyToSign = false;
  std::string Version{};
  std::string Manufacturer{};
  std::string Model{};
  std::string SerialNumber{};  // omitted when empty
  std::string Commit{};        // omitted when empty
  std::string BuildTime{};     // omitted when empty
  std::string Uptime{};
  bool FakeMode = false;
  bool Ready = false;
  std::string CardMode{};     // omitted when empty
  std::string Environment{};  // omitted when empty
  std::string Mode{};         // omitted when empty
  std::string DataDir{};      // omitted when empty
  UIReader Reader{};
  UICard Card{};
  UIPin Pin{};
  UICert Certificate{};
  UIFiscal Fiscal{};
  bool Initialized = false;  // the card has tax rates
  UIQueue Queue{};
  UILastInv LastInvoice{};
  UIAudit Audit{};
  UIStorage Storage{};
  UITaxCore TaxCore{};
  std::string TimeSync{"SYNCED"};
  std::optional<UITimeCheck> TimeCheck{};  // absent before the first check
  UIRecovery Recovery{};
  UICommand Command{};
  std::vector<OperatorEvent> Events{};  // newest first, at most 10; omitted when empty
  bool TestInvoiceEnabled = false;
};

void WriteJSON(base::json::Writer& w, const UIState& s);
base::Result<std::string> Encode(const UIState& s);

// The document as a client reads it: the verdict, readyToSign, version,
// uptime, fakeMode, ready, and the sections reader, card, pin, queue, audit
// (required, remote, local, poa, pending), storage (tier, freeBytes,
// freePercent), taxCore (status, mode) and command; any other member is
// ignored. Names match in any letter case; a missing member reads as empty,
// false or 0 (not as the defaults above), null leaves it so. A value of the wrong kind fails as Go's
// decoder does ("json: cannot unmarshal string into Go struct field
// UIState.queue.depth of type int").
base::Result<UIState> DecodeUIState(const base::json::Value& doc);

// The verdict over the document built so far: the first condition of a
// fixed list that holds (STARTING, RECOVERY_REQUIRED, READER_NOT_AVAILABLE,
// CARD_NOT_PRESENT, STORAGE_CRITICAL, NOT_INITIALIZED, PIN_BLOCKED,
// PIN_REQUIRED, AUDIT_REQUIRED, READY), and whether invoices can be signed.
std::pair<OverallStatus, bool> DeriveOverall(const UIState& s);

// "Problem sa fiskalnim podacima: " + the parts for quarantined packages,
// unfinished sign intents and ambiguous operations that are above 0,
// joined by "; ", + ". Kontaktirajte podršku.". Quarantined packages have
// one part per reason (TaxCore's rejection, a corrupted file, a rebuild
// whose name was taken, then the rest, whose reason is not recorded).
std::string RecoveryDetail(std::int64_t unresolved_sign_intents, std::int64_t ambiguous_operations,
                           std::int64_t quarantined_packages, const UIQuarantineReasons& reasons);

// pin.state for a session's PIN state: VERIFIED, BLOCKED, or REQUIRED for
// a PIN still to be entered (UNVERIFIED, REJECTED, VERIFYING, AMBIGUOUS).
std::string_view ShownPINState(card::PinState state);

// The last SNTP check as shown: offset in whole milliseconds truncated
// toward zero, ok under 2 s either way.
UITimeCheck ShownTimeCheck(const clock::NTPCheck& check);

// The worker's upload state: uploading, waiting for TaxCore, idle or
// packages waiting.
std::string_view RemoteAuditLabel(const remote::Metrics& m);
// The proof-of-audit cycle state.
std::string_view POALabel(std::string_view cycle_state);
// The local audit export's state.
std::string_view LocalAuditLabel(std::string_view state);
// The card gate's holder as the operator sees it; none for the routine
// operations (signing, amount status, PIN) and for a free gate.
std::optional<std::string> ShownGateHolder(std::string_view label);

// Time since started, whole seconds, in Go's duration text ("3m7s").
std::string Uptime(const base::Time& started, const base::Time& now);

}  // namespace mizo::api
