/*
 * Represents an instant as seconds since 0001-01-01 UTC plus nanoseconds, together with the offset
 * and zone name in force at it. MakeTime resolves the zone once, so the calendar getters merely
 * add the stored offset and run Split. Date goes the opposite way, from wall-clock fields to an
 * instant, after carrying out-of-range values upwards. Arithmetic moves the instant and passes
 * through MakeTime again, which renews the offset of a local time.
 */
#include "internal/base/time.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/base/time_internal.h"

namespace mizo::base {

using namespace time_internal;

namespace {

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

// Rounds down where C++ rounds toward zero: -1 / 86400 gives -1, so the second before an epoch
// belongs to the day before it.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, month 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, which puts the leap day at the end; January and February count to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 era is 4 and doe 135080, together 719468, so the
  // result is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil. For z = 0 era is 4, yoe 369, doy 306 and mp 10, which gives day 1,
// month 1 and, with the January correction, year 1970.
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

// A longer name is cut to the array's size. One that fills it has no terminating zero, hence the
// bounded strnlen in NameView.
ZoneName MakeName(std::string_view s) {
  ZoneName n{};
  std::copy_n(s.begin(), std::min(s.size(), n.size()), n.begin());
  return n;
}

}  // namespace

namespace time_internal {

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1..12, as it indexes the table unchecked.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The view points into n and must not outlive it.
std::string_view NameView(const ZoneName& n) {
  return std::string_view(n.data(), strnlen(n.data(), n.size()));
}

bool LocalTm(std::time_t t, std::tm& out) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  return localtime_r(&t, &out) != nullptr;
}

// A time that localtime_r can't convert is treated as UTC with offset 0.
LocalZone LookupLocal(int64_t unix) {
  struct tm tm {};
  if (!LocalTm(static_cast<std::time_t>(unix), tm)) return {0, MakeName("UTC")};
  return {static_cast<int32_t>(tm.tm_gmtoff), MakeName(tm.tm_zone != nullptr ? tm.tm_zone : "")};
}

// Takes seconds since year 1 with the zone offset already added. For -1, days is -1 and in_day
// 86399: 23:59:59 on a Sunday, weekday 0.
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

}  // namespace time_internal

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
  // nsec must already be in 0..999999999; callers normalize it, since nothing here checks.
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
// Rounds down before 1970 as well: one millisecond before it is stored as second -1 and 999000000
// ns, giving -1000 + 999 = -1.
int64_t Time::UnixMilli() const { return AddWrap(MulWrap(Unix(), 1000), nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return AddWrap(MulWrap(Unix(), 1000000), nsec_ / 1000); }
int64_t Time::UnixNano() const { return AddWrap(MulWrap(Unix(), kNanosPerSecond), nsec_); }

Time Time::UTC() const { return MakeTime(Unix(), nsec_, base::Location::UTC()); }
Time Time::Local() const { return MakeTime(Unix(), nsec_, base::Location::Local()); }
Time Time::In(const base::Location& loc) const { return MakeTime(Unix(), nsec_, loc); }

// A local time gives back the Local kind without its offset, so Add across a clock change gets the
// new offset.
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

// Each getter repeats the whole split; code that needs several fields, such as AddDate, calls
// Split once.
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
  // The remainder has the sign of ns, so the sum lies strictly between -1 and 2 seconds and one
  // carry is enough. 0.2 s plus -0.3 s gives -0.1 s, stored as one second less and 900000000 ns.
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
  // Differences beyond about 292 years don't fit and end at the nearest limit.
  return Before(u) ? MinDuration : MaxDuration;
}

// Works on the wall clock, so the hour stays the same across a clock change. 31 January plus one
// month is passed on as 31 February, which Date turns into 3 March, or 2 March in a leap year.
Time Time::AddDate(int years, int months, int days) const {
  Fields f = Split(LocalSeconds());
  return Date(f.year + years, int64_t{f.month} + months, int64_t{f.day} + days, f.hour, f.minute,
              f.second, nsec_, Location());
}

namespace {

// The non-negative remainder of t's time since the zero time divided by d.
Duration Remainder(int64_t sec, int32_t nsec, Duration d) {
  __extension__ using Int128 = __int128;
  // Present-day seconds since year 1 times 10^9 already exceed 64 bits.
  Int128 total = Int128{sec} * kNanosPerSecond + nsec;
  Int128 r = total % d.Nanoseconds();
  // Negative before year 1; the correction makes Truncate go back in time there too.
  if (r < 0) r += d.Nanoseconds();
  return Duration(static_cast<int64_t>(r));
}

}  // namespace

// Multiples count from year 1 in UTC, not from local midnight: at offset +1h, truncating to 24
// hours gives 01:00 local time.
Time Time::Truncate(Duration d) const {
  if (d <= Duration()) return *this;
  return Add(-Remainder(sec_, nsec_, d));
}

Time Time::Round(Duration d) const {
  if (d <= Duration()) return *this;
  Duration r = Remainder(sec_, nsec_, d);
  uint64_t ur = static_cast<uint64_t>(r.Nanoseconds());
  // Unsigned, as twice r may exceed int64_t. An exact half goes up: with d = 10 s and r = 5 s, 10
  // < 10 fails and 5 s are added.
  if (ur + ur < static_cast<uint64_t>(d.Nanoseconds())) return Add(-r);
  return Add(d - r);
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(Unix()) +
                                                         std::chrono::nanoseconds(nsec_)));
}

// Reads the settable wall clock, so a later call can return an earlier time.
Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return MakeTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), Location::Local());
}

Time NowUTC() { return Now().UTC(); }

// Accepts any nsec: Unix(0, -1) becomes second -1 with 999999999 ns.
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
    // Rounds the borrow up: lo = -1 and lo = -12 with base 12 both take one from hi, leaving 11
    // and 0.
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
  // Smallest unit first, because each carry lands in the next larger one. day is left as it is.
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);

  // Counting from the first of the month lets day be out of range: day 0 is the last day of the
  // month before.
  int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;

  if (loc.IsLocal()) {
    // The offset at the wall-clock value read as UTC is right unless a zone
    // change lies between that and the real instant; then take the offset
    // in effect at the instant, as Go does.
    int32_t offset = LookupLocal(unix).offset;
    if (offset != 0) {
      // Say the offset goes from +1h to +2h at 01:00 UTC. Wall time 01:30 first finds +2h, but
      // 23:30 UTC still has +1h, so the result is 00:30 UTC.
      int32_t at_instant = LookupLocal(unix - offset).offset;
      if (at_instant != offset) offset = at_instant;
      unix -= offset;
    }
  } else if (!loc.IsUTC()) {
    // Builds the time as if the wall clock were UTC, then moves it back: 12:00 at +1h becomes
    // 11:00 UTC.
    Time t = MakeTime(unix, static_cast<int32_t>(nsec), loc);
    return t.Add(-t.Zone().offset * Second);
  }
  return MakeTime(unix, static_cast<int32_t>(nsec), loc);
}

}  // namespace mizo::base
