// The local HTTP API: one Server record shared by every endpoint handler.
//
// The service program fills the "start" fields, marks the server ready,
// calls Routes once and serves the returned handler. Fields marked
// "guarded by mu" change while the service runs (card runtime bind and
// unbind, reader presence); read and write them only with mu held, and call
// a hook (std::function) only on a copy taken under mu, after releasing it.
// mu is held only to copy or replace values: never across card work, file
// access, log writes or hook calls.
//
// Handlers of different connections run concurrently; every method here is
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/cache.h"
#include "internal/base/errors.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscalqueue/queue.h"
#include "internal/httpserver/mux.h"
#include "internal/httpserver/response.h"
#include "internal/pin/policy.h"
#include "internal/remote/deviceconfig.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"

namespace mizo::card {
class Manager;
}  // namespace mizo::card

namespace mizo::api {

// Request bodies are read whole up to this size (readBody).
inline constexpr int64_t kMaxBodyBytes = 1 << 20;

// The bound of the response cache of the invoice lookup.
inline constexpr std::size_t kResponseCacheBound = 1000;

// One entry of the operator event buffer; JSON keys "seq", "at", "kind",
// "message".
struct OperatorEvent {
  uint64_t Seq = 0;
  base::Time At{};
  std::string Kind{};     // upper-case words joined by underscores
  std::string Message{};  // operator text, Serbian in Latin script

  friend bool operator==(const OperatorEvent&, const OperatorEvent&) = default;
};

// The compact JSON of an event.
std::string EncodeOperatorEvent(const OperatorEvent& e);

// The operator events that the console shows: at most `cap` of them, oldest
// first; a run of events of one kind is kept once. Own lock.
class eventBuffer {
 public:
  explicit eventBuffer(std::size_t cap, std::function<base::Time()> now = {});

  void add(std::string_view kind, std::string_view message);
  // The newest n events, newest first; n <= 0 or beyond the count: all.
  std::vector<OperatorEvent> recent(int n) const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  std::function<base::Time()> now_;
  std::vector<OperatorEvent> items_;  // guarded by mu_; oldest first
  uint64_t seq_ = 0;                  // guarded by mu_
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- start fields: set before Routes, never changed afterwards.
  std::shared_ptr<card::Manager> Manager;  // the one open card session
  secureelement::Service SE;               // stateless
  // The PIN retry guard: Store.Dir = the data directory, MinimumTries from
  // the configuration.
  pin::Policy PIN;
  // The process-wide card gate; Routes creates one when none was given.
  std::shared_ptr<card::Gate> Gate;
  // The signing engine. Fiscal.Config.VerificationURLPrefix and
  // Fiscal.TaxCorePublicKey change while serving: guarded by mu (use
  // SetVerificationURLPrefix; the fiscal worker reads the key from each
  // card session). The rest is a start field.
  fiscalization::Service Fiscal;
  remote::ConfigStore Config;              // device configuration of the cards
  fiscallog::Logger Log;                   // absent: events are dropped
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
  int FiscalQueueCapacity = 0;  // of the fiscal queue; 256 when not positive
  // The one fiscal queue, made by Routes (ensureFiscalQueue). At shutdown
  // the service closes it and waits for Drained; destroying the Server
  // closes it and processes what is queued first.
  std::unique_ptr<fiscalqueue::Queue> Queue;
  int LogRetentionDays = 0;
  bool EnableTestInvoiceUI = false;
  // The configured bind address ("127.0.0.1:5000"); requests naming its
  // host in their Host header are accepted besides IP literals and
  // "localhost".
  std::string BindAddress;
  // Asks the service to shut down; acted on once by the service.
  std::function<void()> RequestShutdown;
  // Serves GET "/" and what no other GET route takes (the console files).
  // Until the console is wired, every such request is "404 page not found".
  httpserver::Handler Console;

  // ---- changed while serving.
  mutable std::mutex mu;
  std::function<void()> RequestAudit;                    // guarded by mu
  std::function<void(const std::string&)> OnPINVerified;  // guarded by mu
  std::string CardMode;                                  // guarded by mu: "REAL", "FAKE" or ""
  std::string TaxCoreMode;                               // guarded by mu
  std::string Environment;                               // guarded by mu: "SANDBOX", "PRODUCTION" or ""
  std::string TaxCoreURL;                                // guarded by mu

  // ---- accessors (each takes mu for the copy alone).
  void UpdateReaderPresence(bool present, std::string name);
  std::pair<bool, std::string> ReaderStatus() const;
  void RecordReconciliation(base::Time at, int ambiguous);
  bool IsReady() const { return ready_.load() != 0; }
  void SetReady(bool ready) { ready_.store(ready ? 1 : 0); }
  // The session PIN belongs to one card session (its UID and number): it is
  // absent for any other session and for a session that has ended, and it
  // is forgotten once a later session asks for it. The card runtime calls
  // ClearSessionPIN when the card is removed or unbound.
  void setSessionPIN(const card::SessionSnapshot& owner, std::string pin);
  std::string getSessionPIN(const card::SessionSnapshot& session);
  // A PIN is held for the manager's current session.
  bool HasSessionPIN();
  void ClearSessionPIN();
  // The capability profile of the card in use; the zero profile when none.
  void SetProfile(const secureelement::CapabilityProfile& profile);
  secureelement::CapabilityProfile getProfile() const;
  // The verification URL prefix of the next signed invoices.
  void SetVerificationURLPrefix(std::string prefix);
  // Selects the secure element and, when a PIN is held for session,
  // verifies it again (a refusal forgets the PIN). For card work of other
  // components inside the card gate.
  base::Result<void> EnsureSEAuth(const base::Context& ctx, const std::shared_ptr<card::Session>& session,
                                  const secureelement::CapabilityProfile& profile);
  std::string getLastInvoiceNumber() const;
  // Caches response under request_id and as the latest one, and takes its
  // invoice number as the last one. An empty request_id only replaces the
  // latest entry.
  void recordLastInvoice(const std::string& request_id, const fiscalization::FiscalResponse& response);

  // The fiscal log, or an inert one.
  fiscallog::Logger log() const;

  // Operator events: added when the buffer exists (Routes creates it).
  void AddOperatorEvent(std::string_view kind, std::string_view message) { addEvent(kind, message); }
  void addEvent(std::string_view kind, std::string_view message);
  std::vector<OperatorEvent> RecentEvents(int n) const;

  // The handler of the whole API: the route table wrapped in its layers.
  // Call once, after the start fields are set.
  httpserver::Handler Routes();

  // ---- handlers (each bound to this record by Routes).
  void health(httpserver::ResponseWriter& w, httpserver::Request& r);
  void readyz(httpserver::ResponseWriter& w, httpserver::Request& r);
  void diagShutdown(httpserver::ResponseWriter& w, httpserver::Request& r);
  void diagAudit(httpserver::ResponseWriter& w, httpserver::Request& r);
  void lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void verifyPIN(httpserver::ResponseWriter& w, httpserver::Request& r);
  void invoice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void notFound(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Creates what the handlers share when it is missing: the card gate, the
  // operator event buffer (capacity 100) and the fiscal queue with its
  // worker (StartFiscalQueue with a context that never ends).
  void ensureFiscalQueue();
  // Creates the gate when missing, then a new fiscal queue of capacity
  // whose worker signs each job (processInvoice) on worker_ctx.
  void StartFiscalQueue(const base::Context& worker_ctx, int capacity);

  // Runs step inside the card gate as label (directly without a gate). ctx
  // bounds only the wait for the gate; the step gets a context that never
  // ends, so a card exchange once begun is never abandoned halfway (that
  // would close the session as ambiguous).
  base::Result<void> onCard(const base::Context& ctx, std::string_view label,
                            const std::function<base::Result<void>(const base::Context&)>& step);

 private:
  // The payload of a fiscal queue job: the decoded request (ID = the
  // RequestId) and the card UID when it was accepted.
  struct invoiceJob {
    fiscalization::Request req;
    std::string uid;
  };

  fiscalqueue::Outcome processInvoice(const base::Context& ctx, const fiscalqueue::Job& job);
  void onQueueEvent(const fiscalqueue::Event& event);
  void logInvoiceFailure(const std::string& request_id, const std::string& code);
  void writeDuplicateConflict(httpserver::ResponseWriter& w, const std::string& request_id);
  void logRecoveryBlocking(const fiscalization::RecoveryRequiredError& blocked);
  void writeResponse(httpserver::ResponseWriter& w, const fiscalization::FiscalResponse& response);
  // A copy of Fiscal taken under mu.
  fiscalization::Service fiscal() const;
  // Forgets the session PIN when it belongs to owner's session.
  void dropSessionPIN(const card::SessionSnapshot& owner);

  std::atomic<int32_t> ready_{0};
  std::shared_ptr<eventBuffer> events_;  // created by ensureFiscalQueue; own lock

  bool readerPresent_ = false;             // guarded by mu
  std::string readerName_;                 // guarded by mu
  base::Time lastReconcile_{};             // guarded by mu
  int ambiguousOps_ = 0;                   // guarded by mu
  // guarded by mu: the verified PIN and the card session it belongs to.
  struct SessionPIN {
    std::string uid;
    uint64_t session = 0;
    std::string pin;  // empty: none
  } sessionPIN_;
  secureelement::CapabilityProfile profile_;  // guarded by mu
  // guarded by mu: the card session whose TaxCore key Fiscal holds.
  struct {
    std::string uid;
    uint64_t session = 0;
  } taxCoreKeyOwner_;
  std::string recoveryBlockLogged_;  // guarded by mu: UID/request id/state
  std::string lastInvoiceNumber_;          // guarded by mu
  // guarded by mu: responses of this service run by RequestId, "" the
  // latest; one response recorded under two keys is held once.
  BoundedCache<std::shared_ptr<const fiscalization::FiscalResponse>> lastInvoices_{kResponseCacheBound};
};

// ---- shared request utilities.

// Writes status and value (compact JSON text) with Content-Type
// "application/json" and one line end.
void writeJSON(httpserver::ResponseWriter& w, int status, std::string_view json);
// {"error": message}.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view message);
// The bare official code as a JSON string, Content-Type
// "application/json; charset=utf-8", no line end.
void writeCode(httpserver::ResponseWriter& w, int status, std::string_view code);
// The whole body, at most kMaxBodyBytes; otherwise (or when reading fails)
// answers 400 "2806" and returns nothing: the caller then just returns.
std::optional<std::string> readBody(httpserver::ResponseWriter& w, httpserver::Request& r);
// The peer is on a loopback address (its "ip:port" names one).
bool fromLoopback(const httpserver::Request& r);

// The PIN in a PIN request body: {"pin": "..."} (any letter case), a JSON
// string, or the raw text without surrounding blanks and double quotes.
std::string parsePIN(std::string_view body);

// Whether two members of one object anywhere in the body's first JSON value
// have names equal without regard to ASCII letter case.
bool hasCaseCollision(std::string_view body);

// The HTTP status and official code of an error, by the first kind found
// in its chain in a fixed order; (200, "0000") for no error.
std::pair<int, std::string> officialCode(const base::Error& err);

}  // namespace mizo::api
