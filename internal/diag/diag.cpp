/*
 * Builds a storage report by taking the file-system figures first and then scanning the audits,
 * quarantine, intents and logs folders below the data directory. The two folders split by card
 * share the helpers that list sub-folders and count the files in them; the other two are scanned
 * directly. A failed read in one part leaves the others unaffected. WriteJSON turns a finished
 * report into one object and touches no files.
 */
#include "internal/diag/diag.h"

#include <sys/stat.h>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"

namespace mizo::diag {

namespace {

struct Counts {
  int64_t packages = 0;
  int64_t temps = 0;
};

// Packages (".json") and leftover temporary files of one card folder; the
// ".state" companions and anything else are not counted.
Counts CountJSONAndTemp(const std::string& dir) {
  Counts c;
  auto entries = base::ReadDir(dir);
  if (!entries) return c;
  for (const base::DirEntry& e : *entries) {
    // The prefix is tested first, so a temporary file whose name ends in ".json" is not taken for
    // a package.
    if (e.name.starts_with(storage::TempPrefix)) {
      ++c.temps;
    } else if (e.name.ends_with(".json")) {
      ++c.packages;
    }
  }
  return c;
}

// The card folders (directories) directly inside dir, in name order.
std::vector<std::string> CardFolders(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir()) out.push_back(e.name);
  }
  return out;
}

}  // namespace

void WriteJSON(base::json::Writer& w, const StorageReport& r) {
  w.BeginObject();
  w.Key("root").String(r.Root);
  w.Key("state").String(r.State);
  w.Key("freeBytes").Uint(r.FreeBytes);
  w.Key("totalBytes").Uint(r.TotalBytes);
  w.Key("freePercent").Float64(r.FreePercent);
  w.Key("auditPendingCount").Int(r.AuditPending);
  if (!r.AuditPerUID.empty()) {
    w.Key("auditPerUid").SortedObject(r.AuditPerUID, [](base::json::Writer& w, int64_t n) { w.Int(n); });
  }
  w.Key("quarantineCount").Int(r.QuarantineCount);
  w.Key("intentCount").Int(r.IntentCount);
  if (!r.IntentUIDs.empty()) w.Key("intentUids").Strings(r.IntentUIDs);
  w.Key("tempFiles").Int(r.TempFiles);
  w.Key("logBytes").Int(r.LogBytes);
  w.EndObject();
}

StorageReport Inspect(std::string_view data_dir, const Thresholds& thresholds, const diskfree::StatFunc& stat) {
  StorageReport r;
  r.Root = std::string(data_dir);

  auto stats = stat ? stat(r.Root) : diskfree::Stat(r.Root);
  if (stats) {
    r.FreeBytes = stats->FreeBytes;
    r.TotalBytes = stats->TotalBytes;
    if (r.TotalBytes != 0) {
      r.FreePercent = static_cast<double>(r.FreeBytes) * 100 / static_cast<double>(r.TotalBytes);
    }
    // Tested from worst to mildest, so the first match wins: with levels of 16 and 64 MiB, 10 MiB
    // free is below both and gives CRITICAL. The comparisons are strict, so exactly 64 MiB is
    // NORMAL.
    if (r.FreeBytes == 0) {
      r.State = StateNoSpace;
    } else if (thresholds.MinimumFreeBytes != 0 && r.FreeBytes < thresholds.MinimumFreeBytes) {
      r.State = StateCritical;
    } else if (thresholds.WarnFreeBytes != 0 && r.FreeBytes < thresholds.WarnFreeBytes) {
      r.State = StateLow;
    } else {
      r.State = StateNormal;
    }
  }

  const std::string audits = base::JoinPath({r.Root, "audits"});
  for (const std::string& uid : CardFolders(audits)) {
    const Counts c = CountJSONAndTemp(base::JoinPath({audits, uid}));
    if (c.packages > 0) {
      r.AuditPerUID[uid] = c.packages;
      r.AuditPending += c.packages;
    }
    // Added outside the check above, so a card folder holding only leftovers still counts here
    // without getting an AuditPerUID entry.
    r.TempFiles += c.temps;
  }

  const std::string quarantine = base::JoinPath({r.Root, "quarantine"});
  for (const std::string& uid : CardFolders(quarantine)) {
    r.QuarantineCount += CountJSONAndTemp(base::JoinPath({quarantine, uid})).packages;
  }

  if (auto entries = base::ReadDir(base::JoinPath({r.Root, "intents"}))) {
    for (const base::DirEntry& e : *entries) {
      if (!e.name.ends_with(".json")) continue;
      ++r.IntentCount;
      r.IntentUIDs.push_back(e.name.substr(0, e.name.size() - 5));
    }
  }

  const std::string logs = base::JoinPath({r.Root, "logs"});
  if (auto entries = base::ReadDir(logs)) {
    for (const base::DirEntry& e : *entries) {
      struct stat st {};
      // lstat measures a symbolic link itself, not its target; an entry that vanished since the
      // listing adds nothing.
      if (::lstat(base::JoinPath({logs, e.name}).c_str(), &st) == 0) r.LogBytes += st.st_size;
    }
  }
  return r;
}

}  // namespace mizo::diag
