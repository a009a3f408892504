// The diagnostic logger: structured English lines on standard error, for
// operators and developers. (The fiscal log is a separate, durable record.)
//
// One record is one line:
//   2024-05-01T10:00:00.123+02:00 WARN SIGN_RECOVERY_NOT_SIGNED uid=ABCD1234 err="card gone"
// the local time (RFC 3339 with milliseconds), the level, the message, then
// the attributes as key=value in the order given. A value (or key) that is
// empty or holds a blank, a quote, '=', a non-printable character or invalid
// UTF-8 is written quoted as Go's %q does; a message with a non-printable
// character or invalid UTF-8 is quoted too, so a record never spans lines.
//
// A Logger is safe to use from several threads; each record reaches its sink
// in a single call, so concurrent records never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace mizo::base {

enum class Level { kInfo, kWarn, kError };

// "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute. The value is kept as its Go %v text (FormatValue): texts as
// they are, integers in decimal, bools as "true"/"false", an Error as its
// message, doubles in Go's float form, Stringers through String().
struct Attr {
  template <typename V>
  Attr(std::string_view key, const V& value) : key(key), value(FormatValue(value)) {}

  std::string key;
  std::string value;
};

// The time stamp of a record: local time (the process's TZ) as RFC 3339 with
// milliseconds, "Z" when the offset is zero: "2024-05-01T10:00:00.123+02:00".
std::string LogTime(std::chrono::system_clock::time_point t);

class Logger {
 public:
  // Receives one whole record, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  Logger();
  // Writes through sink; sink calls are serialised by the logger.
  explicit Logger(Sink sink);
  // Writes to file, which is not owned and must outlive the logger.
  explicit Logger(std::FILE* file);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Info(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Error(std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  void Write(Level level, std::string_view msg, const Attr* attrs, std::size_t count) const;

  Sink sink_;
  mutable std::mutex mu_;  // serialises calls of sink_
};

// The process-wide default logger (standard error until replaced). Safe to
// call from several threads.
std::shared_ptr<Logger> DefaultLogger();
// Replaces the default logger and returns the previous one; null restores a
// standard-error logger. For tests and for the program's start-up.
std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> logger);
// The given logger, or the default one when it is null: for components whose
// logger is optional.
std::shared_ptr<Logger> OrDefault(const std::shared_ptr<Logger>& logger);

// The text of an exception caught by `catch (...)`: what() of a
// std::exception, "unknown exception" for anything else.
std::string ExceptionText(std::exception_ptr fault);

// An exception caught at the top of a thread or around a hook, as an ERROR
// line on log (the default logger when null): msg, the attributes given,
// then err=<text>. Never throws, since it runs where nothing may escape.
void LogPanic(std::string_view msg, std::exception_ptr fault,
              std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {},
              const Logger* log = nullptr) noexcept;

}  // namespace mizo::base
