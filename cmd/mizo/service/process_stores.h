// What serve builds once from the configuration and hands, beside the API
// server, to the card runtime, the synchronisation worker and the tasks it
// starts.
#pragma once

#include "internal/fiscalization/service.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/remote/deviceconfig.h"

namespace mizo::cmd {

struct ProcessStores {
  fiscallog::Logger Log;  // the fiscal log; absent: events are dropped
  // The signing engine as configured, with its audit store; the API server
  // keeps a copy of its own.
  fiscalization::Service Fiscal;
  remote::ConfigStore Config;  // device configuration of the cards
};

}  // namespace mizo::cmd
