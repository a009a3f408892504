#include "internal/commands/journal.h"

#include <sys/stat.h>

#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"
#include "internal/storage/cardlock.h"
#include "internal/storage/regular.h"

namespace mizo::commands {

namespace json = base::json;

namespace {

constexpr std::string_view FileSuffix = ".json";
// An entry holds one command's payload (a commands file, all of them, is at
// most 4 MiB) and its result.
constexpr uint64_t kMaxEntryFileBytes = 8 << 20;

// A uid or command id names a file or folder directly below the journal's:
// nothing that could reach elsewhere, and nothing the temp-file sweep owns.
base::Result<void> CheckName(std::string_view what, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.starts_with('.')) {
    return base::Fail(base::Errorf("command {} {} is not a plain file name", what, base::Quote(name)));
  }
  return base::Ok();
}

// The members of an entry file, in file order.
constexpr auto kCommandFields = [](auto& c, auto& cmd) {
  c.Field("commandId", cmd.CommandID);
  c.Field("type", cmd.Type);
  c.Raw("payload", cmd.Payload);
  c.Field("uid", cmd.UID);
  c.Field("receivedAt", cmd.ReceivedAt);
  c.Field("reportedAt", cmd.ReportedAt);
  c.Field("state", cmd.State);
  c.OptRaw("result", cmd.Result);
};

base::Result<std::string> Encode(const Command& c) { return json::EncodeRecord(c, kCommandFields); }

base::Result<void> Decode(std::string_view text, Command* out) {
  return json::ParseRecord(text, "Command", out, kCommandFields);
}

// The payload as it is compared: no payload and null are the same; anything
// else in its compact form, which is also the form the file keeps.
std::string ComparablePayload(std::string_view payload) {
  if (payload.empty() || payload == "null") return {};
  auto compact = json::Compact(payload);
  return compact ? *compact : std::string(payload);
}

// {"error": message}
std::string ErrorResult(const base::Error& err) {
  json::Writer w;
  w.BeginObject().Key("error").String(err.Message()).EndObject();
  auto text = w.Finish();
  return text ? *text : R"({"error":""})";
}

// A corrupt entry file to the journal's OnCorrupt, unless reported already
// in this identity (st: its status; all zero when unknown).
void ReportCorrupt(const Journal& j, const std::string& name, const std::string& path, const struct stat& st,
                   const base::Error& err) {
  if (!j.OnCorrupt) return;
  if (j.Reported && !j.Reported->First(path, st.st_size, base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec))) return;
  j.OnCorrupt(name, err);
}

}  // namespace

bool Command::Succeeded() const {
  return (State == StateExecuted || State == StateReported) && Result.find(R"("error")") == std::string::npos;
}

bool CorruptReports::First(const std::string& path, std::int64_t size, base::Time modified) {
  std::lock_guard lk(mu_);
  auto [at, added] = reported_.try_emplace(path, Identity{size, modified});
  if (added) return true;
  if (at->second.size == size && at->second.modified.Equal(modified)) return false;
  at->second = Identity{size, modified};
  return true;
}

base::Time Journal::now() const { return (Now ? Now() : base::NowUTC()).UTC(); }

base::Result<std::string> Journal::Path(std::string_view uid, std::string_view command_id) const {
  if (uid.empty() || command_id.empty()) return base::Fail(base::New("command UID and ID required"));
  MIZO_TRY_VOID(CheckName("UID", uid));
  MIZO_TRY_VOID(CheckName("id", command_id));
  return base::JoinPath({Layout.Commands(uid), std::string(command_id) + std::string(FileSuffix)});
}

base::Result<void> Journal::save(const Command& entry) const {
  const std::string path = MIZO_TRY(Path(entry.UID, entry.CommandID));
  const std::string data = MIZO_TRY(Encode(entry));
  return storage::WriteAtomic(path, data, 0600);
}

EntryResult Journal::Load(std::string_view uid, std::string_view command_id) const {
  auto path = Path(uid, command_id);
  if (!path) return {{}, path.error()};
  auto data = storage::ReadRegular(*path, kMaxEntryFileBytes);
  if (!data) return {{}, data.error()};
  EntryResult r;
  if (auto decoded = Decode(*data, &r.entry); !decoded) r.Err = decoded.error();
  return r;
}

EntryResult Journal::receiveLocked(Command in) const {
  if (auto path = Path(in.UID, in.CommandID); !path) return {{}, path.error()};
  EntryResult stored = Load(in.UID, in.CommandID);
  if (!stored.Err) return stored;
  if (!base::IsNotExist(stored.Err)) return {{}, stored.Err};
  if (in.ReceivedAt.IsZero()) in.ReceivedAt = now();
  in.ReceivedAt = in.ReceivedAt.UTC();
  in.State = std::string(StateReceived);
  auto saved = save(in);
  return {std::move(in), saved ? base::Error{} : saved.error()};
}

EntryResult Journal::Receive(Command in) const {
  if (in.UID.empty() || in.CommandID.empty()) return {{}, base::New("command UID and ID required")};
  auto lock = storage::LockCard(Layout, in.UID);
  return receiveLocked(std::move(in));
}

base::Result<std::vector<Command>> Journal::List(std::string_view uid) const {
  const std::string dir = Layout.Commands(uid);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<Command>{};
    return base::Fail(entries.error());
  }
  std::vector<Command> out;
  for (const base::DirEntry& e : *entries) {  // in name order
    if (e.IsDir() || !e.name.ends_with(FileSuffix)) continue;
    const std::string path = base::JoinPath({dir, e.name});
    struct stat st {};
    auto data = storage::ReadRegular(path, kMaxEntryFileBytes, &st);
    if (!data) {
      // Maybe not opened: the identity comes from the path instead.
      if (::stat(path.c_str(), &st) != 0) st = {};
      ReportCorrupt(*this, e.name, path, st, data.error());
      continue;
    }
    Command c;
    if (auto decoded = Decode(*data, &c); !decoded) {
      ReportCorrupt(*this, e.name, path, st, base::Wrapf("decode: {}", decoded.error()));
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

EntryResult Journal::Execute(const RunFunc& run, const Command& in) const {
  if (in.UID.empty() || in.CommandID.empty()) return {{}, base::New("command UID and ID required")};
  Command entry;
  {
    // Claiming the command (the decision and the EXECUTING save) is one step
    // for the card, so a second task offering it meanwhile finds it EXECUTING
    // and leaves it alone.
    auto lock = storage::LockCard(Layout, in.UID);
    EntryResult received = receiveLocked(in);
    if (received.Err) return received;
    entry = std::move(received.entry);

    if (entry.State == StateExecuting) return {std::move(entry), {}};
    if (entry.State == StateExecuted || entry.State == StateReported || entry.State == StateFailed) {
      if (ComparablePayload(entry.Payload) == ComparablePayload(in.Payload)) return {std::move(entry), {}};
      entry = Command{.CommandID = in.CommandID, .Type = in.Type, .Payload = in.Payload, .UID = in.UID,
                      .ReceivedAt = now()};
    }
    entry.State = std::string(StateExecuting);
    if (auto saved = save(entry); !saved) return {std::move(entry), saved.error()};
  }

  // The caller's run must not escape as an exception: the entry would stay
  // EXECUTING although it may not have run at all, and nobody would report it.
  base::Result<std::string> outcome;
  try {
    outcome = run(entry);
  } catch (...) {
    outcome = base::Fail(base::Errorf("command run failed: {}", base::ExceptionText(std::current_exception())));
  }
  if (outcome) {
    entry.State = std::string(StateExecuted);
    entry.Result = std::move(*outcome);
  } else {
    entry.State = std::string(StateFailed);
    entry.Result = ErrorResult(outcome.error());
  }
  auto lock = storage::LockCard(Layout, entry.UID);
  auto saved = save(entry);
  return {std::move(entry), saved ? base::Error{} : saved.error()};
}

base::Result<void> Journal::MarkReported(Command& entry) const {
  if (entry.State != StateExecuted && entry.State != StateFailed && entry.State != StateReported) {
    return base::Fail(base::Errorf("command {} not reportable", entry.CommandID));
  }
  auto lock = storage::LockCard(Layout, entry.UID);
  // Another task may have started a fresh entry for the same id (a changed
  // payload) since this one was read; marking the old outcome reported would
  // write over the new one.
  if (EntryResult stored = Load(entry.UID, entry.CommandID);
      !stored.Err && (!stored.entry.ReceivedAt.Equal(entry.ReceivedAt) ||
                      ComparablePayload(stored.entry.Payload) != ComparablePayload(entry.Payload))) {
    return base::Fail(base::Errorf("command {} was received again while being reported", entry.CommandID));
  }
  entry.State = std::string(StateReported);
  entry.ReportedAt = now();
  return save(entry);
}

}  // namespace mizo::commands
