// The card runtime's part that the simulated card shares with a PC/SC card:
// the synchronisation worker of one card session.
#pragma once

#include <memory>
#include <string>

#include "cmd/mizo/service/process_stores.h"
#include "internal/api/server.h"
#include "internal/card/session.h"
#include "internal/commands/journal.h"
#include "internal/config/config.h"
#include "internal/remote/sdc.h"
#include "internal/remote/worker.h"
#include "internal/secureelement/capabilities.h"

namespace mizo::cmd {

// Builds, without starting it, the worker of the card session: the card's
// work on the data directory (remote::NewCardWork) under the API server's
// card gate with its secure-element authentication, the uploader on a copy
// of the audit store of stores.Fiscal (batch 50), its fiscal events and a
// suppressor over stores.Log. A corrupt command journal file becomes one
// fiscal event until the file changes, whichever worker sharing
// reported_corrupt lists it: the process hands every worker it builds the
// same memo. Sets the API server's RemoteMetrics to the worker's.
//
// The worker's hooks hold the API server weakly (the server holds the
// worker through RemoteMetrics); once the server is gone, authentication
// fails and a verification URL is no longer applied.
std::shared_ptr<remote::Worker> newRemoteWorker(const std::shared_ptr<api::Server>& api,
                                                std::shared_ptr<card::Session> session, const std::string& uid,
                                                std::shared_ptr<remote::RemoteClient> client,
                                                const secureelement::CapabilityProfile& profile,
                                                const config::Config& cfg, const ProcessStores& stores,
                                                std::shared_ptr<commands::CorruptReports> reported_corrupt);

}  // namespace mizo::cmd
