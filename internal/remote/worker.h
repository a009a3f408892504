// The synchronisation worker: one per bound card, on a thread of its own.
//
// Periodically, and at once when woken, it runs one cycle for the card:
// report the outcomes of executed commands, finish pending proof-of-audit
// submissions, upload audit packages, tell TaxCore the device is online and
// execute the commands that come back, run the proof-of-audit check when the
// card session is at hand, watch whether the device has its tax rates, and
// fill the Metrics record that the operator status document reads. Each
// step runs under its own time limit (CallTimeout) derived from the worker's
// context; a step's error is logged and the next step runs.
//
// A step that throws ends its cycle: the fault is logged, counted in
// PanicCount, and the next tick runs a full cycle. Ticks that fall while a
// cycle runs start one further cycle, never more; so do wake-ups (Trigger,
// RequestAudit), however many arrive.
//
// Ownership: a Worker is shared-owned (the task that runs it holds it), and
// so is everything it reaches (client, stores, session), so a worker whose
// context ended can still send its one NotifyOnline(false), on a fresh
// context, after its owner let it go.
//
// Threads: Run (and so every cycle) on one task; Trigger, RequestAudit and
// Metrics from any thread. The worker's lock guards the metrics record and
// the wake flag only and is never held while a step runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscallog/suppress.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/engine.h"
#include "internal/remote/metrics.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/sdc.h"
#include "internal/remote/uploader.h"
#include "internal/taxcore/identity.h"

namespace mizo::remote {

// The card session on whose behalf the worker calls TaxCore; none while no
// usable one exists. Must be safe to call from the worker's thread.
using IdentityFunc = std::function<std::optional<taxcore::Identity>()>;

// What the builder of a worker fills (the card runtime, development mode).
struct WorkerConfig {
  std::shared_ptr<RemoteClient> Client{};  // status and command calls
  remote::Uploader Uploader{};             // the same client; batch 50
  CommandEngine Commands{};
  POAOrchestrator POA{};
  SessionProvider Session{};  // may be empty: no audit step
  IdentityFunc Identity{};    // empty: never usable
  base::Duration Interval{};     // the cycle period; 120 s when not positive
  base::Duration CallTimeout{};  // the limit of one step; 30 s when not positive
  std::shared_ptr<base::Logger> Log{};  // the default logger when null
  // The worker's own fiscal events; absent: none, except those of the
  // suppressor, which writes to its own log.
  fiscallog::Logger FiscalLog{};
  // Keys "taxcore-waiting-pin", "taxcore-offline", "device-unconfigured".
  // Null: the online failures and the unconfigured device write their
  // diagnostic lines only.
  std::shared_ptr<fiscallog::Suppressor> Suppress{};
};

class Worker {
 public:
  explicit Worker(WorkerConfig config);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs a cycle at once, then one per tick or wake-up, until ctx ends;
  // then announces the device offline (one call, on a fresh context limited
  // to CallTimeout) and returns. Never throws.
  void Run(const base::Context& ctx);
  // One cycle. Never throws: a fault ends the cycle and is counted.
  void RunOnce(const base::Context& ctx);
  // A cycle now: the operator has entered the PIN.
  void Trigger();
  // A proof-of-audit check with a manual request, in the next cycle that
  // has the card session.
  void RequestAudit();
  // A copy of the metrics record.
  remote::Metrics Metrics() const;
  // Copies of the worker's command engine and proof-of-audit orchestrator,
  // for a local audit export of the same card (copies share client and
  // stores).
  CardWork Work() const { return {.Commands = cfg_.Commands, .POA = cfg_.POA}; }

 private:
  // What one cycle found, for the metrics at its end.
  struct CycleFigures {
    bool online{false};
    AmountUsage amount{};
    UploadResult upload{};
  };

  base::Duration interval() const;
  base::Duration callTimeout() const;
  std::shared_ptr<base::Logger> log() const;
  // Offers one wake-up; wake-ups already pending absorb it.
  void wake();
  // Runs step with a context derived from ctx that ends after CallTimeout.
  void bounded(const base::Context& ctx, const std::function<void(const base::Context&)>& step) const;
  // The bound session when it belongs to the card uid.
  std::optional<BoundSession> sessionFor(std::string_view uid) const;
  void cycle(const base::Context& ctx, const taxcore::Identity& id, std::string& step);
  void online(const base::Context& ctx, const taxcore::Identity& id, CycleFigures& figures);
  void audit(const base::Context& ctx, const taxcore::Identity& id, const BoundSession& bound,
             CycleFigures& figures);
  void processCommands(const base::Context& ctx, const taxcore::Identity& id, const std::vector<Command>& cmds);
  void logConfigState(std::string_view uid, bool online);
  void updateMetrics(std::string_view uid, const CycleFigures& figures);
  void notifyOffline();
  void setUploading(bool uploading);
  void setCurrentCommand(std::string name);
  void fiscalEvent(std::string_view level, std::string event, std::string message) const;

  const WorkerConfig cfg_;
  bool configuredSeen_{false};  // the worker's thread only
  std::atomic<bool> auditRequested_{false};

  mutable std::mutex mu_;
  std::condition_variable wakeCV_;
  bool wakePending_{false};   // guarded by mu_
  remote::Metrics metrics_{};  // guarded by mu_
};

// Whether err asks for the operator's PKI PIN: a PKI error in its chain of
// kind PKI_PIN_REQUIRED (another kind: no), or, without one, its text
// naming PKI_PIN_REQUIRED (a TLS handshake keeps only the text).
bool IsPKIPinRequired(const base::Error& err);

// The display name of a command type in the worker's events: by the low
// eight bits, as the journal keeps the type ("Poreske stope" for 256).
std::string_view CommandDisplayName(std::int64_t type);

// Runs a worker's Run on a thread of its own until Stop (or destruction).
// The thread shares ownership of the worker.
class WorkerTask {
 public:
  WorkerTask(std::shared_ptr<Worker> worker, const base::Context& parent);
  ~WorkerTask() { Stop(); }
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // Ends the worker's context and waits until the worker has announced the
  // device offline and ended.
  void Stop();

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace mizo::remote
