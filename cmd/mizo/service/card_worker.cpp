/*
 * Wires one card session to its synchronisation worker. The card's work, the uploader and the
 * worker share one client, and the card's work and the worker ask the same provider for the
 * session, so they act on the same card. The hooks keep their own copies of what they need, as
 * they run after this call has returned.
 */
#include "cmd/mizo/service/card_worker.h"

#include <utility>

#include "internal/base/errors.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscallog/suppress.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/uploader.h"

namespace mizo::cmd {

std::shared_ptr<remote::Worker> newRemoteWorker(const std::shared_ptr<api::Server>& api,
                                                std::shared_ptr<card::Session> session, const std::string& uid,
                                                std::shared_ptr<remote::RemoteClient> client,
                                                const secureelement::CapabilityProfile& profile,
                                                const config::Config& cfg, const ProcessStores& stores,
                                                std::shared_ptr<commands::CorruptReports> reported_corrupt) {
  const fiscallog::Logger flog = stores.Log;
  // A strong pointer here would close a ring, from server to metrics hook to worker to these hooks
  // and back, and none of them would be freed.
  const std::weak_ptr<api::Server> server = api;
  const remote::EnsureSEAuthFunc ensure_se_auth = [server](const base::Context& ctx, card::Session& s,
                                                           const secureelement::CapabilityProfile& p) {
    auto live = server.lock();
    if (!live) return base::Result<void>(base::Fail(base::New("API server is gone")));
    return live->EnsureSEAuth(ctx, s, p);
  };

  const remote::SessionProvider provider = [session, profile] {
    return remote::BoundSession{.Session = session, .Profile = profile, .OK = true};
  };

  remote::CardWork work = remote::NewCardWork({
      .DataDir = cfg.DataDir,
      .Environment = cfg.Environment,
      .Client = client,
      .Session = provider,
      .Gate = api->CardGate(),
      .EnsureSEAuth = ensure_se_auth,
      .POAThreshold = cfg.POAThreshold,
      .ApplyVerificationURL = [server](const std::string& prefix) {
        if (auto live = server.lock()) live->SetVerificationURLPrefix(prefix);
      },
      .OnCorruptCommand = [flog](const std::string& id, const base::Error& err) {
        flog.Log({.Level = std::string(fiscallog::LevelError),
                  .Category = std::string(fiscallog::CategoryOperational),
                  .Event = "COMMAND_CORRUPTED",
                  .Message = "skipped corrupted command " + id + ": " + err.Message()});
      },
      .ReportedCorrupt = std::move(reported_corrupt)});

  remote::WorkerConfig wc;
  wc.Client = client;
  wc.Uploader = remote::Uploader{
      .Store = stores.Fiscal.AuditStore, .Client = client, .BatchSize = 50, .Now = {}, .Log = {}};
  wc.Commands = std::move(work.Commands);
  wc.POA = std::move(work.POA);
  wc.Session = provider;
  // The session number is read on each call, while uid stays as given at the build: uid TEST0001
  // in session 7 gives {TEST0001, 7}.
  wc.Identity = [session, uid]() -> std::optional<taxcore::Identity> {
    return taxcore::Identity{uid, session->Snapshot().ID};
  };
  wc.Interval = cfg.WorkerInterval;
  wc.FiscalLog = flog;
  wc.Suppress = fiscallog::NewSuppressor(flog);

  auto worker = std::make_shared<remote::Worker>(std::move(wc));
  // The hook owns the worker, so the worker lives as long as the server keeps the hook, even when
  // the caller drops its own pointer.
  api->SetRemoteMetrics([worker] { return worker->Metrics(); });
  return worker;
}

}  // namespace mizo::cmd
