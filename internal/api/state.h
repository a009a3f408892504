// The diagnostic state document (GET /api/v3/state): the raw card-session
// states, PIN guard flags, storage, recovery, clock and queue figures, for
// support rather than for the operator's verdict (that is UIState). The
// `support snapshot` command saves it.
//
// JSON: keys in declaration order; keys noted "omitted when empty" are left
// out for "", 0, an absent value; times are always written (the zero time
// of year 1 when never set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/fiscalqueue/queue.h"

namespace mizo::api {

// One storage inspection of the data directory; every key always written.
struct StorageHealth {
  std::string Path{};   // the inspected root
  std::string State{};  // NORMAL, LOW, CRITICAL or NO_SPACE
  std::uint64_t FreeBytes = 0;
  double FreePercent = 0;
  std::int64_t AuditPendingCount = 0;  // pending audit packages of all cards
  std::int64_t QuarantineCount = 0;
  std::int64_t IntentCount = 0;
  std::int64_t LogBytes = 0;
  std::int64_t TempFiles = 0;
};

struct RecoveryHealth {
  std::int64_t UnresolvedSignIntents = 0;  // sign-intent files of all cards
  std::int64_t AmbiguousOperations = 0;    // never below 0
  base::Time LastStartupReconciliation{};
};

struct TimeSyncHealth {
  std::string State{};  // SYNCED, UNSYNCED or STEPPED_BACK
  base::Time Now{};     // the time just recorded with the clock monitor
  std::int64_t BackwardSteps = 0;       // omitted when 0
  std::int64_t LastBackwardJumpMs = 0;  // omitted when 0
};

struct State {
  std::string ServiceVersion{};
  std::string Uptime{};
  bool FakeMode = false;
  bool ReaderPresent = false;
  std::string ReaderName{};  // omitted when empty
  bool CardPresent = false;
  std::string CardUID{};           // "cardUid", omitted when empty
  std::uint64_t CardSessionID = 0;  // "cardSessionId", omitted when 0
  std::string SEVersion{};         // omitted when empty
  std::string ATR{};               // lower-case hexadecimal, omitted when empty
  std::string PinState{"UNVERIFIED"};
  std::optional<std::uint8_t> PinTriesLeft{};  // omitted when unknown
  std::string IdentityState{"UNRESOLVED"};
  std::string CertificateState{"VALID"};
  base::Time CertificateValidTo{};
  std::string PKIState{"NOT_READY"};
  bool PKICertificateLoaded = false;
  base::Time PKICertificateValidTo{};
  std::string TaxCoreAuthState{"NOT_AUTHENTICATED"};
  base::Time TaxCoreTokenExpiresAt{};
  bool PinRejected = false;   // the PIN guard holds a refused candidate
  bool PinAmbiguous = false;  // the PIN guard's last attempt has no known outcome
  bool PinBlocked = false;
  std::string FiscalState{"READY"};
  base::Time LastSuccessfulAPDUAt{};
  std::optional<std::string> CurrentOperation{};  // the card gate's holder; null when free
  bool FiscalizationInProgress = false;
  std::string SchemaVersion{};
  bool Ready = false;
  base::Time StartedAt{};
  std::string Commit{};     // omitted when empty
  std::string BuildTime{};  // omitted when empty
  std::optional<StorageHealth> Storage{};          // without a data directory: omitted
  std::optional<RecoveryHealth> Recovery{};        // without a data directory: omitted
  std::optional<TimeSyncHealth> TimeSync{};        // without a clock monitor: omitted
  std::optional<fiscalqueue::Metrics> FiscalQueue{};  // without a queue: omitted
  std::string CardMode{};           // omitted when empty
  std::string TaxCoreMode{};        // omitted when empty
  std::string Environment{};        // omitted when empty
  std::string LastInvoiceNumber{};  // omitted when empty
};

void WriteJSON(base::json::Writer& w, const State& s);
base::Result<std::string> Encode(const State& s);

}  // namespace mizo::api
