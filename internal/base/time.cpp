#include "internal/base/time.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <ostream>

namespace mizo::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kDaysToUnixEpoch = kUnixToInternal / kSecondsPerDay;
constexpr int64_t kNanosPerSecond = 1000000000;

// Arithmetic that wraps like Go's instead of being undefined.
int64_t AddWrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t MulWrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, month 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

using ZoneName = std::array<char, 7>;

ZoneName MakeName(std::string_view s) {
  ZoneName n{};
  std::copy_n(s.begin(), std::min(s.size(), n.size()), n.begin());
  return n;
}

std::string_view NameView(const ZoneName& n) {
  return std::string_view(n.data(), strnlen(n.data(), n.size()));
}

struct LocalZone {
  int32_t offset;
  ZoneName name;
};

// The process zone's offset and abbreviation at a Unix second.
LocalZone LookupLocal(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return {0, MakeName("UTC")};
  return {static_cast<int32_t>(tm.tm_gmtoff), MakeName(tm.tm_zone != nullptr ? tm.tm_zone : "")};
}

constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kLongMonthNames[] = {"January", "February", "March",     "April",
                                                "May",     "June",     "July",      "August",
                                                "September", "October", "November", "December"};

}  // namespace

// ---------------------------------------------------------------- Location

Location Location::Local() {
  Location l;
  l.kind_ = Kind::kLocal;
  return l;
}

Location Location::Fixed(std::string_view name, int offset_seconds) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.offset_ = offset_seconds;
  l.name_ = MakeName(name);
  return l;
}

std::string Location::String() const {
  switch (kind_) {
    case Kind::kUTC:
      return "UTC";
    case Kind::kLocal:
      return "Local";
    case Kind::kFixed:
      break;
  }
  return std::string(NameView(name_));
}

// ---------------------------------------------------------------- Time

Time MakeTime(int64_t unix_sec, int32_t nsec, const Location& loc) {
  Time t;
  t.sec_ = AddWrap(unix_sec, kUnixToInternal);
  t.nsec_ = nsec;
  t.kind_ = loc.kind_;
  switch (loc.kind_) {
    case Location::Kind::kUTC:
      break;
    case Location::Kind::kLocal: {
      LocalZone z = LookupLocal(unix_sec);
      t.offset_ = z.offset;
      t.name_ = z.name;
      break;
    }
    case Location::Kind::kFixed:
      t.offset_ = loc.offset_;
      t.name_ = loc.name_;
      break;
  }
  return t;
}

int64_t Time::Unix() const { return AddWrap(sec_, -kUnixToInternal); }
int64_t Time::UnixMilli() const { return AddWrap(MulWrap(Unix(), 1000), nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return AddWrap(MulWrap(Unix(), 1000000), nsec_ / 1000); }
int64_t Time::UnixNano() const { return AddWrap(MulWrap(Unix(), kNanosPerSecond), nsec_); }

Time Time::UTC() const { return MakeTime(Unix(), nsec_, base::Location::UTC()); }
Time Time::Local() const { return MakeTime(Unix(), nsec_, base::Location::Local()); }
Time Time::In(const base::Location& loc) const { return MakeTime(Unix(), nsec_, loc); }

Location Time::Location() const {
  base::Location l;
  l.kind_ = kind_;
  if (kind_ == base::Location::Kind::kFixed) {
    l.offset_ = offset_;
    l.name_ = name_;
  }
  return l;
}

ZoneInfo Time::Zone() const {
  if (kind_ == base::Location::Kind::kUTC) return {"UTC", 0};
  return {std::string(NameView(name_)), offset_};
}

int64_t Time::LocalSeconds() const { return AddWrap(sec_, offset_); }

namespace {

struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  int yday;     // 1..366
};

// Calendar fields of seconds since year 1 in some zone's wall clock.
Fields Split(int64_t local_sec) {
  int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  int64_t in_day = local_sec - days * kSecondsPerDay;
  int64_t unix_days = days - kDaysToUnixEpoch;
  Civil c = CivilFromDays(unix_days);
  Fields f{};
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(in_day / 3600);
  f.minute = static_cast<int>(in_day / 60 % 60);
  f.second = static_cast<int>(in_day % 60);
  // 0001-01-01 was a Monday.
  f.weekday = static_cast<int>((days % 7 + 7 + 1) % 7);
  f.yday = static_cast<int>(unix_days - DaysFromCivil(c.year, 1, 1) + 1);
  return f;
}

}  // namespace

int Time::Year() const { return static_cast<int>(Split(LocalSeconds()).year); }
int Time::Month() const { return Split(LocalSeconds()).month; }
int Time::Day() const { return Split(LocalSeconds()).day; }
int Time::Hour() const { return Split(LocalSeconds()).hour; }
int Time::Minute() const { return Split(LocalSeconds()).minute; }
int Time::Second() const { return Split(LocalSeconds()).second; }
int Time::Weekday() const { return Split(LocalSeconds()).weekday; }
int Time::YearDay() const { return Split(LocalSeconds()).yday; }

Time Time::Add(Duration d) const {
  int64_t ns = d.Nanoseconds();
  int64_t dsec = ns / kNanosPerSecond;
  int32_t nsec = nsec_ + static_cast<int32_t>(ns % kNanosPerSecond);
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  return MakeTime(AddWrap(Unix(), dsec), nsec, Location());
}

Duration Time::Sub(const Time& u) const {
  int64_t sec_diff = AddWrap(sec_, -u.sec_);
  int64_t ns = 0;
  bool overflow = __builtin_mul_overflow(sec_diff, kNanosPerSecond, &ns) ||
                  __builtin_add_overflow(ns, static_cast<int64_t>(nsec_ - u.nsec_), &ns);
  // A wrapped second difference shows as a result that does not lead back.
  if (!overflow && u.Add(Duration(ns)).Equal(*this)) return Duration(ns);
  return Before(u) ? MinDuration : MaxDuration;
}

Time Time::AddDate(int years, int months, int days) const {
  Fields f = Split(LocalSeconds());
  return Date(f.year + years, int64_t{f.month} + months, int64_t{f.day} + days, f.hour, f.minute,
              f.second, nsec_, Location());
}

namespace {

// The non-negative remainder of t's time since the zero time divided by d.
Duration Remainder(int64_t sec, int32_t nsec, Duration d) {
  __extension__ using Int128 = __int128;
  Int128 total = Int128{sec} * kNanosPerSecond + nsec;
  Int128 r = total % d.Nanoseconds();
  if (r < 0) r += d.Nanoseconds();
  return Duration(static_cast<int64_t>(r));
}

}  // namespace

Time Time::Truncate(Duration d) const {
  if (d <= Duration()) return *this;
  return Add(-Remainder(sec_, nsec_, d));
}

Time Time::Round(Duration d) const {
  if (d <= Duration()) return *this;
  Duration r = Remainder(sec_, nsec_, d);
  uint64_t ur = static_cast<uint64_t>(r.Nanoseconds());
  if (ur + ur < static_cast<uint64_t>(d.Nanoseconds())) return Add(-r);
  return Add(d - r);
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(Unix()) +
                                                         std::chrono::nanoseconds(nsec_)));
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return MakeTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), Location::Local());
}

Time NowUTC() { return Now().UTC(); }

Time Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec--;
    }
  }
  return MakeTime(sec, static_cast<int32_t>(nsec), Location::Local());
}

Time UnixMilli(int64_t msec) { return Unix(msec / 1000, msec % 1000 * 1000000); }

Time FromSystemClock(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

namespace {

// Go's norm: moves whole multiples of base from lo into hi.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

}  // namespace

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
          int64_t nsec, const Location& loc) {
  int64_t m = month - 1;
  Norm(year, m, 12);
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);

  int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;

  if (loc.IsLocal()) {
    // The offset at the wall-clock value read as UTC is right unless a zone
    // change lies between that and the real instant; then take the offset
    // in effect at the instant, as Go does.
    int32_t offset = LookupLocal(unix).offset;
    if (offset != 0) {
      int32_t at_instant = LookupLocal(unix - offset).offset;
      if (at_instant != offset) offset = at_instant;
      unix -= offset;
    }
  } else if (!loc.IsUTC()) {
    Time t = MakeTime(unix, static_cast<int32_t>(nsec), loc);
    return t.Add(-t.Zone().offset * Second);
  }
  return MakeTime(unix, static_cast<int32_t>(nsec), loc);
}

// ---------------------------------------------------------------- layouts

namespace {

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

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = kNone;
  std::string_view std_text;
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Go's nextStdChunk: the first layout element in layout.
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.std_text = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  for (size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, kLongMonth, 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return make(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return make(i, kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal '_' followed by the year.
          if (at(i + 1, "2006")) return make(i + 1, kLongYear, 4);
          return make(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, kpm, 2);
        break;
      case '-':
        if (at(i, "-070000")) return make(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return make(i, kNumTZ, 5);
        if (at(i, "-07:00")) return make(i, kNumColonTZ, 6);
        if (at(i, "-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return make(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by a digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// Go's appendInt: '-' for negatives, zero-padded to width.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int w = n; w < width; w++) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

void AppendNano(std::string& b, int nsec, const Chunk& c) {
  bool trim = c.std == kFracSecond9;
  int n = c.frac_digits;
  if (trim && (n == 0 || nsec == 0)) return;
  size_t start = b.size();
  b.push_back(c.frac_sep);
  AppendInt(b, nsec, 9);
  if (n < 9) b.resize(b.size() - 9 + n);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.frac_sep) b.pop_back();
  }
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  Fields f = Split(LocalSeconds());
  ZoneInfo zone = Zone();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    b.append(c.prefix);
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear: {
        int64_t y = f.year < 0 ? -f.year : f.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case kMonth:
        b.append(kLongMonthNames[f.month - 1].substr(0, 3));
        break;
      case kLongMonth:
        b.append(kLongMonthNames[f.month - 1]);
        break;
      case kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case kWeekDay:
        b.append(kLongDayNames[f.weekday].substr(0, 3));
        break;
      case kLongWeekDay:
        b.append(kLongDayNames[f.weekday]);
        break;
      case kDay:
        AppendInt(b, f.day, 0);
        break;
      case kUnderDay:
        if (f.day < 10) b.push_back(' ');
        AppendInt(b, f.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case kUnderYearDay:
        if (f.yday < 100) {
          b.push_back(' ');
          if (f.yday < 10) b.push_back(' ');
        }
        AppendInt(b, f.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case kHour:
        AppendInt(b, f.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        int hr = f.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, c.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, f.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, f.minute, 2);
        break;
      case kSecond:
        AppendInt(b, f.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, f.second, 2);
        break;
      case kPM:
        b.append(f.hour >= 12 ? "PM" : "AM");
        break;
      case kpm:
        b.append(f.hour >= 12 ? "pm" : "am");
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                   c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        if (iso && zone.offset == 0) {
          b.push_back('Z');
          break;
        }
        int minutes = zone.offset / 60;
        int abs_offset = zone.offset;
        if (minutes < 0) {
          b.push_back('-');
          minutes = -minutes;
          abs_offset = -abs_offset;
        } else {
          b.push_back('+');
        }
        AppendInt(b, minutes / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ ||
                     c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ;
        if (colon) b.push_back(':');
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) AppendInt(b, minutes % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz ||
            c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b.push_back(':');
          AppendInt(b, abs_offset % 60, 2);
        }
        break;
      }
      case kTZ:
        if (!zone.name.empty()) {
          b.append(zone.name);
        } else {
          // No name: the -0700 form.
          int minutes = zone.offset / 60;
          if (minutes < 0) {
            b.push_back('-');
            minutes = -minutes;
          } else {
            b.push_back('+');
          }
          AppendInt(b, minutes / 60, 2);
          AppendInt(b, minutes % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        AppendNano(b, nsec_, c);
        break;
      case kNone:
        break;
    }
  }
  return b;
}

std::string Time::FormatRFC3339() const { return Format(RFC3339); }
std::string Time::FormatRFC3339Nano() const { return Format(RFC3339Nano); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

// ---------------------------------------------------------------- parsing

std::string TimeParseError::Message() const {
  if (message.empty()) {
    return "parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) + ": cannot parse " +
           QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem);
  }
  return "parsing time " + QuoteTimeText(value) + message;
}

namespace {

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's getnum3: one to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); i++) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Go's atoi: optional sign, then only digits.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t x = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    x = x * 10 + (ch - '0');
  }
  out = neg ? -x : x;
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Go's skip: matches the literal prefix; a blank matches any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Case-insensitive match of one of names at the start of s; the index.
bool LookupName(std::string_view& s, const std::string_view* names, size_t count, size_t len, int& out) {
  for (size_t i = 0; i < count; i++) {
    std::string_view name = names[i].substr(0, len == 0 ? names[i].size() : len);
    if (s.size() < name.size()) continue;
    bool match = true;
    for (size_t k = 0; k < name.size() && match; k++) {
      char a = s[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      match = a == b;
    }
    if (match) {
      out = static_cast<int>(i);
      s.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// Go's parseNanoseconds: value starts with the separator; nbytes counts it.
// Only the first nine digits count.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int& ns, std::string& range_err) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), x)) return false;
  if (x < 0) {
    range_err = "fractional second";
    return true;
  }
  for (size_t i = nbytes; i < 10; i++) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

// Go's parseSignedOffset: length of "+N"/"-N" (N <= 12), or 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9' && i < 12) x = x * 10 + (value[i++] - '0');
  if (i == 1 || x > 12) return 0;
  return i;
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of value.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") {
    return value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
  }
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The offset of the zone called name in loc near unix, if loc has one.
bool LookupZoneName(const Location& loc, std::string_view name, int64_t unix, int& offset) {
  if (loc.IsUTC()) {
    if (name != "UTC") return false;
    offset = 0;
    return true;
  }
  if (!loc.IsLocal()) {
    Time probe = Unix(0, 0).In(loc);
    if (probe.Zone().name != name) return false;
    offset = probe.Zone().offset;
    return true;
  }
  // The zone in effect at the instant first, then the other half of the
  // year (the same name with the other DST state).
  for (int64_t shift : {int64_t{0}, int64_t{182} * kSecondsPerDay, int64_t{-182} * kSecondsPerDay}) {
    LocalZone z = LookupLocal(unix + shift);
    if (NameView(z.name) == name) {
      offset = z.offset;
      if (shift == 0) {
        LocalZone at = LookupLocal(unix - z.offset);
        if (NameView(at.name) == name) offset = at.offset;
      }
      return true;
    }
  }
  return false;
}

Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Location& default_loc,
                       const Location& local) {
  const std::string_view alayout = layout, avalue = value;
  auto fail = [&](std::string_view layout_elem, std::string_view value_elem, std::string message) {
    return Fail(Make<TimeParseError>(std::string(alayout), std::string(avalue), std::string(layout_elem),
                                     std::string(value_elem), std::move(message)));
  };

  std::string range_err;
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc_zone = false;
  int zone_offset = -1;
  bool have_zone_offset = false;
  std::string zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return fail(c.prefix, value, "");
    if (c.std == kNone) {
      if (!value.empty()) return fail("", value, ": extra text: " + QuoteTimeText(value));
      break;
    }
    layout = c.suffix;
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        int64_t y = 0;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(value, kLongMonthNames, 12, 3, month);
        month++;
        break;
      case kLongMonth:
        ok = LookupName(value, kLongMonthNames, 12, 0, month);
        month++;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay: {
        int ignored = 0;
        ok = LookupName(value, kLongDayNames, 7, 3, ignored);
        break;
      }
      case kLongWeekDay: {
        int ignored = 0;
        ok = LookupName(value, kLongDayNames, 7, 0, ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Any one- or two-digit day; checked against the month at the end.
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; i++) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the text where the layout has none right after.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Std next = NextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) n++;
          ok = ParseNanoseconds(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = c.std == kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ShortTZ || c.std == kISO8601ColonTZ ||
                   c.std == kISO8601SecondsTZ || c.std == kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc_zone = true;
          break;
        }
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        // '>' rather than '>=': offsets of 24 hours or 60 minutes are written.
        if (h > 24) range_err = "time zone offset hour";
        if (m > 60) range_err = "time zone offset minute";
        if (s > 60) range_err = "time zone offset second";
        zone_offset = (h * 60 + m) * 60 + s;
        have_zone_offset = true;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
        }
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc_zone = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // Exactly as many digits as the layout has.
        size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
        // Any number of digits, as the seconds element would take.
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) i++;
        ok = ParseNanoseconds(value, 1 + i, nsec, range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    if (!range_err.empty()) return fail(c.std_text, value, ": " + range_err + " out of range");
    if (!ok) return fail(c.std_text, hold, "");
  }
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return fail("", value, ": day-of-year out of range");
    if (m == 0) {
      static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      m = yday / 31 + 1;
      if (kDaysBefore[m] < yday) m++;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day seen in the text must agree with the day of the year.
    if (month >= 0 && month != m) return fail("", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail("", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return fail("", value, ": day out of range");

  if (utc_zone) return Date(year, month, day, hour, min, sec, nsec, Location::UTC());

  if (have_zone_offset) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(-zone_offset * base::Second);
    // The local zone when it has this offset at that instant, else a fixed one.
    Time in_local = t.In(local);
    ZoneInfo z = in_local.Zone();
    if (z.offset == zone_offset && (zone_name.empty() || z.name == zone_name)) return in_local;
    return t.In(Location::Fixed(zone_name, zone_offset));
  }

  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    int offset = 0;
    if (LookupZoneName(local, zone_name, t.Unix(), offset)) {
      return t.Add(-offset * base::Second).In(local);
    }
    // An unknown name keeps it with offset 0, or GMT's hours.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t hours = 0;
      Atoi(std::string_view(zone_name).substr(3), hours);
      offset = static_cast<int>(hours * 3600);
    }
    return t.Add(-offset * base::Second).In(Location::Fixed(zone_name, offset));
  }

  return Date(year, month, day, hour, min, sec, nsec, default_loc);
}

}  // namespace

Result<Time> Parse(std::string_view layout, std::string_view value) {
  return ParseImpl(layout, value, Location::UTC(), Location::Local());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  return ParseImpl(layout, value, loc, loc);
}

Result<Time> ParseRFC3339(std::string_view value) { return Parse(RFC3339, value); }

}  // namespace mizo::base
