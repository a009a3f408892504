// The card runtime: what exists per opened PC/SC card beside its session —
// the PKI service and card signer, the TaxCore client authenticated with the
// card's certificate, and the card's synchronisation worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/mizo/service/local_audit_runner.h"
#include "cmd/mizo/service/process_stores.h"
#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/card/gate.h"
#include "internal/card/manager.h"
#include "internal/card/transport.h"
#include "internal/card/session.h"
#include "internal/commands/journal.h"
#include "internal/config/config.h"
#include "internal/pki/service.h"
#include "internal/pki/signer.h"
#include "internal/remote/apiclient.h"
#include "internal/secureelement/capabilities.h"
#include "internal/taxcore/client.h"

namespace mizo::cmd {

// "SANDBOX" for a URL naming sandbox or demo (any letter case),
// "PRODUCTION" for any other, "UNKNOWN" for none.
std::string environmentName(std::string_view url);

struct CardRuntime {
  std::shared_ptr<LocalAuditRunner> LocalAudit;  // set by bind when a worker was built
  std::shared_ptr<pki::Service> PKI;
  std::shared_ptr<pki::CardSigner> Signer;
  // Shared with the worker, which may outlive unbind while it sends its
  // last offline notice.
  std::shared_ptr<taxcore::Client> Client;
  std::shared_ptr<remote::APIClient> TaxCoreAPI;
  std::string Environment;
  std::string TaxCoreURL;
  std::string UID;  // from the certificate; may be empty
  std::uint64_t SessionID = 0;
  base::CancelFunc Cancel;   // ends the worker; set by bind
  // Ends once the worker's task has returned (never when none was started).
  base::Context WorkerEnded;

  CardRuntime() = default;
  // Joins the worker's thread once WorkerEnded has ended, so that nothing
  // of it (OpenSSL's per-thread state included) outlives the runtime; a
  // worker still finishing its last step after unbind is left to finish
  // alone.
  ~CardRuntime();
  CardRuntime(const CardRuntime&) = delete;
  CardRuntime& operator=(const CardRuntime&) = delete;

  // Puts the runtime into the API server (modes, environment, URL, hooks)
  // and, unless MIZO_HOLD_REMOTE_WORKER=1, starts the card's worker, whose
  // journal shares reported_corrupt (see newRemoteWorker). local_audit may be null.
  // The card's stored verification URL comes from stores.Config.
  void bind(const std::shared_ptr<api::Server>& server, const std::shared_ptr<card::Session>& session,
            const std::shared_ptr<LocalAuditRunner>& local_audit, const secureelement::CapabilityProfile& profile,
            const config::Config& cfg, const ProcessStores& stores,
            const std::shared_ptr<commands::CorruptReports>& reported_corrupt);
  // Ends the worker without waiting, forgets the PKI authentication and the
  // session's token, and empties the API server's runtime and session PIN.
  // Leaves the card session open.
  void unbind(api::Server& server);

 private:
  std::thread worker_;  // the worker's task; set by bind
};

// Builds the runtime for session. roots replaces the trust anchors of the
// TaxCore client (tests); none keeps the client's own. The PKI service's
// PIN guard keeps its history in memory only (minimum tries 2).
base::Result<std::shared_ptr<CardRuntime>> buildCardRuntime(const base::Context& ctx,
                                                            const std::shared_ptr<card::Session>& session,
                                                            const std::shared_ptr<card::Gate>& gate,
                                                            const secureelement::CapabilityProfile& profile,
                                                            std::optional<taxcore::CertPool> roots = std::nullopt);

// The current runtime of the process; its lock guards only the exchange.
class RuntimeHolder {
 public:
  void Set(std::shared_ptr<CardRuntime> rt);
  std::shared_ptr<CardRuntime> Take();

  std::shared_ptr<LocalAuditRunner> LocalAudit;  // set once at start-up
  // The corrupt command files that the workers of the process reported.
  const std::shared_ptr<commands::CorruptReports> ReportedCorrupt = std::make_shared<commands::CorruptReports>();

 private:
  std::mutex mu_;
  std::shared_ptr<CardRuntime> rt_;  // guarded by mu_
};

}  // namespace mizo::cmd

namespace mizo::cmd {

// Makes the transport of a reader (the PC/SC one in the service).
using TransportFactory = std::function<std::shared_ptr<card::Transport>(const std::string& reader)>;

// Opens the card in reader under the card gate (3 attempts, 300 ms apart),
// settles a sign that a crash interrupted with stores.Fiscal, and binds a
// runtime for it; nothing when a session is already current. A card whose
// runtime cannot be built stays open and signs.
void openRealCard(const base::Context& ctx, card::Manager& manager, const std::shared_ptr<api::Server>& server,
                  const std::string& reader, RuntimeHolder& holder, const config::Config& cfg,
                  const ProcessStores& stores, const TransportFactory& transport = {},
                  std::optional<taxcore::CertPool> roots = std::nullopt);

}  // namespace mizo::cmd
