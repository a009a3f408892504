// The analyzer trace recorder: while a device is being certified with an
// SDC Analyzer, each exchange of the local API is appended as one JSON line
// to the file of the current trace session.
//
// One Recorder holds at most one recording session. A session file is
// DIR/analyzer-session-ID.jsonl, where ID is the UTC start time to the second
// ("2026-12-17T09-30-00"); a session started in the same second as an earlier
// one appends to that file. The file holds nothing but whole lines, one
// Transaction each. Disk use is bounded twice: a session stops taking lines
// once MaxFileBytes were appended (the line that crosses the cap is still
// written whole), and starting a session keeps only the KeepSessions newest
// files of the folder.
//
// Thread safety: every operation may be called from any thread. Active,
// Start, Stop, Status and Write take the recorder's one lock for their whole
// run, so lines never interleave and the cap is exact; List and Resolve only
// read the folder. The recorder takes no other lock and calls out to
// nothing but the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/fiscalization/diagnose.h"

namespace mizo::analyzertrace {

inline constexpr int64_t DefaultMaxFileBytes = 32 << 20;
inline constexpr int DefaultKeepSessions = 10;
inline constexpr std::string_view SessionFilePrefix = "analyzer-session-";

// The answer of Start, Stop and Status. JSON: "active", "sessionId",
// "count", "file", "startedAt", "maxFileBytes"; the texts are left out when
// empty, "file" and "startedAt" are set only while recording.
struct Status {
  bool Active = false;
  std::string SessionID{};
  int64_t Count = 0;
  std::string File{};       // base name of the session file
  std::string StartedAt{};  // RFC 3339, UTC, whole seconds
  int64_t MaxFileBytes = 0;

  friend bool operator==(const Status&, const Status&) = default;
};
void WriteJSON(base::json::Writer& w, const Status& s);

// One session file of a listing. JSON: "id", "name", "size", "modTime"
// (RFC 3339 with fraction, local zone).
struct FileInfo {
  std::string ID{};  // the file name
  std::string Name{};
  int64_t Size = 0;
  base::Time ModTime{};
};
// A listing; null when there is none.
void WriteJSON(base::json::Writer& w, const std::vector<FileInfo>& files);

// The entries of dir that are not folders and whose names begin with
// prefix (ID = name), newest first by modification time; empty when dir
// cannot be read. Entries whose information cannot be read are skipped.
std::vector<FileInfo> ListFiles(const std::string& dir, std::string_view prefix);
// Whether id can name a file of a listing at all: not empty, without "/",
// "\" and "..".
bool SafeID(std::string_view id);
// dir joined with name, when that stays below dir compared as absolute
// paths; none otherwise.
std::optional<std::string> JoinWithin(const std::string& dir, std::string_view name);

// What an invoice body is, for the "invoiceAnalysis" of its line.
struct InvoiceAnalysis {
  bool DuplicateCaseCollision = false;
  // The four-digit code of a refused invoice; empty when accepted.
  std::string OfficialErrorCode{};
  fiscalization::InvoiceDiagnosis Diagnosis{};
};

struct TxResponse {
  int Status = 0;  // 200 when a body was written without a status, 0 for no answer
  std::string ContentType{};
  std::string Body{};  // the first bytes of the answer
  int64_t DurationMs = 0;
};

// One line of a session file; keys in the order of the fields. The
// recorder sets AnalyzerSessionID.
struct Transaction {
  base::Time Timestamp{};  // written in UTC with the fraction
  std::string TraceID{};
  std::string AnalyzerSessionID{};
  std::string Method{};
  std::string Path{};
  std::string Query{};
  std::string RemoteAddr{};
  std::string ContentType{};
  int64_t ContentLength = -1;
  std::string RequestID{};
  int64_t BodyLength = 0;  // "bodyPresent" is BodyLength > 0
  bool BodyTruncated = false;
  std::string RawBody{};
  std::string RawBodySha256{};
  std::map<std::string, std::string> Headers{};
  TxResponse Response{};
  std::optional<InvoiceAnalysis> Analysis{};
};
base::Result<std::string> Encode(const Transaction& tx);

struct Options {
  std::string Dir{};            // folder of the session files
  int64_t MaxFileBytes = 0;   // 0 or less: DefaultMaxFileBytes
  int KeepSessions = 0;       // 0 or less: DefaultKeepSessions
  std::function<base::Time()> Now{};  // empty: the system clock
};

class Recorder {
 public:
  explicit Recorder(Options options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool Active() const;
  // Opens a new session (creating the folder, mode 0755) and prunes old
  // files. While a session records, its status, unchanged. On failure the
  // recorder stays as it was.
  base::Result<analyzertrace::Status> Start();
  // Ends the recording; the status as it was before (the last session's id
  // and count stay for later Status calls).
  analyzertrace::Status Stop();
  analyzertrace::Status Status() const;
  // Appends tx to the recording session. Without one, and once the cap is
  // reached, tx is dropped without an error. An encoding or write error is
  // returned (the bytes written before a write failed still count).
  base::Result<void> Write(Transaction tx);

  // The session files of the folder, newest first; empty when it cannot be
  // read.
  std::vector<FileInfo> List() const;
  // The path of the listed session file named id; none for a name that is
  // empty, holds "/", "\" or "..", or is not listed.
  std::optional<std::string> Resolve(std::string_view id) const;

  int64_t maxFileBytes() const;
  int keepSessions() const;

 private:
  analyzertrace::Status statusLocked() const;
  void pruneLocked() const;
  std::string filePath(std::string_view id) const;

  const Options options_;
  mutable std::mutex mu_;
  bool active_ = false;       // guarded by mu_
  std::string sessionID_;     // guarded by mu_
  int fd_ = -1;               // guarded by mu_
  int64_t count_ = 0;         // guarded by mu_
  int64_t written_ = 0;       // guarded by mu_
  base::Time startedAt_;      // guarded by mu_
  bool capped_ = false;       // guarded by mu_
};

}  // namespace mizo::analyzertrace
