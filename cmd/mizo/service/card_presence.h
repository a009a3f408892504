// The card presence task: follows the PC/SC reader and card, opening and
// binding a card put in and unbinding and closing one taken out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/mizo/service/card_runtime.h"
#include "cmd/mizo/service/process_stores.h"
#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/card/manager.h"
#include "internal/cardwatch/cardwatch.h"
#include "internal/config/config.h"

namespace mizo::cmd {

// The operator's text of a presence event type; the type itself for others.
std::string_view cardEventLabel(std::string_view type);

// One watch over source until cardwatch::Run returns; each presence event
// goes to the operator and to stores.Log.
void watchCardPresence(const base::Context& ctx, cardwatch::Source& source, card::Manager& manager,
                       const std::shared_ptr<api::Server>& server, RuntimeHolder& holder, const config::Config& cfg,
                       const ProcessStores& stores, const TransportFactory& transport = {});

// Watches PC/SC until ctx ends, making a new presence source 5 s after one
// could not be made and 2 s after a watch ended.
void runCardWatcher(const base::Context& ctx, card::Manager& manager, const std::shared_ptr<api::Server>& server,
                    RuntimeHolder& holder, const config::Config& cfg, const ProcessStores& stores);

}  // namespace mizo::cmd
