// The data directory's layout: where each card's state lives under the root.
//
// Every durable state file of the service lies under one root:
//   audits/UID/          pending audit packages and their ".state" files
//   quarantine/UID/      audit packages moved aside
//   state/UID/           last invoice, tax rates, device configuration, audit cycle
//   intents/UID.json     the card's unfinished sign intent
//   commands/UID/        TaxCore command journal, one file per command
//   pin/UID.json         PIN retry guard state
//   logs/                fiscal log and its rotated files
//   analyzer/            analyzer trace sessions
//   local-audit/         local-audit export folders
//   mizo.lock            single-instance lock
// Files are written only through WriteAtomic (atomic.h).
#pragma once

#include <string>
#include <string_view>

namespace mizo::storage {

// A plain value; stores keep it as a named member. The path operations join
// and clean lexically and touch no file.
struct Layout {
  std::string Root;

  std::string Audits(std::string_view uid) const;      // ROOT/audits/UID
  std::string Quarantine(std::string_view uid) const;  // ROOT/quarantine/UID
  std::string State(std::string_view uid) const;       // ROOT/state/UID
  std::string Intent(std::string_view uid) const;      // ROOT/intents/UID.json
  std::string Commands(std::string_view uid) const;    // ROOT/commands/UID
};

}  // namespace mizo::storage
