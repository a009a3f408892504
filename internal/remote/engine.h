// The command engine: executes the commands that TaxCore queues for a device
// and reports each outcome back.
//
// Commands come from the answers of the SDC operations (Ingest, Process),
// from a local-audit medium (ExecuteLocal) and from the TaxCore tools. Every
// command goes through the command journal, so it is applied at most once per
// payload, and an outcome that could not be reported is reported by a later
// ReconcileReports. A failing command is no error of the engine: it is
// journaled FAILED with its message and reported unsuccessful. Errors of the
// engine are those that leave the command queued at TaxCore (no id, another
// card's command, journal and report failures).
//
// Types: 0 SetTaxRates, 1 SetTimeServerURL, 2 SetVerificationURL, 4 (a
// deprecated no-op), 5 ForwardProofOfAudit, 7 SetTaxCoreConfiguration,
// 8 ForwardSecureElementDirective; any other is refused as unsupported.
//
// CommandEngine is a value record with no lock and no memory state of its own;
// copy it into the worker and the local audit. Writes of a card's files are
// serialised by the card's writer lock (storage/cardlock.h); card work runs
// under the card gate ("SE DIRECTIVE" here, "END AUDIT" in the orchestrator).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/commands/journal.h"
#include "internal/remote/deviceconfig.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/sdc.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"
#include "internal/tax/rates.h"

namespace mizo::remote {

// The bound card session as the card runtime hands it out.
struct BoundSession {
  std::shared_ptr<card::Session> Session{};
  secureelement::CapabilityProfile Profile{};
  bool OK{false};  // a usable session exists
};

// Gives the bound card session; used by the engine and the synchronisation
// worker. Must be safe to call from any thread.
using SessionProvider = std::function<BoundSession()>;

// Where SetTimeServerURL records the time server for a clock task. Shared
// between copies of an engine; the fields are guarded by mu.
struct TimeSyncState {
  std::mutex mu;
  std::string ServerURL{};    // guarded by mu
  base::Time LastConfigAt{};  // guarded by mu
  bool OSClockSynced{false};  // guarded by mu
};

struct CommandEngine {
  commands::Journal Journal{};
  std::shared_ptr<RemoteClient> Client{};  // for reports
  tax::Store Rates{};
  ConfigStore Config{};
  std::string Environment{};  // under which tax rates are stored
  secureelement::Service SE{};
  POAOrchestrator POA{};
  SessionProvider Session{};  // no provider: no session
  std::function<void(const std::string& prefix)> ApplyVerificationURL{};  // optional
  std::shared_ptr<TimeSyncState> TimeSync{};                             // optional
  std::shared_ptr<base::Logger> Log{};     // the default logger when null
  std::function<base::Time()> Now{};       // the system clock when empty; used in UTC
  std::shared_ptr<card::Gate> Gate{};      // card work runs without a gate when null
  EnsureSEAuthFunc EnsureSEAuth{};         // optional; before a directive

  // Process for every command in order, all of them whatever fails; the
  // first error.
  base::Result<void> Ingest(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                            const std::vector<Command>& cmds) const;
  // ExecuteOnly, then the report of a new outcome (or, at least 90 s after
  // the last report, of a stored one that TaxCore sent again).
  base::Result<void> Process(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                             const Command& cmd) const;
  // Journals and runs the command of card uid; reports nothing.
  commands::EntryResult ExecuteOnly(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                    const Command& cmd) const;
  // The same for a command read from a local-audit medium, with its own
  // owner text and log events; the outcome is reported by a later
  // ReconcileReports.
  commands::EntryResult ExecuteLocal(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                     const Command& cmd) const;
  // Reports every EXECUTED or FAILED entry of the card; returns how many
  // entries still wait (RECEIVED, EXECUTING, and those whose report failed).
  // Only a journal listing error is an error.
  base::Result<int> ReconcileReports(const base::Context& ctx, std::string_view uid,
                                     std::uint64_t session_id) const;

 private:
  base::Result<std::string> execute(const base::Context& ctx, std::string_view uid, const Command& cmd) const;
  commands::EntryResult executeVia(const base::Context& ctx, std::string_view uid, const Command& cmd,
                                   bool local) const;
  base::Result<void> report(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                            commands::Command& entry, bool success, std::string_view event) const;
  BoundSession session() const;
  base::Time now() const;
  std::shared_ptr<base::Logger> log() const;
};

// Display names of TaxCore command types, one text per type the engine
// handles and one for every other type (4 included). The type is compared
// in full; a caller that names the journal's form passes the low 8 bits.
struct CommandNames {
  std::string_view SetTaxRates;                    // 0
  std::string_view SetTimeServerURL;               // 1
  std::string_view SetVerificationURL;             // 2
  std::string_view ForwardProofOfAudit;            // 5
  std::string_view SetTaxCoreConfiguration;        // 7
  std::string_view ForwardSecureElementDirective;  // 8
  std::string_view Other;

  std::string_view operator()(std::int64_t type) const;
};

// The command's display name in the diagnostic log ("Poreske stope", ...).
std::string_view CommandName(std::int64_t type);

}  // namespace mizo::remote
