/*
 * Records HTTP transactions as JSON lines, one file per session, and lists, finds and prunes those
 * files. Start opens a file named after the UTC time and resets the counters, Write encodes and
 * appends one line per transaction until the size cap, and Stop closes the file. The session state
 * is shared under mu_, and helpers ending in Locked expect the caller to hold it. Listing and
 * lookup take no lock: they read the folder afresh, so recordings of earlier runs appear too.
 */
#include "internal/analyzertrace/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace mizo::analyzertrace {

namespace json = base::json;

void WriteJSON(json::Writer& w, const Status& s) {
  w.BeginObject()
      .Key("active").Bool(s.Active)
      .OptString("sessionId", s.SessionID)
      .Key("count").Int(s.Count)
      .OptString("file", s.File)
      .OptString("startedAt", s.StartedAt)
      .Key("maxFileBytes").Int(s.MaxFileBytes)
      .EndObject();
}

void WriteJSON(json::Writer& w, const std::vector<FileInfo>& files) {
  // No files gives null rather than an empty array, so a reader of this JSON has to accept both
  // null and an array.
  if (files.empty()) {
    w.Null();
    return;
  }
  w.Array(files, [](json::Writer& w, const FileInfo& f) {
    w.BeginObject()
        .Key("id").String(f.ID)
        .Key("name").String(f.Name)
        .Key("size").Int(f.Size)
        .Key("modTime").Time(f.ModTime)
        .EndObject();
  });
}

namespace {

// Writes a bare object, so the caller must have written its key first, as Encode does with
// invoiceAnalysis.
void WriteAnalysis(json::Writer& w, const InvoiceAnalysis& a) {
  const fiscalization::InvoiceDiagnosis& d = a.Diagnosis;
  w.BeginObject()
      .Key("jsonSyntaxValid").Bool(d.JSONSyntaxValid)
      .Key("duplicateCaseCollision").Bool(a.DuplicateCaseCollision)
      .Key("unknownFieldsPresent").Bool(false)
      .OptString("officialErrorCode", a.OfficialErrorCode)
      .OptString("invoiceType", d.InvoiceType)
      .OptString("transactionType", d.TransactionType)
      .Key("itemsCount").Int(d.ItemsCount)
      .Key("paymentsCount").Int(d.PaymentsCount)
      .Key("hasBuyerId").Bool(d.HasBuyerID)
      .Key("hasReferentDocument").Bool(d.HasReferentDocument)
      .OptString("requestId", d.RequestID);
  // The fieldIssues key appears only when there are issues; its absence means none were found.
  if (!d.FieldIssues.empty()) {
    w.Key("fieldIssues").Array(d.FieldIssues, [](json::Writer& w, const fiscalization::FieldIssue& f) {
      w.BeginObject()
          .Key("field").String(f.Field)
          .Key("reason").String(f.Reason)
          .OptString("value", f.Value)
          .OptString("actual", f.Actual)
          .OptString("max", f.Max)
          .EndObject();
    });
  }
  w.EndObject();
}

// The session id of a start at t: "2006-01-02T15-04-05" in UTC.
std::string SessionID(const base::Time& t) {
  // Converted first, so the id doesn't depend on the time zone: 01:30:07 on 1 May at +02:00
  // becomes "2024-04-30T23-30-07" in 2024.
  const base::Time u = t.UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}", u.Year(), u.Month(), u.Day(), u.Hour(),
                     u.Minute(), u.Second());
}

// Go's filepath.Abs: the path joined to the working folder and cleaned.
std::optional<std::string> AbsPath(const std::string& p) {
  // An absolute path needs no working folder, so it still resolves when the current one can't be
  // read; a relative path then gives nullopt.
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return base::JoinPath({cwd.string(), p});
}

}  // namespace

base::Result<std::string> Encode(const Transaction& tx) {
  json::Writer w;
  // bodyPresent follows BodyLength and not RawBody, so the two fields always agree with each
  // other.
  w.BeginObject()
      .Key("timestamp").Time(tx.Timestamp.UTC())
      .Key("traceId").String(tx.TraceID)
      .Key("analyzerSessionId").String(tx.AnalyzerSessionID)
      .Key("method").String(tx.Method)
      .Key("path").String(tx.Path)
      .OptString("query", tx.Query)
      .OptString("remoteAddr", tx.RemoteAddr)
      .OptString("contentType", tx.ContentType)
      .Key("contentLength").Int(tx.ContentLength)
      .OptString("requestId", tx.RequestID)
      .Key("bodyPresent").Bool(tx.BodyLength > 0)
      .Key("bodyLength").Int(tx.BodyLength)
      .OptBool("bodyTruncated", tx.BodyTruncated)
      .Key("rawBody").String(tx.RawBody)
      .OptString("rawBodySha256", tx.RawBodySha256);
  if (!tx.Headers.empty()) {
    w.Key("headers").SortedObject(tx.Headers, [](json::Writer& w, const std::string& v) { w.String(v); });
  }
  // The response length is the size in bytes of the body held here: a body of the single letter
  // "Ђ" in UTF-8 counts 2.
  w.Key("response")
      .BeginObject()
      .Key("status").Int(tx.Response.Status)
      .OptString("contentType", tx.Response.ContentType)
      .Key("body").String(tx.Response.Body)
      .Key("length").Int(static_cast<int64_t>(tx.Response.Body.size()))
      .Key("durationMs").Int(tx.Response.DurationMs)
      .EndObject();
  if (tx.Analysis) {
    w.Key("invoiceAnalysis");
    WriteAnalysis(w, *tx.Analysis);
  }
  w.EndObject();
  return w.Finish();
}

std::vector<FileInfo> ListFiles(const std::string& dir, std::string_view prefix) {
  std::vector<FileInfo> out;
  auto entries = base::ReadDir(dir);
  // A folder that can't be read, for instance before the first Start has made it, counts as having
  // no recordings.
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. A file deleted since the folder was
    // read fails here and is left out.
    if (::lstat(base::JoinPath({dir, e.name}).c_str(), &st) != 0) continue;
    out.push_back({.ID = e.name,
                   .Name = e.name,
                   .Size = static_cast<int64_t>(st.st_size),
                   .ModTime = base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  // Newest first, an order pruneLocked depends on to keep the right files; equal times stay in the
  // order the folder was read.
  std::stable_sort(out.begin(), out.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.ModTime.After(b.ModTime); });
  return out;
}

bool SafeID(std::string_view id) {
  // Two dots are refused anywhere, so "a..b" fails as well as "../a".
  return !id.empty() && id.find_first_of("/\\") == std::string_view::npos && id.find("..") == std::string_view::npos;
}

std::optional<std::string> JoinWithin(const std::string& dir, std::string_view name) {
  const std::string path = base::JoinPath({dir, name});
  const auto abs_path = AbsPath(path);
  const auto abs_dir = AbsPath(dir);
  // The slash after the folder matters: without it "/data/traces-old/x" would pass as inside
  // "/data/traces". The test compares cleaned path text and doesn't resolve symbolic links.
  if (!abs_path || !abs_dir || !abs_path->starts_with(*abs_dir + "/")) return std::nullopt;
  return path;
}

Recorder::Recorder(Options options) : options_(std::move(options)) {}

Recorder::~Recorder() {
  // Takes no lock, so no other thread may still be using the recorder when it is destroyed.
  if (fd_ >= 0) ::close(fd_);
}

int64_t Recorder::maxFileBytes() const {
  // Zero or a negative option selects the default, so the cap can't be switched off this way.
  return options_.MaxFileBytes > 0 ? options_.MaxFileBytes : DefaultMaxFileBytes;
}

int Recorder::keepSessions() const { return options_.KeepSessions > 0 ? options_.KeepSessions : DefaultKeepSessions; }

std::string Recorder::filePath(std::string_view id) const {
  // The prefix is the one List filters by; a file named otherwise would be neither listed nor
  // pruned.
  return base::JoinPath({options_.Dir, fmt::format("{}{}.jsonl", SessionFilePrefix, id)});
}

bool Recorder::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

Status Recorder::statusLocked() const {
  // The type is qualified because the member function Status hides it inside the class. After a
  // Stop the last session's id and count remain, while the file and start time are left empty.
  analyzertrace::Status s{.Active = active_, .SessionID = sessionID_, .Count = count_, .MaxFileBytes = maxFileBytes()};
  if (active_) {
    s.File = base::BaseName(filePath(sessionID_));
    s.StartedAt = startedAt_.UTC().FormatRFC3339();
  }
  return s;
}

Status Recorder::Status() const {
  std::lock_guard lk(mu_);
  return statusLocked();
}

base::Result<Status> Recorder::Start() {
  std::lock_guard lk(mu_);
  // A second Start keeps the running session and returns its status; no new file is begun.
  if (active_) return statusLocked();
  MIZO_TRY_VOID(base::MkdirAll(options_.Dir, 0755));
  const base::Time now = (options_.Now ? options_.Now() : base::Now()).UTC();
  const std::string id = SessionID(now);
  const std::string path = filePath(id);
  // Ids have a resolution of one second, so a restart within the same second opens the same file
  // and O_APPEND adds to it. O_NOFOLLOW refuses a symbolic link as the file, and 0600 keeps the
  // recorded bodies to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathErr("open", path));
  // The state changes only after the open succeeded, so a failed Start leaves the recorder
  // inactive.
  active_ = true;
  sessionID_ = id;
  fd_ = fd;
  startedAt_ = now;
  count_ = 0;
  written_ = 0;
  capped_ = false;
  // Runs after the open, so the new file already counts among those kept.
  pruneLocked();
  return statusLocked();
}

Status Recorder::Stop() {
  std::lock_guard lk(mu_);
  // Taken before closing, so the caller still gets the file name and count of the session being
  // ended.
  analyzertrace::Status before = statusLocked();
  if (active_) {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that the destructor doesn't close a descriptor number the process may have reused.
    fd_ = -1;
    active_ = false;
  }
  return before;
}

base::Result<void> Recorder::Write(Transaction tx) {
  std::lock_guard lk(mu_);
  // Without a session the transaction is dropped and that is a success, so callers needn't check
  // Active first.
  if (!active_ || fd_ < 0) return base::Ok();
  // Tested before writing: the line that crosses the cap goes in whole.
  if (capped_ || written_ >= maxFileBytes()) {
    // Stays set until the next Start. With a cap of 1000 and 990 bytes written, a line of 300
    // brings the file to 1290 and later ones are dropped.
    capped_ = true;
    return base::Ok();
  }
  // tx is the function's own copy, so setting the session id doesn't touch the caller's.
  tx.AnalyzerSessionID = sessionID_;
  std::string line = MIZO_TRY(Encode(tx));
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the line, so the loop continues with the rest, and a call
  // interrupted by a signal is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("write", filePath(sessionID_)));
    }
    // Counted piece by piece, so the cap sees the bytes really written, while count_ grows only
    // after a whole line.
    written_ += n;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ++count_;
  return base::Ok();
}

std::vector<FileInfo> Recorder::List() const { return ListFiles(options_.Dir, SessionFilePrefix); }

std::optional<std::string> Recorder::Resolve(std::string_view id) const {
  if (!SafeID(id)) return std::nullopt;
  for (const FileInfo& f : List()) {
    // The id is the full file name from List, not the session id, and the path is built from the
    // listed name.
    if (f.ID == id) return JoinWithin(options_.Dir, f.Name);
  }
  return std::nullopt;
}

void Recorder::pruneLocked() const {
  const std::vector<FileInfo> files = List();
  // Files come newest first, so the ones from index keepSessions() on are the oldest: keeping 5 of
  // 7 removes indexes 5 and 6. A failed removal is ignored, and the next Start tries it again.
  for (std::size_t i = static_cast<std::size_t>(keepSessions()); i < files.size(); ++i) {
    (void)base::Remove(base::JoinPath({options_.Dir, files[i].Name}));
  }
}

}  // namespace mizo::analyzertrace
