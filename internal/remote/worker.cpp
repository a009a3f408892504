/*
 * Keeps a device in step with TaxCore by running one cycle at a time: at start, at a fixed rhythm,
 * and whenever another thread asks for one. A cycle settles unfinished reports and audit requests,
 * uploads packages, reports the device online, fetches commands and, with a matching card session,
 * deals with the proof of audit. Commands from any of these steps go through processCommands at
 * once. Ordinary errors are logged and the cycle goes on; an exception ends that cycle only. The
 * mutex guards the metrics and the wake flag, which other threads use, while the rest of a cycle
 * runs without it.
 */
#include "internal/remote/worker.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/commands/journal.h"
#include "internal/pki/errors.h"
#include "internal/proofofaudit/cycle.h"

namespace mizo::remote {
namespace {

using Clock = std::chrono::steady_clock;

// Both defaults stand in for a configured value that is zero or negative, so the period that Run
// divides by is positive.
constexpr base::Duration kDefaultInterval = 120 * base::Second;
constexpr base::Duration kDefaultCallTimeout = 30 * base::Second;
// ARPs that TaxCore left unanswered this long are submitted again.
constexpr base::Duration kResubmitAge = 5 * base::Minute;

// A condition must be reported and cleared under the same key, or its recovery would not be
// matched with it.
constexpr std::string_view kKeyWaitingPIN = "taxcore-waiting-pin";
constexpr std::string_view kKeyOffline = "taxcore-offline";
constexpr std::string_view kKeyUnconfigured = "device-unconfigured";

// Runs its function when the scope ends, also by an exception.
template <typename F>
class ScopeExit {
 public:
  // Copying is deleted so that the function runs once. It must not throw: a destructor is noexcept
  // by default, and an exception leaving it would end the process.
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

fiscallog::Event operational(std::string_view level, std::string event, std::string message) {
  return {.Level = std::string(level),
          .Category = std::string(fiscallog::CategoryOperational),
          .Event = std::move(event),
          .Message = std::move(message)};
}

std::chrono::nanoseconds Nanos(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

}  // namespace

std::string_view CommandDisplayName(std::int64_t type) {
  return CommandName(static_cast<std::uint8_t>(type));
}

bool IsPKIPinRequired(const base::Error& err) {
  if (!err) return false;
  // A typed PKI error decides by its kind alone, whatever its text says. The text is searched only
  // when no such error is found, for instance when only the message has survived.
  if (const auto* p = base::As<pki::Error>(err)) return p->Kind == pki::ErrorKind::PinRequired;
  return err.Message().find("PKI_PIN_REQUIRED") != std::string::npos;
}

Worker::Worker(WorkerConfig config) : cfg_(std::move(config)) {}

base::Duration Worker::interval() const {
  return cfg_.Interval > base::Duration() ? cfg_.Interval : kDefaultInterval;
}

base::Duration Worker::callTimeout() const {
  return cfg_.CallTimeout > base::Duration() ? cfg_.CallTimeout : kDefaultCallTimeout;
}

std::shared_ptr<base::Logger> Worker::log() const { return base::OrDefault(cfg_.Log); }

void Worker::fiscalEvent(std::string_view level, std::string event, std::string message) const {
  cfg_.FiscalLog.Log(operational(level, std::move(event), std::move(message)));
}

remote::Metrics Worker::Metrics() const {
  // Returns a copy made under the lock, so the caller can read it at leisure while the next cycle
  // runs.
  std::lock_guard lk(mu_);
  return metrics_;
}

void Worker::wake() {
  {
    std::lock_guard lk(mu_);
    // The flag is what carries the request; the notification only shortens the wait. A wake during
    // a cycle is therefore kept and starts another one afterwards, and several wakes before that
    // count as one.
    wakePending_ = true;
  }
  wakeCV_.notify_all();
}

void Worker::Trigger() {
  log()->Info("TAXCORE_SYNC_TRIGGERED", {{"reason", "pin-verified"}});
  fiscalEvent(fiscallog::LevelInfo, "TAXCORE_SYNC_TRIGGERED",
              "PIN unet — odmah preuzimam komande sa TaxCore (GET /sdc/commands)");
  wake();
}

void Worker::RequestAudit() {
  // Set before the wake, so the cycle it starts finds the request. It stays set until a cycle
  // reaches the audit step, which needs a card session, and may thus wait through several cycles.
  auditRequested_.store(true);
  wake();
}

void Worker::Run(const base::Context& ctx) {
  const auto period = std::chrono::duration_cast<Clock::duration>(Nanos(interval()));
  // The ticker's rhythm: ticks at start + k × period. A tick that falls
  // while a cycle runs is kept (one at most), so the next cycle starts at
  // once; the ones after it keep the rhythm.
  Clock::time_point next_tick = Clock::now() + period;
  const base::DoneRegistration on_done = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }  // a waiter between its test and its wait sees the end
    wakeCV_.notify_all();
  });
  // The first cycle does not wait for a tick, and it runs even if the context has already ended.
  RunOnce(ctx);
  while (!ctx.Done()) {
    try {
      {
        std::unique_lock lk(mu_);
        while (!wakePending_ && !ctx.Done() && Clock::now() < next_tick) wakeCV_.wait_until(lk, next_tick);
        // Tested before the wake flag, so a pending wake does not start another cycle once the
        // context has ended.
        if (ctx.Done()) break;
        if (wakePending_) {
          // Cleared before the cycle starts, so a wake that arrives during it is not lost.
          // next_tick is left alone: an extra cycle does not shift the rhythm.
          wakePending_ = false;
        } else {
          const auto now = Clock::now();
          // Moves to the first tick after now. With a period of 120 s, a tick due at 120 s and a
          // cycle that ends at 250 s, this adds 120 × (130 / 120 + 1) = 240 s, so the next tick is
          // at 360 s; the one at 240 s is covered by the cycle starting now.
          next_tick += period * ((now - next_tick) / period + 1);
        }
      }
      RunOnce(ctx);
    } catch (...) {
      // Only the wait itself can get here (RunOnce catches its own);
      // pause so that a fault that repeats does not spin.
      base::LogPanic("worker loop fault", std::current_exception(), {}, log().get());
      ctx.WaitFor(std::chrono::seconds(1));
    }
  }
  // Reached on every normal way out of the loop, after the last cycle has finished, so the offline
  // notice cannot be overtaken by an online one from this worker.
  notifyOffline();
}

void Worker::notifyOffline() {
  // The notice is a courtesy: its result is dropped and an exception is logged, so neither can
  // disturb the shutdown.
  try {
    if (!cfg_.Identity || !cfg_.Client) return;
    const std::optional<taxcore::Identity> id = cfg_.Identity();
    if (!id) return;
    // The worker's context has ended: the last word gets a fresh one.
    base::CancelableContext fresh = base::WithTimeout(base::Background(), Nanos(callTimeout()));
    (void)cfg_.Client->NotifyOnline(fresh.ctx, *id, false);
    fresh.cancel();
  } catch (...) {
    base::LogPanic("worker offline notice fault", std::current_exception(), {}, log().get());
  }
}

void Worker::bounded(const base::Context& ctx, const std::function<void(const base::Context&)>& step) const {
  // The limit works through the context, so a step is cut short only as far as the calls in it
  // heed that context. The guard cancels it on every way out, also when the step throws.
  base::CancelableContext limited = base::WithTimeout(ctx, Nanos(callTimeout()));
  const ScopeExit cancel([&limited] { limited.cancel(); });
  step(limited.ctx);
}

std::optional<BoundSession> Worker::sessionFor(std::string_view uid) const {
  if (!cfg_.Session) return std::nullopt;
  BoundSession bound = cfg_.Session();
  if (!bound.OK || !bound.Session) return std::nullopt;
  // The card may have changed since the identity was read. A session of another card is treated as
  // none, so its figures are not mixed with this UID.
  if (bound.Session->Snapshot().UID != uid) return std::nullopt;
  return bound;
}

void Worker::setUploading(bool uploading) {
  std::lock_guard lk(mu_);
  metrics_.Uploading = uploading;
}

void Worker::setCurrentCommand(std::string name) {
  std::lock_guard lk(mu_);
  metrics_.CurrentCommand = std::move(name);
}

void Worker::RunOnce(const base::Context& ctx) {
  std::string uid;
  // cycle receives this by reference and updates it as it goes, so the handler below can log which
  // step threw.
  std::string step = "identity";
  try {
    if (!cfg_.Identity) return;
    const std::optional<taxcore::Identity> id = cfg_.Identity();
    if (!id) return;
    uid = id->UID;
    cycle(ctx, *id, step);
  } catch (...) {
    base::LogPanic("worker cycle panic recovered", std::current_exception(), {{"uid", uid}, {"step", step}},
                   log().get());
    std::lock_guard lk(mu_);
    // An exception skips the remaining steps, including the metrics update; apart from this
    // counter, the figures of the last full cycle stay visible.
    ++metrics_.PanicCount;
  }
}

void Worker::cycle(const base::Context& ctx, const taxcore::Identity& id, std::string& step) {
  step = "session";
  // Taken once at the start and used later by the audit step. Without a matching session only that
  // step is left out; the others need just the identity.
  const std::optional<BoundSession> bound = sessionFor(id.UID);
  CycleFigures figures;

  step = "reconcile";
  bounded(ctx, [&](const base::Context& c) {
    if (auto reconciled = cfg_.Commands.ReconcileReports(c, id.UID, id.SessionID); !reconciled) {
      log()->Warn("command reconciliation error", {{"error", reconciled.error()}});
    }
  });

  step = "resume";
  bounded(ctx, [&](const base::Context& c) {
    const POAOutcome resumed = cfg_.POA.ResumePending(c, id.UID, id.SessionID);
    if (resumed.Err) {
      log()->Warn("ARP resume error", {{"error", resumed.Err}});
    } else if (resumed.Attempted) {
      // Commands get the cycle's context and not the step's limited one, so each has a full time
      // limit of its own instead of what this step has left over.
      processCommands(ctx, id, resumed.Commands);
    }
  });

  step = "resubmit";
  bounded(ctx, [&](const base::Context& c) {
    const POAOutcome resubmitted = cfg_.POA.ResubmitAwaiting(c, id.UID, id.SessionID, kResubmitAge);
    if (resubmitted.Err) {
      log()->Warn("ARP resubmit error", {{"error", resubmitted.Err}});
    } else if (resubmitted.Attempted) {
      processCommands(ctx, id, resubmitted.Commands);
    }
  });

  step = "upload";
  {
    setUploading(true);
    // Clears the flag even when the drain or a command throws; otherwise the metrics would go on
    // showing an upload after the cycle was abandoned.
    const ScopeExit done([this] { setUploading(false); });
    bounded(ctx, [&](const base::Context& c) {
      // One time limit covers the whole drain and not each package. Packages not reached when it
      // runs out stay pending for a later cycle.
      const DrainResult drained = cfg_.Uploader.Drain(c, id.UID, id.SessionID);
      figures.upload = drained.Result;
      if (drained.Err) log()->Warn("remote audit drain error", {{"error", drained.Err}});
      // Done also after a drain error, because the commands came with answers received before it
      // and the packages they came with may already be settled.
      processCommands(ctx, id, drained.Commands);
    });
  }

  step = "online";
  online(ctx, id, figures);

  if (bound) {
    step = "audit";
    audit(ctx, id, *bound, figures);
  }

  step = "config";
  logConfigState(id.UID, figures.online);
  step = "metrics";
  updateMetrics(id.UID, figures);
}

void Worker::online(const base::Context& ctx, const taxcore::Identity& id, CycleFigures& figures) {
  figures.online = true;
  bounded(ctx, [&](const base::Context& c) {
    // A missing client is turned into a failed call, so it takes the same path as an unreachable
    // TaxCore and the code below may use the client freely after a success.
    auto queued = cfg_.Client ? cfg_.Client->NotifyOnline(c, id, true)
                              : base::Result<std::vector<Command>>(base::Fail(base::New("no TaxCore client")));
    if (!queued) {
      figures.online = false;
      const base::Error& err = queued.error();
      if (IsPKIPinRequired(err)) {
        // A missing PIN is a normal state and not a fault, so it is logged as information, and
        // only while the key is not active. Without a suppressor the line appears in each such
        // cycle.
        if (!cfg_.Suppress || !cfg_.Suppress->Active(kKeyWaitingPIN)) {
          log()->Info("TaxCore sync waits for the operator PIN (enter the PIN to go online)");
        }
        if (cfg_.Suppress) {
          cfg_.Suppress->Repeatable(kKeyWaitingPIN, operational(fiscallog::LevelInfo, "TAXCORE_WAITING_PIN",
                                                                "TaxCore sinhronizacija čeka PIN operatera"));
        }
      } else {
        log()->Warn("notify online error", {{"error", err}});
        if (cfg_.Suppress) {
          cfg_.Suppress->Repeatable(kKeyOffline, operational(fiscallog::LevelWarn, "TAXCORE_OFFLINE",
                                                             "TaxCore unreachable: " + err.Message()));
        }
      }
      return;
    }
    // A successful call disproves both conditions, so both keys are cleared whichever of them was
    // reported before.
    if (cfg_.Suppress) {
      cfg_.Suppress->Recovered(kKeyWaitingPIN, operational(fiscallog::LevelInfo, "TAXCORE_PIN_ESTABLISHED",
                                                           "PIN unet; TaxCore sinhronizacija nastavljena"));
      cfg_.Suppress->Recovered(kKeyOffline,
                               operational(fiscallog::LevelInfo, "TAXCORE_RECOVERED", "TaxCore reachable again"));
    }
    const auto n = static_cast<std::int64_t>(queued->size());
    log()->Info("NOTIFY_ONLINE_OK", {{"uid", id.UID}, {"commands", n}});
    fiscalEvent(fiscallog::LevelInfo, "NOTIFY_ONLINE_OK", fmt::format("online; status vratio {} komandi", n));
    // These commands are carried out before the pending ones are fetched, which keeps the order in
    // which TaxCore handed them over.
    processCommands(ctx, id, *queued);

    auto pending = cfg_.Client->GetInitializationCommands(c, id);
    // The device still counts as online here, as the status call before it succeeded; only the
    // commands of this fetch are missing.
    if (!pending) {
      log()->Warn("fetch pending TaxCore commands error", {{"error", pending.error()}});
      fiscalEvent(fiscallog::LevelInfo, "TAXCORE_INIT_ERROR",
                  "greška pri preuzimanju inicijalnih komandi: " + pending.error().Message());
      return;
    }
    const auto m = static_cast<std::int64_t>(pending->size());
    log()->Info("TAXCORE_COMMANDS_OK", {{"uid", id.UID}, {"commands", m}});
    fiscalEvent(fiscallog::LevelInfo, "TAXCORE_INIT_COMMANDS", fmt::format("inicijalne komande preuzete: {}", m));
    processCommands(ctx, id, *pending);
  });
}

void Worker::audit(const base::Context& ctx, const taxcore::Identity& id, const BoundSession& bound,
                   CycleFigures& figures) {
  bounded(ctx, [&](const base::Context& c) {
    // When the status cannot be read, the amounts keep their initial values and the step goes on
    // to decide about an audit.
    if (auto status = cfg_.POA.Status(c, bound.Session.get(), bound.Profile)) figures.amount = *status;
    // Reads and clears the request in one step, so one that arrives just afterwards is kept for
    // the next cycle. The request is used up even if starting fails; the operator learns of that
    // from the event below.
    const bool manual = auditRequested_.exchange(false);
    if (manual) {
      log()->Info("AUDIT_REQUESTED_MANUAL", {{"uid", id.UID}});
      fiscalEvent(fiscallog::LevelInfo, "AUDIT_REQUESTED_MANUAL",
                  "operater je ručno pokrenuo iščitavanje (remote audit)");
    }
    const POAOutcome begun =
        cfg_.POA.BeginIfRequired(c, bound.Session.get(), id.UID, id.SessionID, manual, bound.Profile);
    if (begun.Err) {
      log()->Warn("POA begin error", {{"error", begun.Err}});
      if (manual) {
        fiscalEvent(fiscallog::LevelInfo, "AUDIT_START_FAILED", "ručno iščitavanje nije uspelo: " + begun.Err.Message());
      }
      return;
    }
    // Only a manual request gets an event about its outcome. An automatic check that starts
    // nothing stays silent, so the journal does not fill up with one entry per cycle.
    if (manual) {
      if (begun.Started) {
        fiscalEvent(fiscallog::LevelInfo, "AUDIT_STARTED",
                    "iščitavanje pokrenuto — dokaz o iščitavanju se šalje SUF-u");
      } else {
        fiscalEvent(fiscallog::LevelInfo, "AUDIT_NOT_STARTED",
                    "iščitavanje nije pokrenuto (ciklus već u toku ili prerano) — vidi stanje");
      }
    }
    // Reached whether or not a cycle was started, since the outcome may carry commands in both
    // cases.
    processCommands(ctx, id, begun.Commands);
  });
}

void Worker::processCommands(const base::Context& ctx, const taxcore::Identity& id,
                             const std::vector<Command>& cmds) {
  for (const Command& cmd : cmds) {
    const std::string name(CommandDisplayName(cmd.Type));
    setCurrentCommand(name);
    // Runs at the end of each pass, also after an exception, so the metrics do not keep the name
    // of a command that is finished.
    const ScopeExit done([this] { setCurrentCommand({}); });
    fiscalEvent(fiscallog::LevelInfo, "COMMAND_RECEIVED", fmt::format("komanda: {} (tip {})", name, cmd.Type));
    bounded(ctx, [&](const base::Context& c) {
      // Commands are handed over one by one, each with its own time limit, so a failure stays with
      // its command: if the second of three fails, the third is still applied.
      if (auto ingested = cfg_.Commands.Ingest(c, id.UID, id.SessionID, {cmd}); !ingested) {
        log()->Warn("command processing error", {{"commandId", cmd.CommandID}, {"error", ingested.error()}});
        fiscalEvent(fiscallog::LevelError, "COMMAND_ERROR",
                    fmt::format("{} (tip {}) nije primenjena: {}", name, cmd.Type, ingested.error().Message()));
      }
    });
  }
}

void Worker::logConfigState(std::string_view uid, bool online) {
  const std::string& env = cfg_.Commands.Environment;
  auto groups = cfg_.Commands.Rates.Load(uid, env);
  if (!groups) {
    log()->Warn("CONFIG_CHECK_ERROR", {{"uid", uid}, {"error", groups.error()}});
    return;
  }
  if (!groups->empty()) {
    // The configured state is announced once per Worker. The flag is not guarded by the mutex, so
    // cycles must not overlap.
    if (configuredSeen_) return;
    configuredSeen_ = true;
    const auto n = static_cast<std::int64_t>(groups->size());
    log()->Info("DEVICE_CONFIGURED", {{"uid", uid}, {"environment", env}, {"taxRateGroups", n}});
    fiscalEvent(fiscallog::LevelInfo, "DEVICE_CONFIGURED",
                fmt::format("uređaj konfigurisan: {} poreskih grupa ({})", n, env));
    return;
  }
  // Missing tax rates are worth a warning only when TaxCore was reached; while offline they could
  // not have arrived.
  if (!online) return;
  if (cfg_.Suppress) {
    cfg_.Suppress->Repeatable(
        kKeyUnconfigured,
        operational(fiscallog::LevelWarn, "DEVICE_NOT_CONFIGURED",
                    "uređaj još nema poreske stope (TaxCore nije poslao SetTaxRates); provera: kartica prijavljena "
                    "na SUF za ovo okruženje (" + env + ")"));
  } else {
    log()->Warn("DEVICE_NOT_CONFIGURED",
                {{"uid", uid},
                 {"environment", env},
                 {"detail", "online but TaxCore returned no SetTaxRates; check card enrollment for this environment"}});
  }
}

void Worker::updateMetrics(std::string_view uid, const CycleFigures& figures) {
  // Read outside the lock; a source that cannot be read gives what it has.
  int pending_audits = 0;
  (void)cfg_.Uploader.Store.Pending(uid, [&](const audit::PendingPackage&) -> base::Result<void> {
    ++pending_audits;
    return base::Ok();
  });
  const proofofaudit::CycleResult poa = cfg_.POA.Engine.Store.Load(uid);
  int pending_commands = 0;
  if (auto entries = cfg_.Commands.Journal.List(uid)) {
    for (const commands::Command& e : *entries) {
      // A command counts as pending until its result has been reported to TaxCore, even if it has
      // already been carried out.
      if (e.State != commands::StateReported) ++pending_commands;
    }
  }

  // Everything is written under one lock, so a reader of Metrics does not see the figures of two
  // cycles mixed. The file reads above stay outside it, so such a reader does not wait for the
  // disk.
  std::lock_guard lk(mu_);
  metrics_.PendingAudits = pending_audits;
  metrics_.PendingCommands = pending_commands;
  metrics_.AuditCycleState = poa.cycle.State;
  // An audit cycle without an end time leaves the previous one in place, so the last completed
  // audit stays visible while a new one runs.
  if (!poa.cycle.EndedAt.IsZero()) metrics_.LastAuditCycleEndedAt = poa.cycle.EndedAt;
  metrics_.Online = figures.online;
  metrics_.AuditRequired = figures.amount.Required;
  metrics_.AuditSum = figures.amount.Sum;
  metrics_.AuditLimit = figures.amount.Limit;
  metrics_.AuditUsage = figures.amount.Usage;
  metrics_.LastCycleAt = base::NowUTC();
  // Changed only when this cycle had a package accepted; otherwise the zero time of an idle drain
  // would wipe out the last real upload.
  if (figures.upload.Accepted > 0) metrics_.LastAuditUpload = figures.upload.LastSuccess;
}

WorkerTask::WorkerTask(std::shared_ptr<Worker> worker, const base::Context& parent) {
  base::CancelableContext ctx = base::WithCancel(parent);
  cancel_ = ctx.cancel;
  // The thread holds its own share of the worker, so the Worker outlives Run even if the caller
  // lets go of it first.
  thread_ = std::thread([worker = std::move(worker), ctx = ctx.ctx] {
    // Run never throws; this is the thread's top all the same.
    try {
      worker->Run(ctx);
    } catch (...) {
      base::LogPanic("remote worker task fault", std::current_exception());
    }
  });
}

void WorkerTask::Stop() {
  // Cancelling comes before the join, which could otherwise wait for as long as the parent context
  // lives. The join then waits for the running cycle and the offline notice. A second call finds
  // nothing to join and returns; the worker's own thread must not call this, as a thread cannot
  // join itself.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mizo::remote
