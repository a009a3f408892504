// Time instants with Go's semantics (time.Time).
//
// A Time is an instant with nanosecond precision plus the zone it is shown
// in. The instant is kept as seconds since 0001-01-01T00:00:00Z, as Go keeps
// it, so the default-constructed Time is Go's zero time (IsZero, printed
// "0001-01-01T00:00:00Z") and years 1..9999 and far beyond are covered.
//
// The zone is one of three Locations, as in Go: UTC, Local (the process's
// zone, looked up through the C library's localtime_r with the process TZ,
// so offsets and abbreviations follow daylight saving time), or a fixed
// offset with an optional name. A Local time recomputes its offset whenever
// the instant changes (Add, Truncate), so adding a day across the DST change
// gives the summer offset, as Go does. Tests that change TZ must call tzset().
//
// As in Go, Now(), Unix() and UnixMilli() give local times; call UTC() for
// UTC. Before/After/Equal compare instants; == compares instant and zone (Go's
// ==), so one instant held in two zones is Equal but not ==.
//
// Format and Parse take Go's reference layouts ("2006-01-02T15:04:05Z07:00").
// Times are plain values, safe to copy and share between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/errors.h"

namespace mizo::base {

// Go's reference layouts.
inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view DateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view DateOnly = "2006-01-02";
inline constexpr std::string_view TimeOnly = "15:04:05";

class Time;

class Location {
 public:
  // UTC.
  constexpr Location() = default;
  static Location UTC() { return Location(); }
  // The process's zone (TZ), read through the C library at each lookup.
  static Location Local();
  // A fixed offset east of UTC, in seconds. An empty name prints as the
  // numeric offset ("+0100"). Names longer than 7 bytes are cut.
  static Location Fixed(std::string_view name, int offset_seconds);

  bool IsUTC() const { return kind_ == Kind::kUTC; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  // "UTC", "Local" or the fixed zone's name.
  std::string String() const;

  friend bool operator==(const Location&, const Location&) = default;

 private:
  friend class Time;
  friend Time MakeTime(int64_t unix_sec, int32_t nsec, const Location& loc);
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };

  Kind kind_ = Kind::kUTC;
  int32_t offset_ = 0;
  std::array<char, 7> name_{};
};

// The zone in effect for a Time: abbreviation ("CET", "UTC", "" for an
// unnamed fixed offset) and offset in seconds east of UTC.
struct ZoneInfo {
  std::string name;
  int offset = 0;
};

class Time {
 public:
  // Go's zero time: January 1, year 1, 00:00:00 UTC.
  constexpr Time() = default;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds / milliseconds / microseconds / nanoseconds since the Unix
  // epoch. UnixNano wraps outside about years 1678..2262, as in Go.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;

  // The same instant shown in another zone.
  Time UTC() const;
  Time Local() const;
  Time In(const base::Location& loc) const;
  base::Location Location() const;
  ZoneInfo Zone() const;

  // Calendar fields in the value's own zone. Month 1..12, Weekday 0..6 with
  // 0 = Sunday, YearDay 1..366.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;
  int YearDay() const;

  Time Add(Duration d) const;
  // t - u, saturated to the Duration range.
  Duration Sub(const Time& u) const;
  // Go's AddDate: adds to the calendar fields and normalises (Oct 31 + 1
  // month is Dec 1).
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  // -1, 0 or +1 by instant.
  int Compare(const Time& u) const { return Before(u) ? -1 : (After(u) ? 1 : 0); }

  // Go's Truncate and Round: to a multiple of d counted from the zero time
  // (so whole milliseconds, seconds or hours of UTC); d <= 0 changes nothing.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // Go's Format with a reference layout.
  std::string Format(std::string_view layout) const;
  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset.
  std::string FormatRFC3339() const;
  // Fraction with trailing zeros dropped, none when zero.
  std::string FormatRFC3339Nano() const;
  // Go's default text "2006-01-02 15:04:05.999999999 -0700 MST", e.g.
  // "2026-12-16 09:30:00.5 +0000 UTC".
  std::string String() const;

  std::chrono::system_clock::time_point ToSystemClock() const;

  // Go's ==: same instant and same zone. Use Equal for instants.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  friend Time MakeTime(int64_t unix_sec, int32_t nsec, const base::Location& loc);

  // Seconds since year 1 on the wall clock of the value's zone.
  int64_t LocalSeconds() const;

  int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;  // of the zone in effect at this instant
  base::Location::Kind kind_ = base::Location::Kind::kUTC;
  std::array<char, 7> name_{};  // abbreviation in effect (Local, Fixed)
};

// Prints String().
std::ostream& operator<<(std::ostream& os, const Time& t);

// The current time in the local zone, and in UTC.
Time Now();
Time NowUTC();

// Local times from Unix counts (Go's time.Unix, time.UnixMilli); nsec
// outside 0..999999999 is normalised.
Time Unix(int64_t sec, int64_t nsec);
Time UnixMilli(int64_t msec);
Time FromSystemClock(std::chrono::system_clock::time_point tp);

// Go's time.Date: fields out of range are normalised (October 32 is
// November 1). In Local, a wall-clock time that a DST change skips or
// repeats gets the offset Go's Date picks: 02:30 on the spring-forward day
// is read with the winter offset (03:30 summer time), and on the fall-back
// day with the winter one.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
          int64_t nsec, const Location& loc);

// Failure of Parse (Go's *time.ParseError), with Go's texts:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2026-13-01T00:00:00Z": month out of range
class TimeParseError : public ErrorRecord {
 public:
  TimeParseError(std::string layout, std::string value, std::string layout_elem,
                 std::string value_elem, std::string message)
      : layout(std::move(layout)),
        value(std::move(value)),
        layout_elem(std::move(layout_elem)),
        value_elem(std::move(value_elem)),
        message(std::move(message)) {}
  std::string Message() const override;

  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;  // ": month out of range"; empty for a mismatch
};

// Go's time.Parse: a text without zone is UTC; "Z" gives UTC; a numeric
// offset that the local zone has at that instant gives a Local time, any
// other offset a fixed zone (kept, so it formats back the same). As in Go,
// a fraction of a second after the seconds is accepted even when the layout
// has none, with '.' or ','; only its first nine digits count.
Result<Time> Parse(std::string_view layout, std::string_view value);
// Go's time.ParseInLocation: a text without zone is read in loc, and loc
// takes the local zone's part in offset matching.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);
// Parse(RFC3339, value).
Result<Time> ParseRFC3339(std::string_view value);

}  // namespace mizo::base

template <>
struct fmt::formatter<mizo::base::Time> : fmt::formatter<std::string_view> {
  auto format(const mizo::base::Time& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
