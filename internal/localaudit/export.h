// The local audit export: one medium at a time, the device's pending audit
// packages are copied onto it; with a card session the TaxCore commands the
// medium brings for the card are executed, their results written back, and
// the card's proof-of-audit request written when an audit is under way.
//
// A medium is untrusted: its root is opened once and everything below is
// reached through medium.h (no symbolic link followed, only regular files
// read, writes renamed inside their folder), besides the lexical path check
// of safeJoin. A folder medium (the console's export folder, the service's
// own) is refused when its root itself is a symbolic link.
//
// The export changes nothing of the packages in the data directory (apart
// from the audit store's quarantine of corrupt files); it reads them only
// as regular files, never through a link (storage/regular.h).
//
// Export is not safe against a second concurrent Export of one Service (the
// caller serialises them; the snapshot is one per service); Snapshot may be
// called from any thread at any time. The state lock guards
// only the snapshot and is never held while files or the card are used.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/audit/store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/localaudit/media.h"
#include "internal/localaudit/medium.h"
#include "internal/localaudit/snapshot.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/engine.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/sdc.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"
#include "internal/storage/layout.h"

namespace mizo::localaudit {

// Largest commands file and package file that an export reads whole.
inline constexpr uint64_t MaxCommandsFileBytes = 4194304;
inline constexpr uint64_t MaxPackageFileBytes = 2097152;

// One row of a results file: {"commandId","success","dateAndTime"}, the
// time in UTC to the second ("2025-03-01T10:15:30Z").
struct CommandExecutionResult {
  std::string CommandID{};
  bool Success = false;  // the journal entry counts as succeeded
  base::Time DateAndTime{};
};

// The commands of a commands file: a JSON list of TaxCore commands (member
// names in any letter case, unknown members ignored, payload kept as raw
// JSON); null is an empty list.
base::Result<std::vector<remote::Command>> DecodeCommandsFile(std::string_view json);

// The results file's text: compact, without a final line break.
base::Result<std::string> EncodeResults(const std::vector<CommandExecutionResult>& rows);

// What the caller grants the export of the inserted card.
struct SessionRef {
  std::shared_ptr<card::Session> Session{};  // may be absent
  secureelement::CapabilityProfile Profile{};
  taxcore::Identity Identity{};  // on whose behalf commands run
  // Card work allowed; false: packages only, no commands file read, no
  // results and no ARP written.
  bool OK = false;
};

// An export's end: the snapshot as it stood, and the error that ended it.
struct ExportResult {
  localaudit::Snapshot Snapshot{};
  base::Error Err{};
};

class Service {
 public:
  storage::Layout Layout{};   // the data directory
  audit::Store AuditStore{};  // its audit packages
  // The signing environment whose cards' packages are exported (the text
  // that names the tax-rate files).
  std::string Environment{};
  fiscallog::Logger Log{};               // absent: events dropped
  std::shared_ptr<base::Logger> Diag{};  // diagnostic lines; the default logger when null
  std::function<base::Time()> Now{};     // the system clock when empty; read in UTC

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One complete export to media; failures end it (state ERROR, event
  // LOCAL_AUDIT_ERROR) and are returned with the snapshot. work is the
  // card's command engine and proof-of-audit orchestrator (with the cycle
  // store and the card gate), used only when ref allows card work.
  ExportResult Export(const base::Context& ctx, Media& media, const SessionRef& ref, const remote::CardWork& work);

  // A copy of the progress; safe from any thread.
  localaudit::Snapshot Snapshot() const;

 private:
  base::Result<void> processCommands(const base::Context& ctx, const MediumDir& root, const std::string& root_path,
                                     const SessionRef& ref, const remote::CommandEngine& engine);
  base::Result<void> writeResults(const MediumDir& root, const std::string& root_path, const std::string& uid,
                                  const std::vector<CommandExecutionResult>& rows) const;
  base::Result<void> writeARP(const base::Context& ctx, const MediumDir& root, const std::string& root_path,
                              bool card_packages_written, const SessionRef& ref, const remote::POAOrchestrator& poa);
  base::Result<void> writeARPFile(const MediumDir& root, const std::string& root_path, const std::string& uid,
                                  const std::string& arp, uint64_t sum, uint64_t limit) const;
  base::Result<bool> exportAllOwners(Media& media, const MediumDir& root, const std::string& card_uid,
                                     bool* card_packages_written);
  base::Result<std::vector<std::string>> ownerUIDs() const;
  bool belongsToEnv(const std::string& uid) const;
  // Packages written and whether the medium filled up.
  base::Result<std::pair<int, bool>> exportOwner(Media& media, const MediumDir& root, const std::string& uid);
  ExportResult fail(base::Error err);
  void log(fiscallog::Event e) const;
  base::Time now() const;
  void update(const std::function<void(localaudit::Snapshot&)>& change);

  mutable std::mutex mu_;
  localaudit::Snapshot state_;  // guarded by mu_
};

// The name's ordinal: after the last hyphen, a final ".json" dropped, in
// decimal; 0 when that is empty, not all ASCII digits or too large. For the
// package file names it is the invoice's total counter (signing order).
uint64_t ordinalOf(std::string_view name);

// root joined with elems, cleaned. An element holding NUL or "..", or
// beginning with "/", gives "local audit: unsafe path element %q"; a result
// outside the cleaned root gives "local audit: path escapes media root".
base::Result<std::string> safeJoin(std::string_view root, std::initializer_list<std::string_view> elems);

// root/uid/name for a package file; the name must be non-empty and hold no
// "/", "\" or ".." ("local audit: unsafe package name %q").
base::Result<std::string> packageFile(std::string_view root, std::string_view uid, std::string_view name);

}  // namespace mizo::localaudit
