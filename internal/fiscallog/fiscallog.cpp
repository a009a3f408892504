#include "internal/fiscallog/fiscallog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/storage/regular.h"

namespace mizo::fiscallog {
namespace {

namespace json = base::json;

constexpr std::string_view kDayLayout = "20060102";
// Fixed width, so that name order is time order.
constexpr std::string_view kRotationLayout = "20060102T150405.000";

// A rotation that meets an existing rotated name moves its stamp on by a
// millisecond; this bounds the search when the folder is full of clashes.
constexpr int kMaxRotationNameTries = 1000;

const RE2& RedactionPattern() {
  // Latin-1 so that a run of non-blank bytes is taken whole even when it is
  // not valid UTF-8; the keywords are ASCII.
  static const RE2 pattern = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    return RE2(
        "(?:taxcoreauthenticationtoken|authorization|bearer)"
        "[ \\t\\n\\r\\f]*[:=]?[ \\t\\n\\r\\f]*"
        "(?:bearer[ \\t\\n\\r\\f]+[^ \\t\\n\\r\\f]+|[^ \\t\\n\\r\\f]+)",
        o);
  }();
  return pattern;
}
// Compiled at start-up, not at the first event.
[[maybe_unused]] const RE2& kCompiledAtStart = RedactionPattern();

// A local-time instant from a stat time stamp.
base::Time FromTimespec(const timespec& ts) { return base::Unix(ts.tv_sec, ts.tv_nsec); }

// Lines are far shorter; a longer one is no line of this log and is passed
// over without being kept whole in memory.
constexpr std::size_t kMaxLine = 1 << 20;

// Whether the open file fd (named path in errors) has a line that holds
// needle and decodes to an event that match accepts.
base::Result<bool> FileContains(int fd, const std::string& path, std::string_view needle,
                                const std::function<bool(const Event&)>& match) {
  std::string line;
  bool overlong = false;
  const auto take = [&] {
    bool found = false;
    if (!overlong && line.find(needle) != std::string::npos) {
      auto e = Decode(line);
      found = e && match(*e);
    }
    line.clear();
    overlong = false;
    return found;
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathErr("read", path));
    if (n == 0) break;
    for (std::string_view rest(buf.data(), static_cast<std::size_t>(n)); !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      if (line.size() + part.size() > kMaxLine) {
        overlong = true;
        line.clear();
      } else if (!overlong) {
        line.append(part);
      }
      if (end == std::string_view::npos) break;
      if (take()) return true;
      rest.remove_prefix(end + 1);
    }
  }
  return take();  // a last line without its line feed
}

}  // namespace

base::Result<std::string> Encode(const Event& e) {
  json::Writer w;
  w.BeginObject()
      .Key("schemaVersion").Int(e.SchemaVersion)
      .Key("timestamp").Time(e.Timestamp)
      .Key("level").String(e.Level)
      .Key("category").String(e.Category)
      .Key("event").String(e.Event)
      .OptString("correlationId", e.CorrelationID)
      .OptInt("count", e.Count)
      .OptString("requestId", e.RequestID)
      .OptUint("cardSessionId", e.CardSessionID)
      .OptString("cardUid", e.CardUID)
      .OptString("invoiceNumber", e.InvoiceNumber)
      .OptString("errorCode", e.ErrorCode)
      .OptString("apdu", e.APDU)
      .OptString("sw", e.SW)
      .OptString("taxCoreOp", e.TaxCoreOp)
      .OptInt("durationMs", e.DurationMS)
      .OptString("message", e.Message)
      .EndObject();
  std::string line = MIZO_TRY(w.Finish());
  line += '\n';
  return line;
}

base::Result<Event> Decode(std::string_view line) {
  json::Value doc = MIZO_TRY(json::Parse(line));
  Event e;
  std::string timestamp;
  bool have_timestamp = false;
  json::ObjectReader reader("Event");
  reader.Field("schemaVersion", &e.SchemaVersion)
      .Field("timestamp",
             [&](const json::Value& v) -> base::Result<void> {
               if (v.IsNull()) return base::Ok();
               MIZO_TRY_VOID(json::Decode(v, &timestamp));
               have_timestamp = true;
               return base::Ok();
             })
      .Field("level", &e.Level)
      .Field("category", &e.Category)
      .Field("event", &e.Event)
      .Field("correlationId", &e.CorrelationID)
      .Field("count", &e.Count)
      .Field("requestId", &e.RequestID)
      .Field("cardSessionId", &e.CardSessionID)
      .Field("cardUid", &e.CardUID)
      .Field("invoiceNumber", &e.InvoiceNumber)
      .Field("errorCode", &e.ErrorCode)
      .Field("apdu", &e.APDU)
      .Field("sw", &e.SW)
      .Field("taxCoreOp", &e.TaxCoreOp)
      .Field("durationMs", &e.DurationMS)
      .Field("message", &e.Message);
  MIZO_TRY_VOID(reader.Read(doc));
  if (have_timestamp) e.Timestamp = MIZO_TRY(base::Parse(base::RFC3339, timestamp));
  return e;
}

std::string Redact(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, RedactionPattern(), "[REDACTED]");
  return out;
}

struct Logger::State {
  std::string dir;
  std::string name;
  int64_t max_bytes = 0;
  int max_files = 0;
  base::Duration max_age;
  Clock now;  // empty for Discard

  std::mutex mu;
  // Whether the logger has a file to write to: set by New, cleared by Close.
  // After a failed reopen it stays set while fd is -1, so that the next
  // event tries the rotation (and the reopen) again.
  bool has_file = false;  // guarded by mu
  int fd = -1;            // guarded by mu
  int64_t size = 0;       // guarded by mu
  std::string open_day;   // guarded by mu; YYYYMMDD, local

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  std::string Path() const { return base::JoinPath({dir, name}); }

  // Opens the current file for appending. On failure keeps what it had.
  base::Result<void> Open() {
    const std::string path = Path();
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) return base::Fail(base::PathErr("open", path));
    struct stat st {};
    if (::fstat(f, &st) != 0) {
      base::Error err = base::PathErr("stat", path);
      ::close(f);
      return base::Fail(err);
    }
    fd = f;
    size = st.st_size;
    // The day of an empty file is today; a file written before a restart
    // keeps the day it was last written on, so a new day still rotates it.
    open_day = st.st_size == 0 ? now().Local().Format(kDayLayout) : FromTimespec(st.st_mtim).Format(kDayLayout);
    return base::Ok();
  }

  // Moves the current file aside under the first free time-stamped name.
  // Never replaces an earlier rotated file.
  void RenameAside() {
    const std::string from = Path();
    base::Time stamp = now();
    for (int i = 0; i < kMaxRotationNameTries; ++i, stamp = stamp.Add(base::Millisecond)) {
      const std::string to = from + "." + stamp.Format(kRotationLayout);
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
      if (errno == EINVAL || errno == ENOSYS) {
        // The file system cannot rename without replacing: a hard link
        // fails on an existing name just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
          ::unlink(from.c_str());
          return;
        }
      }
      if (errno != EEXIST) return;  // nothing to move, or cannot: reopen the same file
    }
  }

  void Prune() {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = name + ".";
    std::vector<std::string> rotated;
    while (const dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n.size() > prefix.size() && n.starts_with(prefix)) rotated.emplace_back(n);
    }
    ::closedir(d);
    std::sort(rotated.begin(), rotated.end());  // oldest first

    size_t first = 0;
    while (rotated.size() - first > static_cast<size_t>(max_files)) {
      std::remove(base::JoinPath({dir, rotated[first]}).c_str());
      ++first;
    }
    const base::Time cutoff = now().Add(-max_age);
    for (size_t i = first; i < rotated.size(); ++i) {
      const std::string path = base::JoinPath({dir, rotated[i]});
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && FromTimespec(st.st_mtim).Before(cutoff)) std::remove(path.c_str());
    }
  }

  void Rotate() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    RenameAside();
    Prune();
    // Also after a failed rename (the same file reopened), so the next size
    // rotation comes only after another max_bytes.
    if (Open()) size = 0;
  }
};

void Logger::Log(Event e) const {
  if (!s_) return;
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.has_file) return;
  if (e.Timestamp.IsZero()) e.Timestamp = s.now();
  e.SchemaVersion = SchemaVersion;
  e.Message = Redact(e.Message);
  e.RequestID = Redact(e.RequestID);
  base::Result<std::string> line = Encode(e);
  if (!line) return;
  const auto len = static_cast<int64_t>(line->size());
  // Without a usable file (a failed reopen) every event tries the rotation
  // again, whatever its size, until a reopen succeeds.
  if (s.fd < 0 || (!s.open_day.empty() && s.open_day != e.Timestamp.Local().Format(kDayLayout)) ||
      s.size + len > s.max_bytes) {
    s.Rotate();
  }
  if (s.fd < 0) return;  // the reopen failed: this event is lost
  ssize_t n = ::write(s.fd, line->data(), line->size());
  if (n > 0) s.size += n;
}

std::optional<base::Time> Logger::ClockNow() const {
  if (!s_ || !s_->now) return std::nullopt;
  return s_->now();
}

base::Result<void> Logger::Close() const {
  if (!s_) return base::Ok();
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.has_file) return base::Ok();
  s.has_file = false;
  if (s.fd < 0) return base::Ok();
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) return base::Fail(base::PathErr("close", s.Path()));
  return base::Ok();
}

base::Result<bool> Logger::Contains(base::Time since, std::string_view needle,
                                    const std::function<bool(const Event&)>& match) const {
  if (!s_ || s_->dir.empty()) return false;
  State& s = *s_;
  std::lock_guard lock(s.mu);
  auto entries = base::ReadDir(s.dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return false;
    return base::Fail(entries.error());
  }
  const std::string rotated_prefix = s.name + ".";
  for (const base::DirEntry& entry : *entries) {
    if (entry.name != s.name && !entry.name.starts_with(rotated_prefix)) continue;
    const std::string path = base::JoinPath({s.dir, entry.name});
    // Whatever else may sit under a log's name is passed over, never
    // waited on.
    struct stat st {};
    auto opened = storage::OpenRegular(AT_FDCWD, path, path, &st);
    if (!opened) {
      if (base::IsNotExist(opened.error()) || base::As<storage::RefusedFileError>(opened.error())) continue;
      return base::Fail(opened.error());
    }
    const base::Fd fd(*opened);
    if (FromTimespec(st.st_mtim).Before(since)) continue;
    auto found = FileContains(fd.get(), path, needle, match);
    if (!found || *found) return found;
  }
  return false;
}

base::Result<Logger> New(std::string_view dir, std::string_view name, int64_t max_bytes, int max_files,
                         int max_age_days, Clock now) {
  if (dir.empty()) return base::Fail(base::New("fiscallog: dir is required"));
  MIZO_TRY_VOID(base::MkdirAll(dir, 0700));
  auto s = std::make_shared<Logger::State>();
  s->dir = dir;
  s->name = name.empty() ? std::string(DefaultName) : std::string(name);
  s->max_bytes = max_bytes > 0 ? max_bytes : DefaultMaxBytes;
  s->max_files = max_files > 0 ? max_files : DefaultMaxFiles;
  if (max_age_days <= 0) max_age_days = DefaultMaxAgeDays;
  // Saturate: an absurd retention must keep everything, not wrap around
  // into a negative age that would delete every rotated file.
  constexpr int64_t kMaxDays = base::MaxDuration / (24 * base::Hour);
  s->max_age = max_age_days > kMaxDays ? base::MaxDuration : 24 * base::Hour * max_age_days;
  s->now = now ? std::move(now) : Clock([] { return base::Now(); });
  MIZO_TRY_VOID(s->Open());
  s->has_file = true;
  return Logger(std::move(s));
}

Logger Discard() { return Logger(std::make_shared<Logger::State>()); }

}  // namespace mizo::fiscallog
