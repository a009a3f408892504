// The local HTTP API: one Server shared by every endpoint handler.
//
// The service program fills a Settings, builds the Server from it, marks it
// ready and serves the handler that Routes returns. Settings never change
// afterwards and are read without a lock. What changes while the service
// runs (the card in use, the session PIN, the TaxCore key, the response
// cache) is private, behind the operations below; each takes the server's
// lock only to copy or replace values, never across card work, file access,
// log writes or hook calls (hooks are copied under the lock and called after
// releasing it).
//
// The handlers and their state live in Server::Impl (server_internal.h), one
// source file per endpoint family; this header holds what the service
// program uses. Handlers of different connections run concurrently; every
// public operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/events.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/diag/diag.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/httpserver/response.h"
#include "internal/localaudit/snapshot.h"
#include "internal/pin/policy.h"
#include "internal/remote/deviceconfig.h"
#include "internal/remote/metrics.h"

namespace mizo::analyzertrace {
class Recorder;
}  // namespace mizo::analyzertrace

namespace mizo::card {
class Gate;
class Manager;
class Session;
}  // namespace mizo::card

namespace mizo::clock {
class Monitor;
class NTPChecker;
}  // namespace mizo::clock

namespace mizo::fiscalqueue {
struct Metrics;
}  // namespace mizo::fiscalqueue

namespace mizo::localaudit {
struct ExportResult;
}  // namespace mizo::localaudit

namespace mizo::secureelement {
struct CapabilityProfile;
}  // namespace mizo::secureelement

namespace mizo::api {

// The documents, each in its own header (status.h, uistate.h).
struct SDCStatus;
struct UIState;

// What the service program decides before the API serves.
struct Settings {
  std::shared_ptr<card::Manager> Manager;  // the one open card session
  // The PIN retry guard: Store.Dir = the data directory, MinimumTries from
  // the configuration.
  pin::Policy PIN;
  // The process-wide card gate; the Server makes one when none is given.
  std::shared_ptr<card::Gate> Gate;
  // The signing engine as configured. The Server keeps its own copy, whose
  // TaxCore key it reads from each card session.
  fiscalization::Service Fiscal;
  remote::ConfigStore Config;  // device configuration of the cards
  fiscallog::Logger Log;       // absent: events are dropped
  std::string Version;
  base::Time StartedAt{};
  bool FakeMode = false;
  std::string Make;
  std::string Model;
  std::string RegistrationCode;
  std::vector<std::string> SupportedLanguages;
  std::string Commit;
  std::string BuildTime;
  std::string DataDir;
  std::string Mode;
  // Storage inspection levels of the status documents: {M, 4 × M}.
  diag::Thresholds DiskThresholds;
  // The wall-clock monitor, fed only by the diagnostic state document; the
  // last SNTP check. Either may be absent.
  std::shared_ptr<clock::Monitor> ClockMon;
  std::shared_ptr<clock::NTPChecker> NTP;
  // The local audit export's progress; may be empty.
  std::function<localaudit::Snapshot()> LocalAudit;
  int FiscalQueueCapacity = 0;  // of the fiscal queue; 256 when not positive
  int LogRetentionDays = 0;
  bool EnableTestInvoiceUI = false;
  // The configured bind address ("127.0.0.1:5000"); requests naming its
  // host in their Host header are accepted besides IP literals and
  // "localhost".
  std::string BindAddress;
  // Asks the service to shut down; acted on once by the service. Called on
  // a thread of its own.
  std::function<void()> RequestShutdown;
  // Runs a local audit export into the folder (an empty one of the data
  // directory's "local-audit") and returns when it has ended, waiting first
  // while another export runs; ctx ends only that wait. Absent: the folder
  // export is not available.
  std::function<localaudit::ExportResult(const base::Context& ctx, const std::string& folder)> LocalAuditToFolder;
  // Serves GET "/" and what no other GET route takes; absent: the console
  // files built into the program (web::Handler). Tests put their own here.
  httpserver::Handler Console;
  // The analyzer trace recorder; absent: no tracing, and the analyzer-trace
  // endpoints answer 404.
  std::shared_ptr<analyzertrace::Recorder> Trace;
};

// What a bound card runtime gives the API; all empty while none is bound.
struct CardBinding {
  std::string CardMode{};     // "REAL", "FAKE" or ""
  std::string TaxCoreMode{};  // "REAL", "FAKE" or ""
  std::string Environment{};  // "SANDBOX", "PRODUCTION" or ""
  std::string TaxCoreURL{};
  std::function<void()> RequestAudit{};                     // the card's audit cycle, now
  std::function<void(const std::string&)> OnPINVerified{};  // told every verified PIN
  std::function<remote::Metrics()> RemoteMetrics{};         // the card's synchronisation worker
};

class Server {
 public:
  explicit Server(Settings settings);
  // Closes the fiscal queue and lets its worker finish what is queued.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of the whole API: the route table wrapped in its layers.
  // Creates the operator event buffer and the fiscal queue with its worker.
  // Call once, before serving and before DrainQueue.
  httpserver::Handler Routes();

  void SetReady(bool ready);

  // ---- the card in use (start-up and the card runtime).
  // The capability profile of the card in use; the zero profile when none.
  void SetProfile(const secureelement::CapabilityProfile& profile);
  void RecordReconciliation(base::Time at, int ambiguous);
  // Bind with the runtime's values; unbind with {}.
  void SetCardBinding(CardBinding runtime);
  // A PIN is held for the manager's current card session. Forgets a PIN
  // of an ended session.
  bool HasSessionPIN();
  // Forgets the session PIN (the card was removed or unbound).
  void ClearSessionPIN();
  // Whether a PC/SC reader is connected, and its name.
  void UpdateReaderPresence(bool present, std::string name);

  // ---- the card's TaxCore work (command engine, proof-of-audit
  // orchestrator, synchronisation worker).
  // Inside the card gate: selects the secure element, then verifies the
  // session PIN again when one is held for session.
  base::Result<void> EnsureSEAuth(const base::Context& ctx, card::Session& session,
                                  const secureelement::CapabilityProfile& profile);
  // The verification URL prefix of the invoices signed from now on.
  void SetVerificationURLPrefix(const std::string& prefix);
  // Replaces the card runtime's RemoteMetrics entry alone.
  void SetRemoteMetrics(std::function<remote::Metrics()> metrics);
  // The card gate: the Gate setting, or the one the Server made.
  std::shared_ptr<card::Gate> CardGate() const;

  // ---- shutdown: closes the fiscal queue (queued jobs still run) and waits
  // until it has drained or ctx ends; whether it drained. True without a
  // queue.
  bool DrainQueue(const base::Context& ctx);

  // ---- views for the operator documents.
  fiscalqueue::Metrics QueueMetrics() const;
  // Adds to the operator event buffer (made by Routes; nothing before).
  void AddOperatorEvent(std::string_view kind, std::string_view message);
  // The newest n operator events, newest first; n <= 0: all.
  std::vector<OperatorEvent> RecentEvents(int n) const;
  // The invoice number of the last response this service run answered.
  std::string LastInvoiceNumber() const;

  // ---- the status documents, built afresh from the server's state; never
  // fail (a source that cannot be read leaves its keys at their defaults).
  // Safe from any thread once Routes has run (the queue's figures are
  // missing before). The SDC status reads the card's amount status when the
  // card gate is free at that moment, and never waits for it; the others
  // touch no card.
  SDCStatus SDCStatusDocument();
  UIState UIStateDocument() const;

 private:
  friend class ServerPeer;  // tests
  class Impl;

  const std::unique_ptr<Impl> impl_;
};

}  // namespace mizo::api
