/*
 * Assembles the remote worker for one card session from the API server, the remote client, the
 * card's profile and the configuration. The proof-of-audit orchestrator and the command engine get
 * the same client, card gate and authentication callback, so their card work goes through one
 * gate. The parts are filled in first and then copied or moved into the worker's configuration, so
 * the order of the assignments matters. Callbacks into the server hold it weakly, while the
 * server's metrics callback holds the worker.
 */
#include "cmd/mizo/runtime.h"

#include <utility>

#include "internal/base/errors.h"
#include "internal/commands/journal.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscallog/suppress.h"
#include "internal/proofofaudit/cycle.h"
#include "internal/remote/deviceconfig.h"
#include "internal/remote/engine.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/uploader.h"
#include "internal/storage/layout.h"

namespace mizo::cmd {

namespace {

// The corrupt command files reported so far, one memo for the process: the
// worker lists the journal twice a cycle, and a card bound again gets a new
// worker, yet a bad file is worth one fiscal event until it changes.
const std::shared_ptr<commands::CorruptReports>& reportedCorruptCommands() {
  // Allocated on the first call and never deleted, so no static destructor takes the memo away at
  // exit from a worker thread that still runs.
  static const auto* reported =
      new std::shared_ptr<commands::CorruptReports>(std::make_shared<commands::CorruptReports>());
  return *reported;
}

}  // namespace

std::shared_ptr<remote::Worker> newRemoteWorker(const std::shared_ptr<api::Server>& api,
                                                std::shared_ptr<card::Session> session, const std::string& uid,
                                                std::shared_ptr<remote::RemoteClient> client,
                                                const secureelement::CapabilityProfile& profile,
                                                const config::Config& cfg) {
  const storage::Layout layout{cfg.DataDir};
  const fiscallog::Logger flog = api->Configured().Log;
  // Weak, because the server comes to own the worker through the metrics callback below. A shared
  // pointer in the worker's callbacks would close a cycle, and neither would ever be freed.
  const std::weak_ptr<api::Server> server = api;
  const remote::EnsureSEAuthFunc ensure_se_auth = [server](const base::Context& ctx, card::Session& s,
                                                           const secureelement::CapabilityProfile& p) {
    auto live = server.lock();
    if (!live) return base::Result<void>(base::Fail(base::New("API server is gone")));
    return live->EnsureSEAuth(ctx, s, p);
  };

  // Session and profile are copied in, so this reports the same session for the worker's whole
  // life. Another card needs another worker.
  const remote::SessionProvider provider = [session, profile] {
    return remote::BoundSession{.Session = session, .Profile = profile, .OK = true};
  };

  remote::POAOrchestrator poa;
  poa.Engine.Store = proofofaudit::Store{.Layout = layout, .Now = {}, .Fault = {}};
  poa.Client = client;
  poa.Threshold = cfg.POAThreshold;
  poa.Gate = api->CardGate();
  poa.EnsureSEAuth = ensure_se_auth;

  remote::CommandEngine engine;
  engine.Journal = commands::Journal{
      .Layout = layout,
      .Now = {},
      .OnCorrupt = [flog](const std::string& id, const base::Error& err) {
        flog.Log({.Level = std::string(fiscallog::LevelError),
                  .Category = std::string(fiscallog::CategoryOperational),
                  .Event = "COMMAND_CORRUPTED",
                  .Message = "skipped corrupted command " + id + ": " + err.Message()});
      },
      .Reported = reportedCorruptCommands()};
  engine.Client = client;
  engine.Rates.Root = cfg.DataDir;
  engine.Config = remote::ConfigStore{.Layout = layout, .Environment = cfg.Environment, .OnCorrupt = {}};
  engine.Environment = cfg.Environment;
  // A copy of the orchestrator as it stands: a field set on poa after this line would reach wc.POA
  // but not the engine.
  engine.POA = poa;
  engine.Session = provider;
  engine.ApplyVerificationURL = [server](const std::string& prefix) {
    if (auto live = server.lock()) live->SetVerificationURLPrefix(prefix);
  };
  engine.Gate = api->CardGate();
  engine.EnsureSEAuth = ensure_se_auth;

  remote::WorkerConfig wc;
  wc.Client = client;
  wc.Uploader = remote::Uploader{
      .Store = api->Configured().Fiscal.AuditStore, .Client = client, .BatchSize = 50, .Now = {}, .Log = {}};
  wc.Commands = std::move(engine);
  wc.POA = poa;
  wc.Session = provider;
  // The UID is fixed, but the session ID is read from a fresh snapshot at each call.
  wc.Identity = [session, uid]() -> std::optional<taxcore::Identity> {
    return taxcore::Identity{uid, session->Snapshot().ID};
  };
  wc.Interval = cfg.WorkerInterval;
  wc.FiscalLog = flog;
  wc.Suppress = fiscallog::NewSuppressor(flog);

  auto worker = std::make_shared<remote::Worker>(std::move(wc));
  api->SetRemoteMetrics([worker] { return worker->Metrics(); });
  return worker;
}

}  // namespace mizo::cmd
