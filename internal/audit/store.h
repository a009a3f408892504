// The audit package store: each card's sealed packages on disk until TaxCore
// has accepted them.
//
// Files, under the data directory ROOT:
//   audits/UID/UID-UID-N.json         a pending package (N: its invoice's total counter)
//   audits/UID/UID-UID-N.json.state   its upload state, when an upload has failed
//   quarantine/UID/UID-UID-N.json     a package TaxCore rejected or that no longer decodes,
//   quarantine/UID/...json.state      with a fresh QUARANTINED state beside it
// Every file is written whole through storage::WriteAtomic with mode 0600
// (folders 0700), so readers always see a complete package or state file.
// A package file is never replaced: it is written, or moved into the
// quarantine, only where no file of its name is.
//
// The store keeps nothing in memory and takes no lock. Packages are added
// by the signing pipeline while the TaxCore uploader or the local audit
// export walk and remove them; a package saved during a walk may or may not
// be seen by it. Each user holds its own copy; OnCorrupt must be set before
// the copies are handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/audit/package.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/storage/layout.h"

namespace mizo::audit {

// The most a package file read back may hold: far above what the store
// writes (a request of at most 1 MiB, its text grown by escapes, then
// base64), so a larger file is no package of ours.
inline constexpr uint64_t kMaxPackageFileBytes = 16 << 20;


// Upload states. An absent state file, or an empty state, reads as PENDING.
inline constexpr std::string_view StatePending = "PENDING";
inline constexpr std::string_view StateTemporaryFailure = "TEMPORARY_FAILURE";  // retried
inline constexpr std::string_view StateQuarantined = "QUARANTINED";
inline constexpr std::string_view StatePermanentReject = "PERMANENT_REJECT";  // only recognised

// The reason of a package that Pending quarantined because it did not decode.
inline constexpr std::string_view ReasonCorruptedPackage = "CORRUPTED_PACKAGE";
// The reason of a package set aside by SaveQuarantined because its name in
// audits/ was taken by another file.
inline constexpr std::string_view ReasonNameTaken = "PACKAGE_NAME_TAKEN";

// The upload state of one package: {"state","attemptCount","firstFailureAt",
// "lastFailureAt","reason"}, "reason" left out when empty.
struct Metadata {
  std::string State{};
  uint32_t AttemptCount = 0;
  base::Time FirstFailureAt{};
  base::Time LastFailureAt{};
  std::string Reason{};

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// What reading a state file gave: both may be set when the file decoded
// only in part.
struct MetadataResult {
  audit::Metadata Metadata{};
  base::Error Err{};
};

// One package handed out by Pending.
struct PendingPackage {
  std::string Path{};          // the package file
  audit::Package Package{};    // as read; UID set to the card's, no signing time
  audit::Metadata Metadata{};
};

// Pending's callback; an error ends the walk.
using Visitor = std::function<base::Result<void>(const PendingPackage&)>;

struct Store {
  storage::Layout Layout;
  // Called during Pending, in the walking thread, once per walk for each
  // package file that cannot be read or decoded, with its path in audits/.
  // Must not call back into the walk. Optional.
  std::function<void(const std::string& path, const base::Error& err)> OnCorrupt;

  // ROOT/audits/UID/UID-UID-N.json with the package's UID. A counter of 0
  // is replaced by the low 32 bits of the current Unix time in nanoseconds.
  std::string Path(const Package& p, uint32_t total_counter) const;
  // Writes the package's JSON form to Path(p, total_counter), never over
  // an existing file: a file with the very same bytes counts as saved; one
  // with other bytes is left as it is and the error is a
  // storage::ConflictError ("PATH already exists with other content").
  base::Result<void> Save(const Package& p, uint32_t total_counter) const;
  // Writes the package under the same file name into ROOT/quarantine/UID,
  // with the quarantine state of Quarantine and reason, and returns its
  // path: for a package that must be kept but whose name in audits/ is
  // taken. The same no-replace rule as Save.
  base::Result<std::string> SaveQuarantined(const Package& p, uint32_t total_counter,
                                            std::string_view reason) const;

  // Walks the card's pending packages in ascending byte order of their file
  // names (counter 10 before 9), calling visit for each one whose state is
  // neither QUARANTINED nor PERMANENT_REJECT. Files not ending in ".json"
  // and folders are passed over, and so is a file gone since the listing
  // (settled by an upload meanwhile). A file that cannot be read (also a
  // link, anything but a regular file, or one over 16 MiB: see
  // storage/regular.h) is reported to OnCorrupt and left in place; one that does not decode is quarantined
  // with CORRUPTED_PACKAGE and reported. Errors of a state file do not stop
  // the walk. When visit fails the walk ends and that very error value is
  // returned. A card without a folder has nothing pending; another listing
  // failure is returned.
  base::Result<void> Pending(std::string_view uid, const Visitor& visit) const;

  // The state file of a package (its path + ".state"). Missing: PENDING
  // without error. Unreadable (also a link, anything but a regular file, or
  // one over 64 KiB): an empty record and the read error. Not
  // decodable: what was decoded (an empty state as PENDING) and the error.
  MetadataResult metadata(std::string_view package_path) const;
  // Writes the state file of a package.
  base::Result<void> SaveMetadata(std::string_view package_path, const Metadata& m) const;

  // Forgets a package TaxCore accepted: removes the file (any failure, a
  // missing file included, is returned and nothing else done), then its
  // state file (a missing one is fine).
  base::Result<void> Accepted(std::string_view package_path) const;

  // Moves a package into ROOT/quarantine/UID under its file name and writes
  // beside it the state {QUARANTINED, 1 attempt, first and last failure now
  // in UTC, reason}. A state file left in audits/ is not moved; the walk
  // passes over it. The first failure is returned; when the move fails
  // (also because the quarantine holds a file of that name:
  // storage::ConflictError) nothing is changed.
  base::Result<void> Quarantine(std::string_view package_path, std::string_view uid,
                                std::string_view reason) const;

  // Calls OnCorrupt when it is set.
  void reportCorrupt(const std::string& path, const base::Error& err) const;
};

// The JSON form of a state file, and its reading (Go's Unmarshal: member
// names in any letter case, unknown members ignored; on a failure the
// fields read before it are kept in *out). Encoding fails only for a time
// whose year JSON cannot carry (outside 0..9999).
base::Result<std::string> EncodeMetadata(const Metadata& m);
base::Result<void> DecodeMetadata(std::string_view json, Metadata* out);

}  // namespace mizo::audit
