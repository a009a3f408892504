// Support snapshots: one folder that tells support what is wrong with a
// device without leaking a secret. It holds the version data with the
// storage report ("info.json"), the key fields of every sign intent
// ("intents.json"), the state files of the quarantine ("quarantine.json")
// and the redacted tail of the fiscal log ("recent-log.jsonl").
//
// Secrets are kept out twice: log lines that mention a credential are
// dropped and the rest redacted; then every file of the folder is scanned,
// and a folder that still holds a PEM block, a bearer token or an
// authorization value is deleted and the snapshot refused.
//
// The folder's name is predictable and often lies in a shared temporary
// folder, so an existing one is reused only when it is a real directory
// owned by this user and writable by nobody else, and no file in it is
// written or read through a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/diag/diag.h"
#include "internal/diskfree/diskfree.h"

namespace mizo::diag {

// The content of "info.json".
struct SnapshotInfo {
  std::string Version;
  std::string Commit;
  std::string BuildTime;
  base::Time TakenAt;  // UTC
  StorageReport Storage;
};

// {"version", "commit", "buildTime", "takenAt", "storage"}.
void WriteJSON(base::json::Writer& w, const SnapshotInfo& info);

// Stand-ins for tests; empty members mean the system clock and
// diskfree::Stat.
struct SnapshotEnv {
  std::function<base::Time()> now;
  diskfree::StatFunc stat;
};

// Writes the snapshot folder "mizo-support-YYYYMMDDThhmmss" (UTC) into
// out_dir (created with its parents, mode 0700) for the data directory
// data_dir, the storage report taken with the two free-space levels, and
// returns the folder's path. Files have mode 0600; a snapshot of the same
// second reuses the folder and overwrites its files.
//
// Fails with the error of the folder creation (or a refusal to reuse an
// unsafe folder), of JSON encoding (a quarantined state file that is not
// JSON) or of a file write; a folder left by such a failure keeps what was
// written unless it holds forbidden content, in which case it is deleted.
// When the final scan finds forbidden content the folder is deleted and
// the error is "support snapshot aborted: forbidden content detected in
// PATH".
base::Result<std::string> WriteSnapshot(std::string_view out_dir, std::string_view data_dir,
                                        std::string_view version, std::string_view commit,
                                        std::string_view build_time, uint64_t minimum_free_bytes,
                                        uint64_t warn_free_bytes, const SnapshotEnv& env = {});

}  // namespace mizo::diag
