#include "cmd/mizo/service/serve.h"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/mizo/buildinfo.h"
#include "cmd/mizo/service/card_presence.h"
#include "cmd/mizo/service/card_runtime.h"
#include "cmd/mizo/service/fakecard.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/service/local_audit_runner.h"
#include "cmd/mizo/service/ntp_task.h"
#include "cmd/mizo/service/portguard.h"
#include "cmd/mizo/service/process_stores.h"
#include "cmd/mizo/service/card_worker.h"
#include "cmd/mizo/service/shutdown.h"
#include "internal/analyzertrace/recorder.h"
#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/signal.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/manager.h"
#include "internal/clock/monitor.h"
#include "internal/card/pcsc/reader.h"
#include "internal/clock/ntp.h"
#include "internal/config/config.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/httpserver/server.h"
#include "internal/localaudit/mounts.h"
#include "internal/pin/policy.h"
#include "internal/remote/deviceconfig.h"
#include "internal/remote/faketaxcore.h"
#include "internal/remote/worker.h"
#include "internal/singleinstance/lock.h"
#include "internal/storage/atomic.h"
#include "internal/tax/rates.h"

namespace mizo::cmd {

LogLimits fiscalLogLimits(int retention_days) {
  const int days = retention_days < 1 ? 30 : retention_days;
  return {days, days + 15};
}

namespace {

// The objects serve builds once and shares with the tasks it starts; a
// task may outlive serve's frame, so they are held through shared
// pointers.
struct Process {
  config::Config cfg;
  std::shared_ptr<base::Logger> diag;
  std::shared_ptr<card::Manager> manager;
  fiscallog::Logger flog;
  // What the API server is built with, for the card runtime and the tasks:
  // the fiscal log again, the stores and the NTP checker.
  ProcessStores stores;
  std::shared_ptr<clock::NTPChecker> ntp;
  std::shared_ptr<api::Server> api;
  std::shared_ptr<LocalAuditRunner> localAudit;
  // The simulated card's synchronisation worker; never stopped: it ends
  // with the process.
  std::shared_ptr<remote::WorkerTask> worker;
  // The PC/SC card's runtime; empty with the simulated card.
  std::shared_ptr<RuntimeHolder> holder = std::make_shared<RuntimeHolder>();
};

config::Config loadConfig() {
  config::LoadResult loaded = config::Load();
  if (loaded.Err) fatal(loaded.Err.Message());
  return std::move(loaded.config);
}

// The data directory belongs to this process from here on.
singleinstance::Lock lockDataDir(const config::Config& cfg) {
  auto lock = singleinstance::AcquireWait(cfg.DataDir, 15 * base::Second);
  if (!lock) fatal(lock.error().Message());
  return std::move(*lock);
}

fiscallog::Logger openFiscalLog(const config::Config& cfg) {
  const LogLimits limits = fiscalLogLimits(cfg.LogRetentionDays);
  auto opened = fiscallog::New(base::JoinPath({cfg.DataDir, "logs"}), {}, 0, limits.MaxFiles, limits.MaxAgeDays);
  if (!opened) fatal("open fiscal log: " + opened.error().Message());
  return *opened;
}

// Temporary files of writes that a crash interrupted.
void sweepTempFiles(const Process& s) {
  if (auto swept = storage::SweepTempFiles(s.cfg.DataDir, 5 * base::Minute, base::Now()); !swept) {
    s.diag->Warn("temp-file sweep error", {{"err", swept.error()}});
  } else if (!swept->Removed.empty()) {
    s.flog.Log({.Level = std::string(fiscallog::LevelInfo),
                .Category = std::string(fiscallog::CategoryOperational),
                .Event = "TEMP_FILES_RECLAIMED",
                .Count = static_cast<int64_t>(swept->Removed.size()),
                .Message = "reclaimed crash-leftover temp files"});
  }
}

// The API's settings that come from the process's objects and the
// configuration's identity values.
api::Settings serverSettings(const Process& s, bool fake_card) {
  api::Settings settings;
  settings.Manager = s.manager;
  settings.PIN = pin::Policy{.Store = pin::Store{s.cfg.DataDir}, .MinimumTries = s.cfg.MinimumPINTries};
  settings.Gate = card::NewGate();
  settings.Fiscal = fiscalization::DefaultService(
      s.cfg.DataDir, nullptr,
      {.VerificationURLPrefix = s.cfg.VerificationURLPrefix, .RegistrationCode = s.cfg.RegistrationCode});
  settings.Config.Layout = storage::Layout{s.cfg.DataDir};
  settings.Config.Environment = s.cfg.Environment;
  settings.Log = s.flog;
  settings.LogRetentionDays = fiscalLogLimits(s.cfg.LogRetentionDays).MaxAgeDays;
  settings.Version = std::string(Version);
  settings.ClockMon = clock::NewMonitor();
  settings.StartedAt = base::NowUTC();
  settings.NTP = clock::NewNTPChecker();
  settings.FakeMode = fake_card;
  settings.Make = "Tamrik";
  settings.Model = "Tamrik Orvex MIZO";
  settings.RegistrationCode = s.cfg.RegistrationCode;
  settings.SupportedLanguages = {"sr-Cyrl-RS", "en-US"};
  return settings;
}

// Before any copy of the stores is made, so that every copy carries them.
void installCorruptionCallbacks(api::Settings& settings, const fiscallog::Logger& flog) {
  settings.Fiscal.AuditStore.OnCorrupt = [flog](const std::string&, const base::Error& err) {
    flog.Log({.Level = std::string(fiscallog::LevelError),
              .Category = std::string(fiscallog::CategoryFiscal),
              .Event = "AUDIT_QUARANTINED",
              .Message = "corrupted audit package isolated: " + err.Message()});
  };
  settings.Config.OnCorrupt = [flog](const std::string&, const base::Error& err) {
    flog.Log({.Level = std::string(fiscallog::LevelError),
              .Category = std::string(fiscallog::CategoryOperational),
              .Event = "CONFIG_CORRUPTED",
              .Message = "device config set aside; continuing on defaults: " + err.Message()});
  };
}

// The local audit runner, whose service copies the audit store with its
// corruption callback; the API's folder export goes through it. The runner
// exists before the API server, whose settings carry its exports, so its
// hooks find the server in *server: serve fills it once the server exists
// and before any thread that exports starts, and never changes it.
std::shared_ptr<LocalAuditRunner> newLocalAuditRunner(const Process& s, api::Settings& settings,
                                                      const std::shared_ptr<std::weak_ptr<api::Server>>& server) {
  localaudit::Service service;
  service.Layout = storage::Layout{s.cfg.DataDir};
  service.AuditStore = settings.Fiscal.AuditStore;
  service.Environment = s.cfg.Environment;
  service.Log = s.flog;
  LocalAuditHooks hooks;
  hooks.OperatorEvent = [server](std::string_view kind, std::string_view message) {
    if (auto live = server->lock()) live->AddOperatorEvent(kind, message);
  };
  hooks.SessionPINPresent = [server] {
    auto live = server->lock();
    return live && live->HasSessionPIN();
  };
  auto runner = std::make_shared<LocalAuditRunner>(service, std::move(hooks), s.diag);
  settings.LocalAudit = [runner] { return runner->Snapshot(); };
  settings.LocalAuditToFolder = [runner](const base::Context& ctx, const std::string& folder) {
    localaudit::FolderMedia media(folder);
    return runner->Export(ctx, media);
  };
  return runner;
}

void fillRemainingSettings(api::Settings& settings, const config::Config& cfg) {
  fiscalization::Service& fiscal = settings.Fiscal;
  fiscal.AuditDiskGuard.MinimumFreeBytes = cfg.MinimumFreeBytes;
  fiscal.AuditDiskGuard.WarnFreeBytes = 4 * cfg.MinimumFreeBytes;
  fiscal.Environment = cfg.Environment;
  fiscal.Config.VerificationURLPrefix = cfg.VerificationURLPrefix;
  fiscal.Config.RegistrationCode = cfg.RegistrationCode;
  settings.Commit = std::string(Commit);
  settings.BuildTime = std::string(BuildTime);
  settings.DataDir = cfg.DataDir;
  settings.Mode = config::Mode(cfg.DataDir);
  settings.DiskThresholds = {.MinimumFreeBytes = cfg.MinimumFreeBytes, .WarnFreeBytes = 4 * cfg.MinimumFreeBytes};
  settings.FiscalQueueCapacity = cfg.FiscalQueueCapacity;
  settings.EnableTestInvoiceUI = cfg.EnableTestInvoiceUI;
  settings.BindAddress = cfg.BindAddress;
}

// The analyzer trace recorder on the data directory's "analyzer" folder;
// with MIZO_ANALYZER_TRACE exactly "1" a session records from the start.
std::shared_ptr<analyzertrace::Recorder> analyzerTrace(const Process& s) {
  auto recorder = std::make_shared<analyzertrace::Recorder>(
      analyzertrace::Options{.Dir = base::JoinPath({s.cfg.DataDir, "analyzer"})});
  const char* wanted = std::getenv("MIZO_ANALYZER_TRACE");
  if (wanted != nullptr && std::string_view(wanted) == "1") {
    // A session that cannot start is no reason not to serve.
    if (auto started = recorder->Start()) {
      s.diag->Warn("SDC Analyzer trace recording (MIZO_ANALYZER_TRACE=1)", {{"session", started->SessionID}});
    }
  }
  return recorder;
}

// Development mode: the simulated card, with a sign that a crash
// interrupted in an earlier run settled before any new one.
void openSimulatedCard(Process& s, const fiscalization::Service& fiscal) {
  const base::Context background = base::Background();
  auto fake = openFakeCard(background, *s.manager, fiscal.Rates, s.cfg.Environment);
  if (!fake) fatal(fake.error().Message());
  s.api->SetProfile(fake->profile);
  if (auto settled = fiscal.Reconcile(background, fake->session, fake->profile, s.diag, s.flog); !settled) {
    s.diag->Warn("startup sign reconciliation error", {{"err", settled.error()}});
  } else {
    s.api->RecordReconciliation(base::NowUTC(), settled->Ambiguous ? 1 : 0);
  }
  s.api->SetCardBinding({.CardMode = "FAKE", .TaxCoreMode = "FAKE", .Environment = "SANDBOX"});
  // Its packages go to the simulated TaxCore, through the worker a real
  // card would have; local audits of the card run its commands with copies
  // of the worker's engine.
  auto worker = newRemoteWorker(s.api, fake->session, fake->uid, remote::NewFakeTaxCore(), fake->profile, s.cfg,
                                s.stores, s.holder->ReportedCorrupt);
  s.localAudit->SetCard(worker->Work(),
                        {.Session = fake->session,
                         .Profile = fake->profile,
                         .Identity = {fake->uid, fake->session->Snapshot().ID},
                         .OK = true});
  s.worker = std::make_shared<remote::WorkerTask>(std::move(worker), background);
  s.diag->Warn("FAKE CARD MODE enabled; never use this mode for production");
}

// The first reader's card, when one is in it at start. Nothing here is
// fatal: the presence task binds a card put in later.
void openPCSCCard(Process& s) {
  auto readers = card::pcsc::ListReaders();
  if (!readers) {
    s.diag->Warn("PC/SC unavailable during startup", {{"error", readers.error()}});
    return;
  }
  if (readers->empty()) return;
  const card::pcsc::ReaderInfo& first = readers->front();
  s.api->UpdateReaderPresence(true, first.Name);
  if (card::pcsc::CardPresent(first)) {
    openRealCard(base::Background(), *s.manager, s.api, first.Name, *s.holder, s.cfg, s.stores);
  } else {
    s.diag->Info("no card in reader during startup", {{"reader", first.Name}});
  }
}

// Runs until the process ends, as the NTP check does.
void startCardPresence(const Process& s) {
  std::thread([manager = s.manager, api = s.api, holder = s.holder, cfg = s.cfg, stores = s.stores, diag = s.diag] {
    try {
      runCardWatcher(base::Background(), *manager, api, *holder, cfg, stores);
    } catch (...) {
      base::LogPanic("card presence task failed", std::current_exception(), {}, diag.get());
    }
  }).detach();
}

// A foreign program on the port is named to the operator; listening then
// fails on its own.
void probePort(const Process& s) {
  if (std::string foreign = ForeignListener(s.cfg.BindAddress); !foreign.empty()) {
    s.diag->Warn("PORT COLLISION: " + foreign);
    s.flog.Log({.Level = std::string(fiscallog::LevelError),
                .Category = std::string(fiscallog::CategoryOperational),
                .Event = "PORT_COLLISION",
                .Message = foreign});
  }
}

// Runs the shutdown sequence once the request or a signal comes.
std::thread startShutdownTask(const Process& s, const std::shared_ptr<httpserver::Server>& http,
                              const base::Context& request, const base::Context& signal) {
  ShutdownSteps steps;
  steps.markNotReady = [api = s.api] { api->SetReady(false); };
  steps.drainQueue = [api = s.api](const base::Context& ctx) { return api->DrainQueue(ctx); };
  steps.shutdownHTTP = [http](const base::Context& ctx) { (void)http->Shutdown(ctx); };
  steps.closeCard = [manager = s.manager] { manager->Invalidate(base::Background()); };
  steps.closeLog = [flog = s.flog] { (void)flog.Close(); };
  return std::thread(
      [request, signal, steps, diag = s.diag] { runShutdown(request, signal, steps, *diag); });
}

// Runs until the process ends; it holds the API server for that long.
void startNTPCheck(const Process& s) {
  std::thread([api = s.api, manager = s.manager, stores = s.stores, ntp = s.ntp, diag = s.diag] {
    try {
      newNTPTask(*api, manager, stores, ntp, diag).Run(base::Background());
    } catch (...) {
      base::LogPanic("NTP check task failed", std::current_exception(), {}, diag.get());
    }
  }).detach();
}

void listenAndServe(const Process& s, httpserver::Server& http) {
  s.diag->Info("MIZO listening", {{"version", Version},
                                  {"commit", Commit},
                                  {"address", s.cfg.BindAddress},
                                  {"data", base::CleanPath(s.cfg.DataDir)}});
  if (auto listening = http.Listen(s.cfg.BindAddress); !listening) fatal(listening.error().Message());
  if (auto served = http.Serve(); !served && !base::Is(served.error(), httpserver::ErrServerClosed)) {
    fatal(served.error().Message());
  }
}

}  // namespace

void serve(bool fake_card) {
  Process s;
  s.diag = base::DefaultLogger();
  s.cfg = loadConfig();
  singleinstance::Lock lock = lockDataDir(s.cfg);
  s.manager = std::make_shared<card::Manager>();
  s.flog = openFiscalLog(s.cfg);
  sweepTempFiles(s);

  // The API server, from its settings. Its shutdown hook is one of them,
  // so the shutdown request exists from here on.
  api::Settings settings = serverSettings(s, fake_card);
  installCorruptionCallbacks(settings, s.flog);
  fillRemainingSettings(settings, s.cfg);
  const auto api_for_local_audit = std::make_shared<std::weak_ptr<api::Server>>();
  s.localAudit = newLocalAuditRunner(s, settings, api_for_local_audit);
  base::CancelableContext shutdown_request = base::WithCancel(base::Background());
  settings.RequestShutdown = shutdown_request.cancel;
  settings.Trace = analyzerTrace(s);
  s.stores = {.Log = s.flog, .Fiscal = settings.Fiscal, .Config = settings.Config};
  s.ntp = settings.NTP;
  s.api = std::make_shared<api::Server>(std::move(settings));
  *api_for_local_audit = s.api;

  s.holder->LocalAudit = s.localAudit;
  if (fake_card) {
    openSimulatedCard(s, s.stores.Fiscal);
  } else {
    openPCSCCard(s);
  }
  s.api->SetReady(true);
  probePort(s);
  httpserver::Handler handler = s.api->Routes();  // the operator event buffer and the fiscal queue
  // Background tasks, now that the operator event buffer exists.
  startNTPCheck(s);
  s.localAudit->Start(&localaudit::RemovableCandidates);
  if (!fake_card) startCardPresence(s);
  auto http = std::make_shared<httpserver::Server>(std::move(handler), api::HTTPOptions());
  base::SignalNotifier signals({SIGTERM, SIGINT});
  std::thread shutdown_task = startShutdownTask(s, http, shutdown_request.ctx, signals.Context());
  listenAndServe(s, *http);

  // Serving ended through the shutdown: wait for its sequence, then let
  // the data directory go.
  shutdown_task.join();
  signals.Stop();
  // The process ends right after serve returns. What the shutdown left
  // behind (connections abandoned at the end of the budget, jobs still in
  // the queue) ends with it, and is not waited for or run on in destructors
  // here.
  static auto* const kept = new std::vector<std::shared_ptr<const void>>;
  kept->push_back(std::move(http));
  kept->push_back(std::move(s.api));
  kept->push_back(std::move(s.localAudit));
  kept->push_back(std::move(s.worker));
  lock.Release();
}

}  // namespace mizo::cmd
