/*
 * Keeps packages as one JSON file each in a folder per card, with upload progress in a second file
 * beside it. Path fixes the name that Save and SaveQuarantined write under. Pending lists the
 * folder, decodes each package, joins it with what metadata reads and hands both to the visitor.
 * Accepted then deletes the two files, SaveMetadata records a failure, and Quarantine moves the
 * package away, which the walk does itself for one that does not decode. The package file goes
 * first in each removal or move, and its state file follows.
 */
#include "internal/audit/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"
#include "internal/storage/regular.h"

namespace mizo::audit {
namespace {

namespace json = base::json;

constexpr mode_t FileMode = 0600;
constexpr mode_t DirMode = 0700;
// Comes after ".json", so "X.json.state" fails Pending's ".json" test and is not taken for a
// package.
constexpr std::string_view StateSuffix = ".state";
// A state file is a few hundred bytes.
constexpr uint64_t MaxStateFileBytes = 64 << 10;

std::string StatePath(std::string_view package_path) {
  return std::string(package_path) + std::string(StateSuffix);
}

// The state written beside a package put into the quarantine.
Metadata QuarantineState(std::string_view reason) {
  Metadata m;
  m.State = StateQuarantined;
  m.AttemptCount = 1;
  m.FirstFailureAt = base::NowUTC();
  m.LastFailureAt = base::NowUTC();
  m.Reason = std::string(reason);
  return m;
}

// The members of a state file, in file order.
constexpr auto kMetadataFields = [](auto& c, auto& m) {
  // EncodeRecord and ParseRecord are both given this list, so a field added here is written and
  // read alike.
  c.Field("state", m.State);
  c.Field("attemptCount", m.AttemptCount);
  c.Field("firstFailureAt", m.FirstFailureAt);
  c.Field("lastFailureAt", m.LastFailureAt);
  c.Opt("reason", m.Reason);
};

}  // namespace

base::Result<std::string> EncodeMetadata(const Metadata& m) { return json::EncodeRecord(m, kMetadataFields); }

base::Result<void> DecodeMetadata(std::string_view text, Metadata* out) {
  return json::ParseRecord(text, "Metadata", out, kMetadataFields);
}

std::string Store::Path(const Package& p, uint32_t total_counter) const {
  uint32_t n = total_counter;
  // The outer cast keeps the low 32 bits: 5000000000 ns gives 705032704. Each call reads the clock
  // anew, so asking Path again does not tell which name Save used.
  if (n == 0) n = static_cast<uint32_t>(static_cast<uint64_t>(base::NowUTC().UnixNano()));
  return base::JoinPath({Layout.Audits(p.UID), fmt::format("{}-{}-{}.json", p.UID, p.UID, n)});
}

base::Result<void> Store::Save(const Package& p, uint32_t total_counter) const {
  return storage::WriteAtomicNoReplace(Path(p, total_counter), EncodePackage(p), FileMode);
}

base::Result<std::string> Store::SaveQuarantined(const Package& p, uint32_t total_counter,
                                                 std::string_view reason) const {
  // Path is asked once and the result kept: with a counter of 0 a second call could name the state
  // file differently.
  const std::string to = base::JoinPath({Layout.Quarantine(p.UID), base::BaseName(Path(p, total_counter))});
  MIZO_TRY_VOID(storage::WriteAtomicNoReplace(to, EncodePackage(p), FileMode));
  MIZO_TRY_VOID(SaveMetadata(to, QuarantineState(reason)));
  return to;
}

base::Result<void> Store::Pending(std::string_view uid, const Visitor& visit) const {
  const std::string dir = Layout.Audits(uid);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return base::Ok();
    return base::Fail(entries.error());
  }
  // ReadDir gives the names in byte order.
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".json")) continue;
    const std::string path = base::JoinPath({dir, e.name});

    auto data = storage::ReadRegular(path, kMaxPackageFileBytes);
    if (!data) {
      // Gone since the listing (an upload settled it) is no fault; a link
      // that leads nowhere is.
      struct stat st {};
      // lstat asks about the name itself without following a link, so a dangling link is still
      // found here and goes on to the report.
      if (base::IsNotExist(data.error()) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      reportCorrupt(path, data.error());
      continue;
    }
    auto pkg = DecodePackage(*data);
    if (!pkg) {
      // The listing is already complete, so moving a file away does not disturb the loop.
      auto moved = Quarantine(path, uid, ReasonCorruptedPackage);
      if (moved) {
        reportCorrupt(path, base::Wrapf("decode {} (quarantined)", pkg.error()));
      } else {
        reportCorrupt(path, base::Wrapf("decode {}; quarantine {}", pkg.error(), moved.error().Message()));
      }
      continue;
    }
    // The JSON form carries payload, key and IV but no UID, so the card's is filled in here.
    pkg->UID = std::string(uid);

    // A damaged state file must not hide the package: offer it with what
    // could be read.
    Metadata meta = metadata(path).Metadata;
    if (meta.State == StateQuarantined || meta.State == StatePermanentReject) continue;

    // The argument is a temporary that ends with this statement; a visitor must copy what it wants
    // to keep.
    auto visited = visit(PendingPackage{.Path = path, .Package = std::move(*pkg), .Metadata = std::move(meta)});
    if (!visited) return visited;
  }
  return base::Ok();
}

MetadataResult Store::metadata(std::string_view package_path) const {
  MetadataResult r;
  auto data = storage::ReadRegular(StatePath(package_path), MaxStateFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) {
      r.Metadata.State = StatePending;
    } else {
      // State stays empty here instead of PENDING. Pending skips only two named states, so the
      // package is still offered.
      r.Err = data.error();
    }
    return r;
  }
  auto decoded = DecodeMetadata(*data, &r.Metadata);
  if (!decoded) r.Err = decoded.error();
  if (r.Metadata.State.empty()) r.Metadata.State = StatePending;
  return r;
}

base::Result<void> Store::SaveMetadata(std::string_view package_path, const Metadata& m) const {
  // Encoded before anything is written, so a time that JSON cannot carry leaves the old state file
  // as it was.
  const std::string text = MIZO_TRY(EncodeMetadata(m));
  return storage::WriteAtomic(StatePath(package_path), text, FileMode);
}

base::Result<void> Store::Accepted(std::string_view package_path) const {
  // The package goes first: a stop between the two removals leaves only a stray state file, which
  // the walk ignores. The other order could leave an accepted package that reads as PENDING.
  MIZO_TRY_VOID(base::Remove(package_path));
  auto state = base::Remove(StatePath(package_path));
  if (!state && !base::IsNotExist(state.error())) return state;
  return base::Ok();
}

base::Result<void> Store::Quarantine(std::string_view package_path, std::string_view uid,
                                     std::string_view reason) const {
  const std::string dir = Layout.Quarantine(uid);
  MIZO_TRY_VOID(base::MkdirAll(dir, DirMode));
  const std::string from(package_path);
  const std::string to = base::JoinPath({dir, base::BaseName(package_path)});
  MIZO_TRY_VOID(storage::RenameNoReplace(from, to));
  // Written only after the move, so a refused move leaves the state of the file already in
  // quarantine untouched.
  return SaveMetadata(to, QuarantineState(reason));
}

void Store::reportCorrupt(const std::string& path, const base::Error& err) const {
  if (OnCorrupt) OnCorrupt(path, err);
}

}  // namespace mizo::audit
