// The storage report: how much room the data directory has left and what
// is waiting in it (audit packages per card, quarantined packages, sign
// intents, leftover temporary files, fiscal-log bytes), for the status
// documents, the `storage inspect` tool and support snapshots.
//
// Inspect only reads, keeps nothing and takes no lock; it may run while the
// service writes, since every state file is replaced atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/diskfree/diskfree.h"

namespace mizo::diag {

inline constexpr std::string_view StateNormal = "NORMAL";
inline constexpr std::string_view StateLow = "LOW";
inline constexpr std::string_view StateCritical = "CRITICAL";
inline constexpr std::string_view StateNoSpace = "NO_SPACE";

// Free-space levels in bytes; 0 means not set.
struct Thresholds {
  uint64_t MinimumFreeBytes = 0;  // below: CRITICAL
  uint64_t WarnFreeBytes = 0;     // below: LOW
};

struct StorageReport {
  std::string Root;                          // the inspected data directory
  std::string State{StateNormal};            // NORMAL, LOW, CRITICAL or NO_SPACE
  uint64_t FreeBytes = 0;                    // for unprivileged users
  uint64_t TotalBytes = 0;
  double FreePercent = 0;                    // FreeBytes * 100 / TotalBytes
  int64_t AuditPending = 0;                  // pending packages of all cards
  std::map<std::string, int64_t> AuditPerUID;  // cards with at least one pending package
  int64_t QuarantineCount = 0;
  int64_t IntentCount = 0;
  std::vector<std::string> IntentUIDs;       // card UIDs of the intent files, in name order
  int64_t TempFiles = 0;                     // ".tmp-" files in the cards' audit folders
  int64_t LogBytes = 0;                      // entries of the fiscal-log folder
};

// {"root", "state", "freeBytes", "totalBytes", "freePercent",
// "auditPendingCount", "auditPerUid" (left out when empty),
// "quarantineCount", "intentCount", "intentUids" (left out when empty),
// "tempFiles", "logBytes"}.
void WriteJSON(base::json::Writer& w, const StorageReport& report);

// Reports on the data directory data_dir. Never fails: what cannot be read
// counts as absent, and unreadable file-system statistics leave the space
// figures 0 and the state NORMAL. stat (empty: diskfree::Stat) stands in
// for the file-system statistics in tests.
StorageReport Inspect(std::string_view data_dir, const Thresholds& thresholds,
                      const diskfree::StatFunc& stat = {});

}  // namespace mizo::diag
