/*
 * Copies pending audit packages from the data directory to one medium and, when card work is
 * allowed, runs the commands found there and writes a proof-of-audit request. Export drives a
 * fixed sequence: validate the medium and open its root, process commands, copy packages owner by
 * owner, then write the request. The order matters, because writeARP starts a new audit only if
 * exportOwner has just written packages for the inserted card. Work on the medium goes through the
 * one MediumDir handle, while safeJoin checks the same names lexically. Progress lives in state_,
 * changed through update under the lock, and a failing step ends the run through fail.
 */
#include "internal/localaudit/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/card/gate.h"
#include "internal/localaudit/layout.h"
#include "internal/remote/apiclient.h"
#include "internal/storage/regular.h"
#include "internal/tax/rates.h"

namespace mizo::localaudit {
namespace {

// Packages, the results file and the ARP file share this mode: the owner may change them, others
// may only read.
constexpr mode_t MediumFileMode = 0644;
constexpr mode_t MediumFolderMode = 0755;

// A pending package as exportOwner collects it: name is the file name it gets on the medium, path
// is its source in the data directory, and ord is the sort key from ordinalOf.
struct Pkg {
  std::string name;
  std::string path;
  uint64_t ord = 0;
};

// The package's bytes, at most limit.
base::Result<std::string> readBounded(const std::string& path, std::string_view name, uint64_t limit) {
  // Zeroed so that, if the read fails before filling it in, S_ISREG is false and the original
  // error passes through unchanged. exportOwner depends on that to recognise a package that no
  // longer exists.
  struct stat st {};
  auto data = storage::ReadRegular(path, limit, &st);
  if (!data && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return base::Fail(base::Errorf("local audit: file {} exceeds {} bytes", base::Quote(name), limit));
  }
  return data;
}

// Books n bytes of the medium: a DirMedia keeps count, any other accepts
// what its free space holds.
bool reserveSpace(Media& media, uint64_t n) {
  if (auto* dir = dynamic_cast<DirMedia*>(&media)) return dir->Reserve(n);
  return media.AvailableBytes() >= n;
}

}  // namespace

// Example: "TEST0001-12.json" loses the suffix, then everything up to the last hyphen, and "12"
// gives 12. A name without a hyphen is parsed whole, so "12.json" gives 12 as well. Since 0 also
// stands for an unusable name, such packages sort first rather than being dropped.
uint64_t ordinalOf(std::string_view name) {
  if (name.size() > PackageSuffix.size() && name.ends_with(PackageSuffix)) name.remove_suffix(PackageSuffix.size());
  if (const size_t dash = name.rfind('-'); dash != std::string_view::npos) name.remove_prefix(dash + 1);
  if (name.empty()) return 0;
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, a digit 5 still fits and gives exactly UINT64_MAX; with a digit 6 the
    // quotient drops to 1844674407370955160, n is larger, and the result is 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

base::Result<std::string> safeJoin(std::string_view root, std::initializer_list<std::string_view> elems) {
  std::string joined(root);
  for (std::string_view e : elems) {
    // The search for ".." is by substring, so a harmless name such as "a..b" is refused too.
    if (e.find('\0') != std::string_view::npos || e.find("..") != std::string_view::npos || e.starts_with('/')) {
      return base::Fail(base::Errorf("local audit: unsafe path element {}", base::Quote(e)));
    }
    joined += '/';
    joined += e;
  }
  const std::string clean_root = base::CleanPath(root);
  std::string clean = base::CleanPath(joined);
  // The slash makes this a comparison of whole path elements: with root "/media/usb", the path
  // "/media/usb2/x" must not pass. For root "/" the slash is already there, and adding another
  // would make every path fail. The root itself is accepted.
  if (clean != clean_root && !clean.starts_with(clean_root == "/" ? clean_root : clean_root + "/")) {
    return base::Fail(base::New("local audit: path escapes media root"));
  }
  return clean;
}

// The name may not hold a separator, so it cannot add a folder level below the owner's folder. The
// uid gets only the checks of safeJoin.
base::Result<std::string> packageFile(std::string_view root, std::string_view uid, std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return base::Fail(base::Errorf("local audit: unsafe package name {}", base::Quote(name)));
  }
  return safeJoin(root, {uid, name});
}

base::Time Service::now() const { return (Now ? Now() : base::Now()).UTC(); }

// The category is set here whatever the caller passed, while the level is filled in only when
// empty, so the error level given by fail survives.
void Service::log(fiscallog::Event e) const {
  e.Category = std::string(fiscallog::CategoryFiscal);
  if (e.Level.empty()) e.Level = std::string(fiscallog::LevelInfo);
  Log.Log(std::move(e));
}

// The change runs with mu_ held, and mu_ is not recursive: the callback must not call update or
// Snapshot, and should do no file or card work, which would hold up readers of the snapshot.
void Service::update(const std::function<void(localaudit::Snapshot&)>& change) {
  std::lock_guard lk(mu_);
  change(state_);
}

localaudit::Snapshot Service::Snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Ends a run: callers return its result directly. Only the state and the error text change, so the
// counters and the medium path still show how far the run came. The snapshot in the result is
// taken after the update and therefore already carries the error.
ExportResult Service::fail(base::Error err) {
  update([&](localaudit::Snapshot& s) {
    s.State = std::string(StateError);
    s.LastError = err.Message();
  });
  log({.Level = std::string(fiscallog::LevelError), .Event = "LOCAL_AUDIT_ERROR", .Message = err.Message()});
  return {Snapshot(), std::move(err)};
}

ExportResult Service::Export(const base::Context& ctx, Media& media, const SessionRef& ref,
                             const remote::CardWork& work) {
  const base::Time started = now();
  // The duration is measured on the steady clock, since the wall clock may be set while the export
  // runs.
  const auto started_steady = std::chrono::steady_clock::now();
  // Stays empty when card work is not allowed, so the snapshot and the events then name no card.
  const std::string card_uid = ref.OK ? ref.Identity.UID : std::string();
  // Replaces the whole snapshot, so the counters, the last error and the completion time of an
  // earlier run do not carry over.
  update([&](localaudit::Snapshot& s) {
    s = localaudit::Snapshot{.State = std::string(StateMediaDetected),
                             .MediaPresent = true,
                             .MediaPath = media.Root(),
                             .CurrentUID = card_uid,
                             .StartedAt = started};
  });
  log({.Event = "LOCAL_AUDIT_MEDIA_DETECTED", .Message = media.Root()});

  if (auto valid = validateMedia(&media); !valid) return fail(valid.error());
  const std::string root_path = media.Root();
  // The console's export folder is the service's own: a link put in its
  // place must not carry the export elsewhere.
  const bool folder = dynamic_cast<const FolderMedia*>(&media) != nullptr;
  auto root = MediumDir::OpenRoot(root_path, !folder);
  if (!root) return fail(root.error());
  // Commands come before packages: an oversized or malformed commands file, or one for another
  // card, ends the run before any package is copied.
  if (ref.OK) {
    if (auto done = processCommands(ctx, *root, root_path, ref, work.Commands); !done) return fail(done.error());
  }

  update([](localaudit::Snapshot& s) { s.State = std::string(StateExportingAudit); });
  bool card_packages_written = false;
  auto full = exportAllOwners(media, *root, card_uid, &card_packages_written);
  if (!full) return fail(full.error());
  // Reached also when the medium filled up: the request is still attempted, and the run ends as
  // partial only afterwards.
  if (ref.OK) {
    if (auto done = writeARP(ctx, *root, root_path, card_packages_written, ref, work.POA); !done) {
      return fail(done.error());
    }
  }

  std::string_view outcome = StateCompleted;
  if (*full) {
    log({.Event = "LOCAL_AUDIT_PARTIAL", .CardUID = card_uid});
    outcome = StatePartial;
  }
  const base::Time ended = now();
  update([&](localaudit::Snapshot& s) {
    s.State = std::string(outcome);
    s.LastCompletedAt = ended;
  });
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started_steady);
  log({.Event = "LOCAL_AUDIT_COMPLETED", .CardUID = card_uid, .DurationMS = elapsed.count()});
  return {Snapshot(), {}};
}

// Decoding is all or nothing. The first item that does not decode fails the whole file, so
// processCommands never starts on the readable part of a broken list.
base::Result<std::vector<remote::Command>> DecodeCommandsFile(std::string_view json) {
  const base::json::Value v = MIZO_TRY(base::json::Parse(json));
  std::vector<remote::Command> cmds;
  if (v.IsNull()) return cmds;
  if (!v.IsArray()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type []remote.Command",
                                   base::json::KindName(v.kind())));
  }
  for (const base::json::Value& item : v.Items()) {
    remote::Command c;
    MIZO_TRY_VOID(remote::DecodeCommand(item, &c));
    cmds.push_back(std::move(c));
  }
  return cmds;
}

base::Result<std::string> EncodeResults(const std::vector<CommandExecutionResult>& rows) {
  base::json::Writer w;
  w.Array(rows, [](base::json::Writer& j, const CommandExecutionResult& r) {
    j.BeginObject();
    j.Key("commandId").String(r.CommandID);
    j.Key("success").Bool(r.Success);
    // The layout is spelled as Go's reference time; for a time in UTC its last part comes out as
    // "Z".
    j.Key("dateAndTime").String(r.DateAndTime.UTC().Format("2006-01-02T15:04:05Z07:00"));
    j.EndObject();
  });
  return w.Finish();
}

// Writes the complete list on each call, not an addition to an earlier file. The joined path is
// only checked and then dropped; the write itself uses the name relative to the open root.
base::Result<void> Service::writeResults(const MediumDir& root, const std::string& root_path, const std::string& uid,
                                         const std::vector<CommandExecutionResult>& rows) const {
  const std::string name = ResultsFileName(uid);
  MIZO_TRY_VOID(safeJoin(root_path, {name}));
  const std::string text = MIZO_TRY(EncodeResults(rows));
  return root.WriteAtomic(name, text, MediumFileMode);
}

base::Result<void> Service::processCommands(const base::Context& ctx, const MediumDir& root,
                                            const std::string& root_path, const SessionRef& ref,
                                            const remote::CommandEngine& engine) {
  const std::string& uid = ref.Identity.UID;
  const std::string name = CommandsFileName(uid);
  MIZO_TRY_VOID(safeJoin(root_path, {name}));
  auto st = root.Lstat(name);
  if (!st) {
    // No commands file is the ordinary case: the state stays as it was and no results file is
    // written.
    if (base::IsNotExist(st.error())) return base::Ok();
    return base::Fail(st.error());
  }
  // Only a regular file is read: a FIFO would block, a link lead elsewhere.
  if (S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > MaxCommandsFileBytes) {
    return base::Fail(base::Errorf("local audit: commands file exceeds {} bytes", MaxCommandsFileBytes));
  }
  update([](localaudit::Snapshot& s) { s.State = std::string(StateProcessingCommands); });
  log({.Event = "LOCAL_COMMAND_FILE_FOUND", .CardUID = uid, .Message = name});
  // The limit applies again because the file may have grown since Lstat; both checks give the same
  // message.
  auto text = root.ReadFile(name, MaxCommandsFileBytes);
  if (!text) {
    if (base::As<TooLargeError>(text.error()) != nullptr) {
      return base::Fail(base::Errorf("local audit: commands file exceeds {} bytes", MaxCommandsFileBytes));
    }
    return base::Fail(text.error());
  }
  auto cmds = DecodeCommandsFile(*text);
  if (!cmds) return base::Fail(base::Wrapf("local audit: malformed commands file: {}", cmds.error()));

  std::vector<CommandExecutionResult> rows;
  for (const remote::Command& cmd : *cmds) {
    // A command that names no card is taken as meant for the inserted one.
    if (!cmd.UID.empty() && cmd.UID != uid) {
      return base::Fail(base::Errorf("local audit: commands file owner {} does not match inserted card {}",
                                     base::Quote(cmd.UID), base::Quote(uid)));
    }
    commands::EntryResult r = engine.ExecuteLocal(ctx, uid, ref.Identity.SessionID, cmd);
    // An execution error stops the list, unlike an entry that merely did not succeed, which gets a
    // false row and lets the next command run. The rows so far are written first: if the third of
    // five commands errs, the file holds three rows, the last one false. Should that write fail,
    // its error is returned instead.
    if (r.Err) {
      rows.push_back({.CommandID = cmd.CommandID, .Success = false, .DateAndTime = now()});
      MIZO_TRY_VOID(writeResults(root, root_path, uid, rows));
      return base::Fail(r.Err);
    }
    rows.push_back({.CommandID = cmd.CommandID, .Success = r.entry.Succeeded(), .DateAndTime = now()});
  }
  const int n = static_cast<int>(cmds->size());
  update([&](localaudit::Snapshot& s) {
    s.State = std::string(StateWritingResults);
    s.CommandsRun = n;
  });
  MIZO_TRY_VOID(writeResults(root, root_path, uid, rows));
  // DurationMS carries the number of commands here, not a time.
  log({.Event = "LOCAL_COMMANDS_PROCESSED", .CardUID = uid, .DurationMS = n});
  log({.Event = "LOCAL_RESULTS_WRITTEN", .CardUID = uid});
  return base::Ok();
}

base::Result<void> Service::writeARPFile(const MediumDir& root, const std::string& root_path, const std::string& uid,
                                         const std::string& arp, uint64_t sum, uint64_t limit) const {
  // The decoded bytes are not used. Decoding only proves the request well formed before a folder
  // or file is made; the file receives the original base64 text.
  if (auto decoded = base::Base64Decode(arp); !decoded) {
    return base::Fail(base::Wrapf("local audit: ARP is not valid base64: {}", decoded.error()));
  }
  const std::string name = ARPFileName(uid);
  MIZO_TRY_VOID(safeJoin(root_path, {uid, name}));
  base::json::Writer w;
  w.BeginObject();
  w.Key("auditRequestPayload").String(arp);
  w.Key("sum").Uint(sum);
  w.Key("limit").Uint(limit);
  w.EndObject();
  const std::string text = MIZO_TRY(w.Finish());
  // A folder made only for the ARP gets the atomic writer's mode.
  const MediumDir folder = MIZO_TRY(root.MakeAndOpen(uid, 0700));
  return folder.WriteAtomic(name, text, MediumFileMode);
}

// Chooses by the stored cycle. An ambiguous one is left alone; one with a request pending or
// awaiting its proof has that request written again; any other state starts a new audit, provided
// this run wrote packages for the card and its PIN is verified. Missing those conditions is not an
// error.
base::Result<void> Service::writeARP(const base::Context& ctx, const MediumDir& root, const std::string& root_path,
                                     bool card_packages_written, const SessionRef& ref,
                                     const remote::POAOrchestrator& poa) {
  const std::string& uid = ref.Identity.UID;
  const proofofaudit::Engine& engine = poa.Engine;
  proofofaudit::CycleResult loaded = engine.Store.Load(uid);
  if (loaded.Err) return base::Fail(loaded.Err);
  proofofaudit::Cycle cycle = std::move(loaded.cycle);
  if (cycle.State == proofofaudit::StateAmbiguous) return base::Ok();
  if (cycle.State != proofofaudit::StateARPPending && cycle.State != proofofaudit::StateAwaitingProof) {
    card::Session* session = ref.Session.get();
    if (!card_packages_written || session == nullptr || session->Snapshot().PinState != card::PinState::Verified) {
      return base::Ok();
    }
    update([](localaudit::Snapshot& s) { s.State = std::string(StateWritingARP); });
    proofofaudit::CycleResult started;
    // Authentication and start run as one unit under the card gate, so no other user of the gate
    // comes between them. The result goes out through started because the callback itself returns
    // no value.
    MIZO_TRY_VOID(card::DoAtomic(poa.Gate.get(), ctx, "START AUDIT", [&]() -> base::Result<void> {
      if (poa.EnsureSEAuth) MIZO_TRY_VOID(poa.EnsureSEAuth(ctx, *session, ref.Profile));
      started = engine.Start(ctx, session, ref.Profile);
      if (started.Err) return base::Fail(started.Err);
      return base::Ok();
    }));
    log({.Event = "LOCAL_AUDIT_STARTED", .CardUID = uid});
    cycle = std::move(started.cycle);
  }
  if (cycle.ARP.empty()) return base::Ok();

  // Without a session, or when the card does not answer, the request
  // carries zeros.
  uint64_t sum = 0, limit = 0;
  if (ref.Session) {
    if (auto amounts = poa.Status(ctx, ref.Session.get(), ref.Profile)) {
      sum = amounts->Sum;
      limit = amounts->Limit;
    }
  }
  // The file must be on the medium before the cycle is marked as submitted. If the write fails,
  // the cycle stays pending and the next export can write the same request.
  MIZO_TRY_VOID(writeARPFile(root, root_path, uid, cycle.ARP, sum, limit));
  log({.Event = "LOCAL_ARP_WRITTEN", .CardUID = uid});
  // A cycle already awaiting its proof was marked earlier and is only written again.
  if (cycle.State == proofofaudit::StateARPPending) {
    if (proofofaudit::CycleResult marked = engine.MarkARPSubmitted(uid); marked.Err) return base::Fail(marked.Err);
  }
  return base::Ok();
}

// A data directory without an audits folder counts as having no owners. Sorting makes the order
// independent of the directory listing, and with it which owners come first when space is short.
base::Result<std::vector<std::string>> Service::ownerUIDs() const {
  auto entries = base::ReadDir(base::JoinPath({Layout.Root, "audits"}));
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> uids;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() && IsCardFolderName(e.name)) uids.push_back(e.name);
  }
  std::sort(uids.begin(), uids.end());
  return uids;
}

// Says no only on evidence: the card has tax-rate files, but none for this environment. With no
// such files, or a state folder that cannot be read, the packages are exported rather than
// silently left out.
bool Service::belongsToEnv(const std::string& uid) const {
  struct stat st {};
  if (::stat(tax::Store{Layout.Root}.Path(uid, Environment).c_str(), &st) == 0) return true;
  auto entries = base::ReadDir(Layout.State(uid));
  if (!entries) return true;
  return std::none_of(entries->begin(), entries->end(), [](const base::DirEntry& e) {
    return e.name.starts_with("tax-rates-") && e.name.ends_with(".json");
  });
}

base::Result<bool> Service::exportAllOwners(Media& media, const MediumDir& root, const std::string& card_uid,
                                            bool* card_packages_written) {
  const std::vector<std::string> owners = MIZO_TRY(ownerUIDs());
  for (const std::string& uid : owners) {
    if (!belongsToEnv(uid)) continue;
    const auto [written, full] = MIZO_TRY(exportOwner(media, root, uid));
    // Recorded before the test for a full medium, so packages of the inserted card that were
    // written before space ran out still count for writeARP.
    if (uid == card_uid && written > 0) *card_packages_written = true;
    if (full) return true;
  }
  return false;
}

base::Result<std::pair<int, bool>> Service::exportOwner(Media& media, const MediumDir& root, const std::string& uid) {
  MIZO_TRY_VOID(safeJoin(media.Root(), {uid}));
  std::vector<Pkg> pkgs;
  MIZO_TRY_VOID(AuditStore.Pending(uid, [&](const audit::PendingPackage& p) -> base::Result<void> {
    std::string name = base::BaseName(p.Path);
    const uint64_t ord = ordinalOf(name);
    pkgs.push_back({std::move(name), p.Path, ord});
    return base::Ok();
  }));
  // Returning here keeps owners with nothing pending from getting an empty folder on the medium.
  if (pkgs.empty()) return std::pair{0, false};
  // Compares numbers, as text order would put 10 before 9. The stable sort keeps packages with
  // equal ordinals, such as several unusable names, in the order they were listed.
  std::stable_sort(pkgs.begin(), pkgs.end(), [](const Pkg& a, const Pkg& b) { return a.ord < b.ord; });

  const MediumDir folder = MIZO_TRY(root.MakeAndOpen(uid, MediumFolderMode));
  int written = 0;
  bool full = false;
  for (const Pkg& p : pkgs) {
    auto read = readBounded(p.path, p.name, MaxPackageFileBytes);
    if (!read && base::IsNotExist(read.error())) {
      // Gone since the listing: the synchronisation worker had TaxCore
      // accept it meanwhile, so it is settled and has no place here.
      base::OrDefault(Diag)->Info("local audit: package settled since listed, not exported",
                                  {{"uid", uid}, {"package", p.name}});
      continue;
    }
    if (!read) return base::Fail(read.error());
    const std::string& data = *read;
    MIZO_TRY_VOID(packageFile(media.Root(), uid, p.name));
    // Makes a repeated export harmless: an identical file is skipped without using space or
    // counting as written. A different file under the same name is a conflict that ends the run,
    // and it is not overwritten.
    const Comparison existing = MIZO_TRY(folder.Compare(p.name, data));
    if (existing == Comparison::Equal) continue;
    if (existing == Comparison::Differs) {
      return base::Fail(base::Errorf("local audit: conflicting file {} already on media with different content",
                                     base::Quote(p.name)));
    }
    // Stops at the first package that does not fit instead of trying smaller ones, so none is
    // copied ahead of an earlier one that was left out.
    if (!reserveSpace(media, data.size())) {
      full = true;
      break;
    }
    MIZO_TRY_VOID(folder.WriteAtomic(p.name, data, MediumFileMode));
    log({.Event = "LOCAL_AUDIT_PACKAGE_COPIED", .CardUID = uid, .InvoiceNumber = p.name});
    ++written;
  }
  if (written > 0) {
    // Added rather than assigned, since the snapshot counts over all owners of the run.
    update([&](localaudit::Snapshot& s) { s.PackagesCopied += written; });
    // DurationMS carries the number of packages. writeARP logs the same event name, without a
    // count, when it starts a new audit.
    log({.Event = "LOCAL_AUDIT_STARTED", .CardUID = uid, .DurationMS = written});
  }
  return std::pair{written, full};
}

}  // namespace mizo::localaudit
