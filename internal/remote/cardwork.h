// A card's TaxCore work over the data directory: the command engine and the
// proof-of-audit orchestrator that it hands TaxCore's proofs to, wired in one
// place for the service's worker, the local audit and the TaxCore tools.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/errors.h"
#include "internal/card/gate.h"
#include "internal/commands/journal.h"
#include "internal/remote/engine.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/sdc.h"

namespace mizo::remote {

// Both are values; Commands.POA is a copy of POA.
struct CardWork {
  CommandEngine Commands{};
  POAOrchestrator POA{};
};

// What differs between the users of a card's work; every field may be empty.
struct CardWorkSettings {
  // Whose command journal, tax-rate, device-configuration and cycle stores.
  std::string DataDir{};
  std::string Environment{};  // under which tax rates and the configuration are stored
  std::shared_ptr<RemoteClient> Client{};  // TaxCore: reports and ARP submissions
  SessionProvider Session{};
  std::shared_ptr<card::Gate> Gate{};  // card work runs without a gate when null
  EnsureSEAuthFunc EnsureSEAuth{};     // for the orchestrator and the engine alike
  double POAThreshold{0};              // see POAOrchestrator::Threshold
  std::function<void(const std::string& prefix)> ApplyVerificationURL{};
  // The journal's report of a corrupt command file, and the memo that makes
  // it once per file for every work sharing it (see commands::Journal).
  std::function<void(const std::string& name, const base::Error& err)> OnCorruptCommand{};
  std::shared_ptr<commands::CorruptReports> ReportedCorrupt{};
};

// The work of a card as settings describe it; no clock or logger of its own
// (the system clock, the default logger).
CardWork NewCardWork(const CardWorkSettings& settings);

}  // namespace mizo::remote
