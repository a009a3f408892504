// The fiscal log: the durable, append-only record of the service's fiscal
// and operational events, one JSON object per line.
//
// The current file (dir/name, mode 0600) is rotated before a line would take
// it past its size limit and when the local calendar day changes; a rotated
// file is named name + "." + the rotation time as YYYYMMDDThhmmss.mmm in the
// clock's zone, so that name order is time order. A rotation never replaces
// an earlier rotated file: on a name clash the stamp moves on by a
// millisecond. Rotated files beyond the count limit or older than the age
// limit are deleted at rotation, never at open.
//
// Logger is a handle: copies share one open log and one lock, and every
// operation is safe from several threads; lines never interleave. A
// default-constructed Logger is absent and, like Discard(), drops every
// event. Logging never fails towards the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace mizo::fiscallog {

inline constexpr std::string_view LevelInfo = "INFO";
inline constexpr std::string_view LevelWarn = "WARN";
inline constexpr std::string_view LevelError = "ERROR";
inline constexpr std::string_view CategoryFiscal = "FISCAL";
inline constexpr std::string_view CategoryOperational = "OPERATIONAL";

inline constexpr std::string_view DefaultName = "mizo.log";
inline constexpr int64_t DefaultMaxBytes = 16 * 1024 * 1024;
inline constexpr int DefaultMaxFiles = 5;
inline constexpr int DefaultMaxAgeDays = 90;
inline constexpr int SchemaVersion = 1;

// One log line. Members are written in this order; those after Event are
// left out when empty or zero. Writers fill Level, Category, Event and what
// applies; Log fills SchemaVersion and a zero Timestamp.
struct Event {
  int SchemaVersion = 0;
  base::Time Timestamp{};
  std::string Level{};     // LevelInfo, LevelWarn, LevelError
  std::string Category{};  // CategoryFiscal, CategoryOperational
  std::string Event{};     // upper-case words joined by underscores
  std::string CorrelationID{};
  int64_t Count = 0;
  std::string RequestID{};  // redacted before writing
  uint64_t CardSessionID = 0;
  std::string CardUID{};
  std::string InvoiceNumber{};
  std::string ErrorCode{};
  std::string APDU{};
  std::string SW{};
  std::string TaxCoreOp{};
  int64_t DurationMS = 0;
  std::string Message{};  // redacted before writing
};

// The line of e as Log writes it (compact JSON and a line feed), or an
// error when e cannot be encoded. Also the reader's schema: Decode parses
// such a line back.
base::Result<std::string> Encode(const Event& e);
base::Result<Event> Decode(std::string_view line);

// A clock; Logger uses its zone for rotation names.
using Clock = std::function<base::Time()>;

class Logger {
 public:
  // Absent: Log does nothing, Close returns no error.
  Logger() = default;

  // Appends e (see the file comment). Does nothing on an absent or Discard
  // logger and after Close.
  void Log(Event e) const;

  // Closes the current file; the logger then writes nothing more. Returns
  // the close error, or none when absent or already closed.
  base::Result<void> Close() const;

  // Whether the log holds an event that match accepts, on a line that
  // contains needle (a cheap filter before decoding), in the current file
  // or a rotated one last written at or after since. Lines that do not
  // decode are passed over. Holds the log's lock meanwhile, so no line is
  // written or rotated away during the search. An absent or Discard logger
  // holds nothing; a file that cannot be read is an error.
  base::Result<bool> Contains(base::Time since, std::string_view needle,
                              const std::function<bool(const Event&)>& match) const;

 private:
  struct State;
  friend base::Result<Logger> New(std::string_view, std::string_view, int64_t, int, int, Clock);
  friend Logger Discard();
  friend class Suppressor;
  explicit Logger(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The clock's current time; nullopt for an absent or Discard logger.
  std::optional<base::Time> ClockNow() const;

  std::shared_ptr<State> s_;
};

// Opens (creating dir with mode 0700 and the file with mode 0600 as needed)
// the log dir/name. Zero or negative values take the defaults: name
// "mizo.log", 16 MiB, 5 rotated files, 90 days; an empty now is the system
// clock in local time. An empty dir fails with "fiscallog: dir is required".
base::Result<Logger> New(std::string_view dir, std::string_view name = {}, int64_t max_bytes = 0,
                         int max_files = 0, int max_age_days = 0, Clock now = {});

// A logger without a file, for writers that have no fiscal log.
Logger Discard();

// s with every authorization value and token replaced by "[REDACTED]": a
// keyword (TaxCoreAuthenticationToken, authorization or bearer in any case),
// optional blanks, an optional ':' or '=', optional blanks and the following
// run of non-blank characters, which takes the next run too when it is the
// scheme word bearer.
std::string Redact(std::string_view s);

}  // namespace mizo::fiscallog
