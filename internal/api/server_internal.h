// The API server's inside: the handlers, one source file per endpoint
// family, the state they share, and the request utilities. Only the api
// package's sources and tests include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/analyzertrace/recorder.h"
#include "internal/api/cache.h"
#include "internal/api/events.h"
#include "internal/api/server.h"
#include "internal/api/state.h"
#include "internal/api/status.h"
#include "internal/api/uistate.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/clock/monitor.h"
#include "internal/clock/ntp.h"
#include "internal/diag/diag.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscalization/timing.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscalqueue/queue.h"
#include "internal/httpserver/mux.h"
#include "internal/httpserver/response.h"
#include "internal/localaudit/snapshot.h"
#include "internal/localaudit/export.h"
#include "internal/pin/policy.h"
#include "internal/remote/deviceconfig.h"
#include "internal/remote/metrics.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"

namespace mizo::api {

// Request bodies are read whole up to this size (readBody).
inline constexpr int64_t kMaxBodyBytes = 1 << 20;

// The body limit of the local audit folder export (65 MiB).
inline constexpr int64_t kMaxLocalAuditUpload = 68157440;

// The bound of the response cache of the invoice lookup.
inline constexpr std::size_t kResponseCacheBound = 1000;

class CaptureWriter;

class Server::Impl {
 public:
  explicit Impl(Settings settings);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The operations of Server (server.h), which forwards to them.
  httpserver::Handler Routes();
  bool IsReady() const { return ready_.load() != 0; }
  void SetReady(bool ready) { ready_.store(ready ? 1 : 0); }
  void SetProfile(const secureelement::CapabilityProfile& profile);
  void RecordReconciliation(base::Time at, int ambiguous);
  void SetCardBinding(CardBinding runtime);
  bool HasSessionPIN();
  void ClearSessionPIN();
  void UpdateReaderPresence(bool present, std::string name);
  base::Result<void> EnsureSEAuth(const base::Context& ctx, card::Session& session,
                                  const secureelement::CapabilityProfile& profile);
  void SetVerificationURLPrefix(const std::string& prefix);
  void SetRemoteMetrics(std::function<remote::Metrics()> metrics);
  std::shared_ptr<card::Gate> CardGate() const { return gate_; }
  bool DrainQueue(const base::Context& ctx);
  fiscalqueue::Metrics QueueMetrics() const;
  void AddOperatorEvent(std::string_view kind, std::string_view message) { addEvent(kind, message); }
  std::vector<OperatorEvent> RecentEvents(int n) const;
  std::string LastInvoiceNumber() const;
  SDCStatus SDCStatusDocument();
  UIState UIStateDocument() const;
  State StateDocument();

 private:
  friend class ServerPeer;  // tests

  // The payload of a fiscal queue job: the decoded request (ID = the
  // RequestId) and the card UID when it was accepted. A job's outcome
  // carries a std::shared_ptr<const fiscalization::SignedInvoice>, shared
  // by every waiter rather than copied.
  struct InvoiceJob {
    fiscalization::Request req;
    std::string uid;
  };
  // How long the card steps of one signing took (the SIGN_TIMING line);
  // a step that was not needed stays zero.
  struct CardTiming {
    base::Duration gate_wait, select_se, pubkey, verify_pin, fiscal_sign;
  };

  // ---- handlers (maintenance.cpp, pin.cpp, invoice.cpp, lookup.cpp, routes.cpp).
  void health(httpserver::ResponseWriter& w, httpserver::Request& r);
  void readyz(httpserver::ResponseWriter& w, httpserver::Request& r);
  void diagShutdown(httpserver::ResponseWriter& w, httpserver::Request& r);
  void diagAudit(httpserver::ResponseWriter& w, httpserver::Request& r);
  void verifyPIN(httpserver::ResponseWriter& w, httpserver::Request& r);
  void invoice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r);
  void status(httpserver::ResponseWriter& w, httpserver::Request& r);
  void environmentParameters(httpserver::ResponseWriter& w, httpserver::Request& r);
  void attention(httpserver::ResponseWriter& w, httpserver::Request& r);
  void uiState(httpserver::ResponseWriter& w, httpserver::Request& r);
  void state(httpserver::ResponseWriter& w, httpserver::Request& r);
  void localAuditExport(httpserver::ResponseWriter& w, httpserver::Request& r);
  void localAuditExports(httpserver::ResponseWriter& w, httpserver::Request& r);
  void localAuditZip(httpserver::ResponseWriter& w, httpserver::Request& r);
  void notFound(httpserver::ResponseWriter& w, httpserver::Request& r);
  // testinvoice.cpp
  void testInvoicePage(httpserver::ResponseWriter& w, httpserver::Request& r);

  // ---- analyzer trace (trace.cpp), reports (reports.cpp), support snapshot
  // (snapshot.cpp); loopback clients only.
  void analyzerTraceStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void analyzerTraceStop(httpserver::ResponseWriter& w, httpserver::Request& r);
  void analyzerTraceStatus(httpserver::ResponseWriter& w, httpserver::Request& r);
  void analyzerTraceFiles(httpserver::ResponseWriter& w, httpserver::Request& r);
  void analyzerTraceDownload(httpserver::ResponseWriter& w, httpserver::Request& r);
  void reportsList(httpserver::ResponseWriter& w, httpserver::Request& r);
  void reportDownload(httpserver::ResponseWriter& w, httpserver::Request& r);
  void reportEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void supportSnapshotDownload(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The layer that records exchanges while a trace session records.
  httpserver::Middleware traceMiddleware();
  void traceExchange(analyzertrace::Recorder& recorder, const httpserver::Handler& next,
                     httpserver::ResponseWriter& w, httpserver::Request& r);
  analyzertrace::InvoiceAnalysis analyzeInvoice(std::string_view body, std::string_view request_id,
                                                const CaptureWriter& answer) const;
  // The fiscal log's files, newest first (at most limit; 0: all), with
  // their report ids.
  std::vector<analyzertrace::FileInfo> listReports(std::size_t limit) const;
  struct Report {
    std::string path;
    std::string name;
  };
  // The listed report of that id.
  std::optional<Report> resolveReport(std::string_view id) const;
  // The labels of every stored tax rate of the current card; none without
  // a card session or stored rates (labels are then not checked).
  std::optional<std::set<std::string>> activeTaxLabels() const;

  // ---- local audit folders (localaudit.cpp).
  // DATA/local-audit, where each folder export is one folder named by its id.
  std::string localAuditRoot() const;
  // The export root opened as a folder, never through a symbolic link; -1
  // (errno set) when it cannot be. The caller closes it.
  int openLocalAuditRoot() const;
  // A new, empty export folder named by the local time (then -2 ... -100
  // within one second): its path and id.
  base::Result<std::pair<std::string, std::string>> newExportDir() const;

  // ---- invoice endpoint helpers (invoice.cpp).
  void logInvoiceFailure(const std::string& request_id, const std::string& code);
  void writeDuplicateConflict(httpserver::ResponseWriter& w, const std::string& request_id);
  void logRecoveryBlocking(const fiscalization::RecoveryRequiredError& blocked);
  // Records and answers a response read back from the card's last invoice.
  void replayResponse(httpserver::ResponseWriter& w, const std::string& request_id,
                      fiscalization::FiscalResponse response);

  // ---- the fiscal queue's worker and events (queue.cpp).
  void startFiscalQueue();
  fiscalqueue::Outcome processInvoice(const base::Context& ctx, const fiscalqueue::Job& job);
  // The card session a job may be signed on: the current one, of the card
  // that accepted it, with a session PIN.
  base::Result<std::shared_ptr<card::Session>> sessionForJob(const InvoiceJob& job);
  // Signs req on session inside the card gate, timing each card step.
  base::Result<fiscalization::SignedInvoice> signInGate(const base::Context& ctx,
                                                         const std::shared_ptr<card::Session>& session,
                                                         const fiscalization::Request& req, CardTiming& card,
                                                         fiscalization::SignTiming& sign);
  // TaxCore's key belongs to the card's environment: read once per card
  // session, never reused for another card. Inside the card gate.
  base::Result<void> ensureTaxCoreKey(const base::Context& ctx, card::Session& session,
                                      const card::SessionSnapshot& snap, base::Duration& took);
  // Verifies the session PIN again (a refusal forgets it). Inside the card
  // gate.
  base::Result<void> reverifySessionPIN(const base::Context& ctx, card::Session& session,
                                        const card::SessionSnapshot& snap, base::Duration& took);
  void onQueueEvent(const fiscalqueue::Event& event);

  // The current card session's snapshot when its PIN is verified;
  // otherwise answers 400 "1300" (no session) or "1500" and gives none.
  std::optional<card::SessionSnapshot> verifiedCard(httpserver::ResponseWriter& w) const;

  // ---- the documents' helpers (status.cpp, uistate.cpp, state.cpp).
  // The fields under mu_ that the documents read, copied at one moment.
  struct Guarded {
    bool reader_present = false;
    std::string reader_name;
    CardBinding runtime;
    base::Time last_reconcile;
    int ambiguous = 0;
    std::string last_invoice;
    secureelement::CapabilityProfile profile;
  };
  Guarded guarded() const;
  // The card's quarantined packages, by reason, and its sign intent (1
  // when the file exists).
  UIRecovery cardRecovery(const std::string& uid) const;
  // The quarantined packages of every card, by reason.
  UIQuarantineReasons quarantineReasons() const;

  // ---- state accessors (server.cpp, lookup.cpp); each takes mu_ for the copy.
  // The session PIN belongs to one card session (its UID and number): it
  // is absent for any other session and for a session that has ended, and
  // forgotten once a later session asks for it.
  void setSessionPIN(const card::SessionSnapshot& owner, std::string pin);
  std::string sessionPIN(const card::SessionSnapshot& session);
  // Forgets the session PIN when it belongs to owner's session.
  void dropSessionPIN(const card::SessionSnapshot& owner);
  secureelement::CapabilityProfile profile() const;
  CardBinding cardBinding() const;
  fiscalization::Service fiscal() const;
  // Caches the invoice's JSON form under request_id and as the latest one,
  // and takes its invoice number as the last one. An empty request_id only
  // replaces the latest entry.
  void recordLastInvoice(const std::string& request_id, const fiscalization::SignedInvoice& invoice);
  // The fiscal log, or an inert one.
  const fiscallog::Logger& log() const { return settings_.Log; }
  void addEvent(std::string_view kind, std::string_view message);

  // Runs step inside the card gate as label. ctx bounds only the wait for
  // the gate; the step gets a context that never ends, so a card exchange
  // once begun is never abandoned halfway (that would close the session as
  // ambiguous).
  base::Result<void> onCard(const base::Context& ctx, std::string_view label,
                            const std::function<base::Result<void>(const base::Context&)>& step);

  const Settings settings_;
  const std::shared_ptr<card::Gate> gate_;
  const secureelement::Service se_{};  // stateless
  std::atomic<int32_t> ready_{0};
  // Made by Routes before any handler runs, then only read.
  std::unique_ptr<EventBuffer> events_;
  httpserver::Handler console_;  // the Console setting or the built-in files
  std::unique_ptr<fiscalqueue::Queue> queue_;

  // Serialises the support snapshot endpoint.
  std::mutex snapshotMu_;

  mutable std::mutex mu_;
  // guarded by mu_: the signing engine; its TaxCore key is replaced per card
  // session, so the worker signs with a copy.
  fiscalization::Service fiscal_;
  // guarded by mu_: the card session whose TaxCore key fiscal_ holds.
  struct {
    std::string uid;
    uint64_t session = 0;
  } taxCoreKeyOwner_;
  secureelement::CapabilityProfile profile_;  // guarded by mu_
  CardBinding cardBinding_;                   // guarded by mu_
  base::Time lastReconcile_{};                // guarded by mu_
  int ambiguousOps_ = 0;                      // guarded by mu_
  bool readerPresent_ = false;                // guarded by mu_
  std::string readerName_;                    // guarded by mu_
  // guarded by mu_: the verified PIN and the card session it belongs to.
  struct {
    std::string uid;
    uint64_t session = 0;
    std::string pin;  // empty: none
  } sessionPIN_;
  std::string recoveryBlockLogged_;  // guarded by mu_: UID/request id/state
  std::string lastInvoiceNumber_;    // guarded by mu_
  // guarded by mu_: the JSON forms of the responses of this service run by
  // RequestId, "" the latest; one response recorded under two keys is held
  // once. Only the answer's bytes are kept: the decoded response would
  // double the memory of a full cache.
  BoundedCache<std::shared_ptr<const std::string>> lastInvoices_{kResponseCacheBound};
};

// ---- shared request utilities.

// Writes status and value (compact JSON text) with Content-Type
// "application/json" and one line end.
void writeJSON(httpserver::ResponseWriter& w, int status, std::string_view json);
// 200 with a document's JSON; a document that could not be encoded (a
// time beyond year 9999) is 500 {"error":"internal error"}.
void writeDocument(httpserver::ResponseWriter& w, const base::Result<std::string>& json);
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
// For endpoints that hand out logs, traces and snapshots: true for a
// loopback peer; otherwise answers 403 and returns false.
bool loopbackOnly(httpserver::ResponseWriter& w, const httpserver::Request& r);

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
