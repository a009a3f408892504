// What the calendar arithmetic, the formatting and the parsing of Time
// (time.cpp, time_format.cpp, time_parse.cpp) share. Private to base.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace mizo::base::time_internal {

inline constexpr int64_t kSecondsPerDay = 86400;

bool IsLeap(int64_t year);
// Days of a month 1..12 of a proleptic Gregorian year.
int DaysIn(int month, int64_t year);

// A zone abbreviation as Time keeps it: at most 7 bytes, NUL-padded.
using ZoneName = std::array<char, 7>;
std::string_view NameView(const ZoneName& n);

struct LocalZone {
  int32_t offset;
  ZoneName name;
};

// The process zone's offset and abbreviation at a Unix second.
LocalZone LookupLocal(int64_t unix);

// localtime_r under one lock of ours: glibc allocates the zone
// abbreviations that tm_zone points to on first use, under an internal lock
// that race detectors cannot see, so every caller in the process goes
// through here.
bool LocalTm(std::time_t t, std::tm& out);

struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  int yday;     // 1..366
};
// Calendar fields of seconds since year 1 in some zone's wall clock.
Fields Split(int64_t local_sec);

inline constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
inline constexpr std::string_view kLongMonthNames[] = {"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};

// The elements of Go's reference layouts.
enum Std {
  kNone = 0,
  kLongMonth,             // "January"
  kMonth,                 // "Jan"
  kNumMonth,              // "1"
  kZeroMonth,             // "01"
  kLongWeekDay,           // "Monday"
  kWeekDay,               // "Mon"
  kDay,                   // "2"
  kUnderDay,              // "_2"
  kZeroDay,               // "02"
  kUnderYearDay,          // "__2"
  kZeroYearDay,           // "002"
  kHour,                  // "15"
  kHour12,                // "3"
  kZeroHour12,            // "03"
  kMinute,                // "4"
  kZeroMinute,            // "04"
  kSecond,                // "5"
  kZeroSecond,            // "05"
  kLongYear,              // "2006"
  kYear,                  // "06"
  kPM,                    // "PM"
  kpm,                    // "pm"
  kTZ,                    // "MST"
  kISO8601TZ,             // "Z0700"
  kISO8601SecondsTZ,      // "Z070000"
  kISO8601ShortTZ,        // "Z07"
  kISO8601ColonTZ,        // "Z07:00"
  kISO8601ColonSecondsTZ, // "Z07:00:00"
  kNumTZ,                 // "-0700"
  kNumSecondsTz,          // "-070000"
  kNumShortTZ,            // "-07"
  kNumColonTZ,            // "-07:00"
  kNumColonSecondsTZ,     // "-07:00:00"
  kFracSecond0,           // ".0", ".00", ... exactly that many digits
  kFracSecond9,           // ".9", ".99", ... trailing zeros dropped
};

// One step through a layout: literal text, one element (kNone at the end)
// and the rest.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = kNone;
  std::string_view std_text;
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

inline bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's nextStdChunk: the first layout element in layout.
Chunk NextChunk(std::string_view layout);

}  // namespace mizo::base::time_internal
