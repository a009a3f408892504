/*
 * Turns a message and its attributes into one line of text and hands it to a sink. Both Log
 * overloads end in Write, which stamps the time, quotes what needs it and calls the sink under the
 * logger's own mutex. The default logger sits behind a second mutex, held while its shared pointer
 * is copied or swapped but not while logging, so a caller's copy stays valid when another thread
 * replaces the default.
 */
#include "internal/base/log.h"

#include <ctime>

#include "internal/base/time_internal.h"

namespace mizo::base {

namespace {

// Whether a key or value must be quoted to read back unambiguously.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || b == '"' || b == '=') return true;
    DecodedRune d = DecodeRune(s);
    // Invalid UTF-8 decodes to the error rune with width 1. A genuine U+FFFD in the text is three
    // bytes wide and does not match.
    if (d.width == 1 && d.rune == kRuneError && b >= 0x80) return true;
    if (!IsPrint(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

// Whether a message could break the one-line form.
bool MessageNeedsQuoting(std::string_view s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError && b >= 0x80) return true;
    // Blanks, quotes and '=' are allowed here, unlike in keys and values, so "card ready" stays
    // bare.
    if (b != ' ' && !IsPrint(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s, bool quote) {
  if (quote) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void WriteFile(std::FILE* file, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), file);
  // Flushing each record keeps it from waiting in the stdio buffer.
  std::fflush(file);
}

std::mutex default_mu;
std::shared_ptr<Logger>& DefaultSlot() {  // guarded by default_mu
  // Allocated once and never deleted, so the slot remains usable while other static objects are
  // being destroyed.
  static auto* slot = new std::shared_ptr<Logger>(std::make_shared<Logger>());
  return *slot;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the milliseconds non-negative before 1970: -500 ms
  // splits into -1 s and 500 ms.
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  time_internal::LocalTm(tt, tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long off = tm.tm_gmtoff / 60;  // minutes east of UTC
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing, since the remainder of a negative number would be
    // negative too: -210 minutes gives '-', 3 and 30.
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

Logger::Logger() : Logger(stderr) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger::Logger(std::FILE* file) : sink_([file](std::string_view line) { WriteFile(file, line); }) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  Write(level, msg, attrs.data(), attrs.size());
}

void Logger::Write(Level level, std::string_view msg, const Attr* attrs, std::size_t count) const {
  // The line is built outside the lock; only the sink call is serialised.
  std::string line = LogTime(std::chrono::system_clock::now());
  line += ' ';
  line += LevelName(level);
  line += ' ';
  AppendMaybeQuoted(line, msg, MessageNeedsQuoting(msg));
  for (std::size_t i = 0; i < count; ++i) {
    line += ' ';
    AppendMaybeQuoted(line, attrs[i].key, NeedsQuoting(attrs[i].key));
    line += '=';
    AppendMaybeQuoted(line, attrs[i].value, NeedsQuoting(attrs[i].value));
  }
  line += '\n';
  // The mutex is not recursive, so a sink must not log through the same logger. An empty sink
  // drops the record.
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> logger) {
  if (!logger) logger = std::make_shared<Logger>();
  std::lock_guard lock(default_mu);
  // After the swap the parameter holds the previous logger. If the caller ignores the result, that
  // logger is released after the lock is.
  std::swap(DefaultSlot(), logger);
  return logger;
}

std::shared_ptr<Logger> OrDefault(const std::shared_ptr<Logger>& logger) {
  return logger ? logger : DefaultLogger();
}

// Rethrowing is the way to reach the exception's type; fault must not be null.
std::string ExceptionText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogPanic(std::string_view msg, std::exception_ptr fault,
              std::initializer_list<std::pair<std::string_view, std::string_view>> attrs,
              const Logger* log) noexcept {
  // Building the attributes, formatting and the sink may all throw; the record is then lost,
  // because an exception leaving a noexcept function would end the process.
  try {
    std::vector<Attr> all;
    for (const auto& [key, value] : attrs) all.emplace_back(key, value);
    all.emplace_back("err", ExceptionText(fault));
    if (log) {
      log->Error(msg, all);
    } else {
      DefaultLogger()->Error(msg, all);
    }
  } catch (...) {
  }
}

}  // namespace mizo::base
