#include "cmd/mizo/serve.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/mizo/buildinfo.h"
#include "cmd/mizo/fakecard.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/portguard.h"
#include "cmd/mizo/shutdown.h"
#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/signal.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/manager.h"
#include "internal/config/config.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/httpserver/server.h"
#include "internal/pin/policy.h"
#include "internal/remote/deviceconfig.h"
#include "internal/singleinstance/lock.h"
#include "internal/storage/atomic.h"
#include "internal/tax/rates.h"

namespace mizo::cmd {

LogLimits fiscalLogLimits(int retention_days) {
  const int days = retention_days < 1 ? 30 : retention_days;
  return {days, days + 15};
}

void serve(bool fake_card) {
  const std::shared_ptr<base::Logger> diag = base::DefaultLogger();
  const base::Context background = base::Background();

  // Configuration.
  config::LoadResult loaded = config::Load();
  if (loaded.err) fatal(loaded.err.Message());
  const config::Config cfg = std::move(loaded.config);

  // The data directory belongs to this process from here on.
  auto lock = singleinstance::AcquireWait(cfg.DataDir, 15 * base::Second);
  if (!lock) fatal(lock.error().Message());
  auto manager = std::make_shared<card::Manager>();

  // Fiscal log.
  const LogLimits limits = fiscalLogLimits(cfg.LogRetentionDays);
  auto opened_log = fiscallog::New(base::JoinPath({cfg.DataDir, "logs"}), {}, 0, limits.max_files, limits.max_age_days);
  if (!opened_log) fatal("open fiscal log: " + opened_log.error().Message());
  const fiscallog::Logger flog = *opened_log;

  // Temporary files of writes that a crash interrupted.
  if (auto swept = storage::SweepTempFiles(cfg.DataDir, 5 * base::Minute, base::Now()); !swept) {
    diag->Warn("temp-file sweep error", {{"err", swept.error()}});
  } else if (!swept->Removed.empty()) {
    flog.Log({.Level = std::string(fiscallog::LevelInfo),
              .Category = std::string(fiscallog::CategoryOperational),
              .Event = "TEMP_FILES_RECLAIMED",
              .Count = static_cast<int64_t>(swept->Removed.size()),
              .Message = "reclaimed crash-leftover temp files"});
  }

  // The objects that live as long as the process. Tasks that may outlive
  // serve's frame hold them through shared pointers.
  auto gate = card::NewGate();
  fiscalization::Service fiscal = fiscalization::DefaultService(
      cfg.DataDir, nullptr,
      {.VerificationURLPrefix = cfg.VerificationURLPrefix, .RegistrationCode = cfg.RegistrationCode});
  const base::Time started_at = base::NowUTC();
  api::Settings settings;
  settings.Manager = manager;
  settings.PIN = pin::Policy{.Store = pin::Store{cfg.DataDir}, .MinimumTries = cfg.MinimumPINTries};
  settings.Gate = gate;
  settings.Config.Layout = storage::Layout{cfg.DataDir};
  settings.Config.Environment = cfg.Environment;
  settings.Log = flog;
  settings.LogRetentionDays = limits.max_age_days;
  settings.Version = std::string(Version);
  settings.StartedAt = started_at;
  settings.FakeMode = fake_card;
  settings.Make = "Tamrik";
  settings.Model = "Tamrik Orvex MIZO";
  settings.RegistrationCode = cfg.RegistrationCode;
  settings.SupportedLanguages = {"sr-Cyrl-RS", "en-US"};

  // Corruption callbacks, before any copy of the stores is made.
  fiscal.AuditStore.OnCorrupt = [flog](const std::string&, const base::Error& err) {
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

  // The remaining settings.
  fiscal.DiskGuard.MinimumFreeBytes = cfg.MinimumFreeBytes;
  fiscal.DiskGuard.WarnFreeBytes = 4 * cfg.MinimumFreeBytes;
  fiscal.Environment = cfg.Environment;
  fiscal.Config.VerificationURLPrefix = cfg.VerificationURLPrefix;
  fiscal.Config.RegistrationCode = cfg.RegistrationCode;
  settings.Commit = std::string(Commit);
  settings.BuildTime = std::string(BuildTime);
  settings.DataDir = cfg.DataDir;
  settings.Mode = config::Mode(cfg.DataDir);
  settings.FiscalQueueCapacity = cfg.FiscalQueueCapacity;
  settings.EnableTestInvoiceUI = cfg.EnableTestInvoiceUI;
  settings.BindAddress = cfg.BindAddress;
  settings.Fiscal = fiscal;
  // The shutdown hook is one of the settings, so the request exists from
  // here on.
  base::CancelableContext shutdown_request = base::WithCancel(background);
  settings.RequestShutdown = shutdown_request.cancel;
  auto api = std::make_shared<api::Server>(std::move(settings));

  // The card.
  if (fake_card) {
    auto fake = openFakeCard(background, *manager, fiscal.Rates, cfg.Environment);
    if (!fake) fatal(fake.error().Message());
    api->SetProfile(fake->profile);
    // A sign that a crash interrupted in an earlier run is settled before
    // any new one.
    const fiscalization::Service reconciler = fiscal;
    if (auto settled = reconciler.Reconcile(background, fake->session, fake->profile, diag); !settled) {
      diag->Warn("startup sign reconciliation error", {{"err", settled.error()}});
    } else {
      api->RecordReconciliation(base::NowUTC(), settled->Ambiguous ? 1 : 0);
    }
    api->SetCardRuntime({.CardMode = "FAKE", .TaxCoreMode = "FAKE", .Environment = "SANDBOX"});
    diag->Warn("FAKE CARD MODE enabled; never use this mode for production");
  }

  api->SetReady(true);

  // A foreign program on the port is named to the operator; listening
  // then fails on its own.
  if (std::string foreign = ForeignListener(cfg.BindAddress); !foreign.empty()) {
    diag->Warn("PORT COLLISION: " + foreign);
    flog.Log({.Level = std::string(fiscallog::LevelError), .Category = std::string(fiscallog::CategoryOperational), .Event = "PORT_COLLISION", .Message = foreign});
  }

  // Routes (operator event buffer, fiscal queue).
  httpserver::Handler handler = api->Routes();

  // HTTP server and the signal subscription.
  auto http = std::make_shared<httpserver::Server>(std::move(handler), api::HTTPOptions());
  base::SignalNotifier signals({SIGTERM, SIGINT});

  // The shutdown task.
  ShutdownSteps steps;
  steps.markNotReady = [api] { api->SetReady(false); };
  steps.drainQueue = [api](const base::Context& ctx) { return api->DrainQueue(ctx); };
  steps.shutdownHTTP = [http](const base::Context& ctx) { (void)http->Shutdown(ctx); };
  steps.closeCard = [manager, background] { manager->Invalidate(background); };
  steps.closeLog = [flog] { (void)flog.Close(); };
  std::thread shutdown_task([request = shutdown_request.ctx, signal = signals.Context(), steps, diag] {
    runShutdown(request, signal, steps, *diag);
  });

  // Serve.
  diag->Info("MIZO listening", {{"version", Version},
                                {"commit", Commit},
                                {"address", cfg.BindAddress},
                                {"data", base::CleanPath(cfg.DataDir)}});
  if (auto listening = http->Listen(cfg.BindAddress); !listening) fatal(listening.error().Message());
  if (auto served = http->Serve(); !served && !base::Is(served.error(), httpserver::ErrServerClosed)) {
    fatal(served.error().Message());
  }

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
  kept->push_back(std::move(api));
  lock->Release();
}

}  // namespace mizo::cmd
