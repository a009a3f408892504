#include "internal/diag/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/textcase.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/storage/layout.h"
#include "internal/storage/regular.h"

namespace mizo::diag {

namespace {

namespace json = base::json;

constexpr std::size_t kLogTailBytes = 2 * 1024 * 1024;
// Bounds of the data directory's files copied in, far above what the
// service writes: an intent embeds a request (at most 1 MiB, escapes may
// grow it sixfold), a package's state file is a few hundred bytes.
constexpr uint64_t kMaxIntentBytes = 16 << 20;
constexpr uint64_t kMaxStateBytes = 64 << 10;

// A log line that mentions one of these (lower-cased) is left out whole.
constexpr std::string_view kSecretLineMarkers[] = {"bearer",   "authorization", "-----begin",
                                                   "token",    "password",      "\"secret\""};
// A snapshot file that still holds one of these is not let out.
constexpr std::string_view kForbiddenMarkers[] = {"-----begin", "bearer", "authorization"};

// The six members of a sign intent that support needs, in name order; the
// request itself and the card's signature data stay out.
constexpr std::string_view kIntentMembers[] = {"preSignTotalCounter", "requestId", "state",
                                               "timestamp",           "totalCounter", "uid"};

using base::Fd;

bool ContainsAny(std::string_view lowered, std::span<const std::string_view> markers) {
  for (std::string_view m : markers) {
    if (lowered.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool MentionsSecret(std::string_view line) { return ContainsAny(base::ToLower(line), kSecretLineMarkers); }

std::size_t IndexNewline(std::string_view s) { return s.find('\n'); }

// Reads the regular file at path, never through a symbolic link nor waiting
// on a FIFO, and at most limit bytes (storage::ReadOpened). With a tail
// limit, only the last `tail` bytes are kept, and limit bounds what is read
// from there; `cut` tells whether anything before them was left out.
base::Result<std::string> ReadRegular(const std::string& path, uint64_t limit, std::size_t tail = 0,
                                      bool* cut = nullptr) {
  struct stat st {};
  Fd fd(MIZO_TRY(storage::OpenRegular(AT_FDCWD, path, path, &st)));
  off_t start = 0;
  if (tail > 0 && static_cast<uint64_t>(st.st_size) > tail) {
    start = st.st_size - static_cast<off_t>(tail);
    if (::lseek(fd.get(), start, SEEK_SET) < 0) return base::Fail(base::PathErr("seek", path));
  }
  std::string data = MIZO_TRY(storage::ReadOpened(fd.get(), path, limit));
  if (cut != nullptr) *cut = start > 0;
  if (tail > 0 && data.size() > tail) {  // it grew while being read
    data.erase(0, data.size() - tail);
    if (cut != nullptr) *cut = true;
  }
  return data;
}

// Creates or truncates dir/name with mode 0600 and writes data. A symbolic
// link or anything but a regular file in its place is refused.
base::Result<void> WriteFileAt(int dir_fd, const std::string& dir, std::string_view name, std::string_view data) {
  const std::string path = base::JoinPath({dir, name});
  const std::string n(name);
  Fd fd(::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      return base::Fail(base::Errorf("support snapshot: refusing to write {}: it is a symbolic link", path));
    }
    return base::Fail(base::PathErr("open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", path));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("support snapshot: refusing to write {}: not a regular file", path));
  }
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::PathErr("chmod", path));
  while (!data.empty()) {
    const ssize_t w = ::write(fd.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  if (::close(fd.release()) != 0) return base::Fail(base::PathErr("close", path));
  return base::Ok();
}

base::Result<void> WriteJSONFile(int dir_fd, const std::string& dir, std::string_view name, const json::Writer& w) {
  const std::string text = MIZO_TRY(w.FinishIndented());
  return WriteFileAt(dir_fd, dir, name, text);
}

// Creates the snapshot folder, or reuses an existing one only when nobody
// else could have planted anything in it: a real directory (not a link),
// owned by this user, writable by no one else.
base::Result<Fd> OpenSnapshotDir(std::string_view out_dir, const std::string& dir) {
  MIZO_TRY_VOID(base::MkdirAll(out_dir, 0700));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathErr("mkdir", dir));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Fail(base::Errorf("support snapshot: {} exists and is not a directory", dir));
    }
    return base::Fail(base::PathErr("open", dir));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", dir));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("support snapshot: {} belongs to another user (uid {})", dir, st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("support snapshot: {} is writable by other users (mode {:04o})", dir,
                                   st.st_mode & 07777));
  }
  return fd;
}

// Whether v decodes as Go decodes into an untyped value: every number must
// fit a 64-bit float.
bool DecodesAsAny(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber: {
      double d = 0;
      return json::Decode(v, &d).has_value();
    }
    case json::Kind::kArray:
      for (const json::Value& item : v.Items()) {
        if (!DecodesAsAny(item)) return false;
      }
      return true;
    case json::Kind::kObject:
      for (const json::Member& m : v.Members()) {
        if (!DecodesAsAny(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The member as Go's map decoding keeps it: exact name, the later of
// duplicates.
const json::Value* MapMember(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.Members()) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

// Writes v as Go writes a decoded untyped value back: numbers through a
// 64-bit float, object members sorted by name.
void WriteAny(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: w.Null(); break;
    case json::Kind::kBool: w.Bool(v.Bool()); break;
    case json::Kind::kNumber: {
      double d = 0;
      (void)json::Decode(v, &d);
      w.Float64(d);
      break;
    }
    case json::Kind::kString: w.String(v.Str()); break;
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value& item : v.Items()) WriteAny(w, item);
      w.EndArray();
      break;
    case json::Kind::kObject: {
      std::map<std::string, const json::Value*> members;
      for (const json::Member& m : v.Members()) members[m.name] = &m.value;
      w.BeginObject();
      for (const auto& [name, value] : members) {
        w.Key(name);
        WriteAny(w, *value);
      }
      w.EndObject();
      break;
    }
  }
}

// The intent file of uid decoded as a JSON object (or null); nothing when
// it cannot be read or decoded.
std::optional<json::Value> IntentMeta(const storage::Layout& layout, const std::string& uid) {
  auto data = ReadRegular(layout.Intent(uid), kMaxIntentBytes);
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !(v->IsObject() || v->IsNull()) || !DecodesAsAny(*v)) return std::nullopt;
  return std::move(*v);
}

void WriteIntentMeta(json::Writer& w, const json::Value& intent) {
  w.BeginObject();
  for (std::string_view name : kIntentMembers) {
    w.Key(name);
    if (const json::Value* v = MapMember(intent, name)) {
      WriteAny(w, *v);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

// Every readable ".state" file below dir, by its path relative to root.
void CollectStateFiles(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  auto entries = base::ReadDir(base::JoinPath({root, rel}));
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.IsDir()) {
      CollectStateFiles(root, child, out);
    } else if (e.name.ends_with(".state")) {
      auto content = ReadRegular(base::JoinPath({root, child}), kMaxStateBytes);
      if (content) out[child] = std::move(*content);
    }
  }
}

// The redacted tail of the current fiscal log, as the content of
// "recent-log.jsonl".
std::string CopyLogTail(const std::string& log_dir) {
  auto entries = base::ReadDir(log_dir);
  if (!entries) return "{}\n";
  if (entries->empty()) return {};
  bool cut = false;
  auto text = ReadRegular(base::JoinPath({log_dir, fiscallog::DefaultName}), 2 * kLogTailBytes, kLogTailBytes, &cut);
  if (!text) return {};
  std::string_view tail = *text;
  if (cut) {
    // Start with a whole line.
    if (const std::size_t nl = IndexNewline(tail); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  }
  std::string out;
  out.reserve(tail.size());
  for (;;) {
    const std::size_t nl = IndexNewline(tail);
    const std::string_view piece = tail.substr(0, nl);
    if (!MentionsSecret(piece)) {
      out += fiscallog::Redact(piece);
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    tail.remove_prefix(nl + 1);
  }
  return out;
}

// The first file below dir, in lexical walk order, that holds a forbidden
// marker. Files that cannot be read, links included, are passed over.
std::optional<std::string> ScanForbidden(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::JoinPath({dir, e.name});
    if (e.IsDir()) {
      if (auto found = ScanForbidden(path)) return found;
      continue;
    }
    auto content = ReadRegular(path, UINT64_MAX);  // written just now, by this snapshot
    if (content && ContainsAny(base::ToLower(*content), kForbiddenMarkers)) return path;
  }
  return std::nullopt;
}

base::Result<void> WriteFiles(int dir_fd, const std::string& dir, const std::string& data_dir,
                              SnapshotInfo info, const Thresholds& thresholds, const SnapshotEnv& env,
                              const std::function<base::Time()>& now) {
  info.Storage = Inspect(data_dir, thresholds, env.stat);
  info.TakenAt = now().UTC();
  {
    json::Writer w;
    WriteJSON(w, info);
    MIZO_TRY_VOID(WriteJSONFile(dir_fd, dir, "info.json", w));
  }

  const storage::Layout layout{data_dir};
  {
    json::Writer w;
    w.BeginArray();
    for (const std::string& uid : info.Storage.IntentUIDs) {
      if (auto intent = IntentMeta(layout, uid)) WriteIntentMeta(w, *intent);
    }
    w.EndArray();
    MIZO_TRY_VOID(WriteJSONFile(dir_fd, dir, "intents.json", w));
  }

  {
    std::map<std::string, std::string> states;
    CollectStateFiles(base::JoinPath({data_dir, "quarantine"}), "", states);
    json::Writer w;
    w.SortedObject(states, [](json::Writer& w, const std::string& content) { w.Raw(content); });
    MIZO_TRY_VOID(WriteJSONFile(dir_fd, dir, "quarantine.json", w));
  }

  return WriteFileAt(dir_fd, dir, "recent-log.jsonl", CopyLogTail(base::JoinPath({data_dir, "logs"})));
}

}  // namespace

void WriteJSON(base::json::Writer& w, const SnapshotInfo& info) {
  w.BeginObject();
  w.Key("version").String(info.Version);
  w.Key("commit").String(info.Commit);
  w.Key("buildTime").String(info.BuildTime);
  w.Key("takenAt").Time(info.TakenAt);
  w.Key("storage");
  WriteJSON(w, info.Storage);
  w.EndObject();
}

base::Result<std::string> WriteSnapshot(std::string_view out_dir, std::string_view data_dir,
                                        std::string_view version, std::string_view commit,
                                        std::string_view build_time, uint64_t minimum_free_bytes,
                                        uint64_t warn_free_bytes, const SnapshotEnv& env) {
  const std::function<base::Time()> now = env.now ? env.now : [] { return base::NowUTC(); };
  const std::string dir = base::JoinPath({out_dir, "mizo-support-" + now().UTC().Format("20060102T150405")});
  Fd dir_fd = MIZO_TRY(OpenSnapshotDir(out_dir, dir));

  SnapshotInfo info{.Version = std::string(version), .Commit = std::string(commit),
                    .BuildTime = std::string(build_time), .TakenAt = {}, .Storage = {}};
  auto written = WriteFiles(dir_fd.get(), dir, std::string(data_dir), std::move(info),
                            Thresholds{minimum_free_bytes, warn_free_bytes}, env, now);
  if (!written) {
    // A half-written folder stays for inspection, but never with a secret in it.
    if (ScanForbidden(dir)) (void)base::RemoveAll(dir);
    return base::Fail(written.error());
  }
  if (auto found = ScanForbidden(dir)) {
    base::Error err = base::Errorf("support snapshot aborted: forbidden content detected in {}", *found);
    if (auto removed = base::RemoveAll(dir); !removed) return base::Fail(base::Join({err, removed.error()}));
    return base::Fail(err);
  }
  return dir;
}

}  // namespace mizo::diag
