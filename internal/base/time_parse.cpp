/*
 * Reads a Time out of text by following a Go reference layout. ParseImpl takes the layout apart
 * with NextChunk, matches literal text with Skip and lets small helpers consume each element from
 * the front of the value, collecting the results in local variables. The half of the day, the date
 * and the zone are settled only after the loop, because layout elements may come in any order.
 * Parse and ParseInLocation differ only in the two Locations they hand to ParseImpl. Failures come
 * back as a TimeParseError that carries the whole layout and value.
 */
#include "internal/base/time.h"

#include <string>

#include "internal/base/time_internal.h"

namespace mizo::base {

using namespace time_internal;

// ---------------------------------------------------------------- parsing

std::string TimeParseError::Message() const {
  // An empty message marks a plain mismatch, which names the element and the text that failed. A
  // non-empty one already starts with ": " and is appended as it is, without the element fields.
  if (message.empty()) {
    return "parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) + ": cannot parse " +
           QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem);
  }
  return "parsing time " + QuoteTimeText(value) + message;
}

namespace {

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is touched, so callers keep their earlier value. On success the
  // digits are removed from s: "7:30" gives 7 and leaves ":30", but fails when fixed.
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
  // Stops after three digits, so a fourth is left in s for the next element.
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
  // Eighteen digits fit in an int64_t, so the loop below cannot overflow. A lone sign is refused
  // here as well, being empty by now.
  if (s.empty() || s.size() > 18) return false;
  int64_t x = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    x = x * 10 + (ch - '0');
  }
  // Written only on success; callers rely on out keeping its earlier value when the text is not a
  // number.
  out = neg ? -x : x;
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Go's skip: matches the literal prefix; a blank matches any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  // value is advanced even when the match fails, so the caller can report the text from the point
  // where it stopped matching.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs at least one blank in the value, except at the end of the
      // value, where none is needed.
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
  // len limits each name to its first letters, 3 for the short forms; 0 means the whole name. The
  // index is zero-based, and s and out change only on a match.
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
  // The separator and nine digits make 10 bytes. Further digits are ignored here, and the caller
  // removes them from its own view.
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), x)) return false;
  // Atoi accepts a sign, so text such as ".-5" gets this far and is reported as a range error, not
  // as a mismatch.
  if (x < 0) {
    range_err = "fractional second";
    return true;
  }
  // Scales to nanoseconds by filling up the missing digits: ".5" has nbytes 2, so 5 is multiplied
  // by ten eight times and becomes 500000000.
  for (size_t i = nbytes; i < 10; i++) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

// Go's parseSignedOffset: length of "+N"/"-N" (N <= 12), or 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  // The limit on i allows at most eleven digits, which keeps x far from overflow.
  int64_t x = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9' && i < 12) x = x * 10 + (value[i++] - '0');
  if (i == 1 || x > 12) return 0;
  return i;
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of value.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two names hold a lower-case letter, so the count of capitals below would turn them down.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") {
    // "GMT+3" gives 3 + 2 = 5. When no valid offset follows, the length is 3 and the remaining
    // text is left to the next element.
    return value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
  }
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  // Counts up to six so that a run of six or more capitals is rejected instead of being cut to a
  // five-letter name.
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
  // offset is written only when the name is found; ParseImpl relies on it staying 0 otherwise.
  if (loc.IsUTC()) {
    if (name != "UTC") return false;
    offset = 0;
    return true;
  }
  if (!loc.IsLocal()) {
    // A fixed zone has the same name and offset at every instant, so any instant will do as a
    // probe.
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
      // unix is the wall clock read as if it were UTC. Taking off the offset just found gives the
      // real instant, and its offset is used if the name still matches, which matters close to a
      // DST change. With CET, 12:00 is looked up again at 11:00 UTC.
      if (shift == 0) {
        LocalZone at = LookupLocal(unix - z.offset);
        if (NameView(at.name) == name) offset = at.offset;
      }
      return true;
    }
  }
  return false;
}

// default_loc is the zone for text that names none; local is the zone whose offsets and
// abbreviations the text is compared with. Both layout and value shrink from the front as elements
// are consumed.
Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Location& default_loc,
                       const Location& local) {
  // Copies of the full views, since error texts quote the whole input and not what is left of it.
  const std::string_view alayout = layout, avalue = value;
  auto fail = [&](std::string_view layout_elem, std::string_view value_elem, std::string message) {
    return Fail(Make<TimeParseError>(std::string(alayout), std::string(avalue), std::string(layout_elem),
                                     std::string(value_elem), std::move(message)));
  };

  // Set by an element that is well formed but outside its range; it becomes the "... out of range"
  // text.
  std::string range_err;
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  // -1 means not seen for month, day and yday, which lets the code after the loop tell a missing
  // field from a given one.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc_zone = false;
  int zone_offset = -1;
  // A separate flag, because -1 is itself a possible offset: "-00:00:01".
  bool have_zone_offset = false;
  std::string zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return fail(c.prefix, value, "");
    // The layout is used up, so any remaining value is an error.
    if (c.std == kNone) {
      if (!value.empty()) return fail("", value, ": extra text: " + QuoteTimeText(value));
      break;
    }
    layout = c.suffix;
    // The value as it was before this element, for the mismatch text; the cases below may remove
    // characters before they find a fault.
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
        // Two-digit years run from 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The digit test keeps out a leading sign, which Atoi would accept.
        if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(value, kLongMonthNames, 12, 3, month);
        // LookupName counts from 0 and months from 1. After a failed lookup the value does not
        // matter, as ok ends the parse.
        month++;
        break;
      case kLongMonth:
        ok = LookupName(value, kLongMonthNames, 12, 0, month);
        month++;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        // ok is tested first because month starts at -1: without it a mismatch would be reported
        // as a month out of range. The hour and minute start at 0 and need no such test.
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
        // One padding blank at most, so both " 7" and "17" are read.
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Any one- or two-digit day; checked against the month at the end.
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Takes up to two padding blanks, as in "  7"; the zero-padded form removes none and needs
        // three digits.
        for (int i = 0; i < 2; i++) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        // Not fixed, so a single digit such as "9" is accepted for "15".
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
          // The layout has its own fraction element next, which must find the fraction still in
          // the value.
          if (next == kFracSecond0 || next == kFracSecond9) break;
          // n counts the separator too, as ParseNanoseconds expects. All the digits are then
          // removed, even those past the ninth.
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
        // The case must follow the layout: "PM" takes only "PM" or "AM", and "pm" only "pm" or
        // "am". The hour is adjusted after the loop, since it may come later in the text.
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
        // ss starts as "00" so that forms without seconds go through the same digit checks below.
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
        // fixed demands two digits in each part. A part that fails leaves its number at 0 and so
        // raises no range error.
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        // '>' rather than '>=': offsets of 24 hours or 60 minutes are written.
        if (h > 24) range_err = "time zone offset hour";
        if (m > 60) range_err = "time zone offset minute";
        if (s > 60) range_err = "time zone offset second";
        // "-01:30" gives (1 * 60 + 30) * 60 = 5400, then -5400 from the sign.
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
        // Checked before ParseTimeZone so that "UTC" yields the UTC zone itself and not a named
        // one.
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
        // ndigit includes the separator, so ".000" needs four bytes.
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // With the 9 forms the fraction is optional: without a separator and digit nothing is
        // consumed and parsing goes on.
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
    // Range errors go first, so a well-formed but impossible number gets the more precise text.
    if (!range_err.empty()) return fail(c.std_text, value, ": " + range_err + " out of range");
    if (!ok) return fail(c.std_text, hold, "");
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int m = 0, d = 0;
    // The table below is for a common year. In a leap year day 60 is February 29 and is set
    // directly; later days move down by one, so 366 is checked as 365, while 366 in a common year
    // is refused.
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
    // Missing parts default to the first, so a layout with only a time gives January 1 of year 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The year may follow the day in the text, so the check waits until here. Date would normalise
  // February 30 into March without complaint.
  if (day < 1 || day > DaysIn(month, year)) return fail("", value, ": day out of range");

  // Comes before the numeric offset, so text ending in "+0000 UTC" gives UTC and not a fixed zone.
  if (utc_zone) return Date(year, month, day, hour, min, sec, nsec, Location::UTC());

  if (have_zone_offset) {
    // The fields are first read as UTC and then shifted back by the offset: 12:00 with "+01:00" is
    // 11:00 UTC.
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(-zone_offset * base::Second);
    // The local zone when it has this offset at that instant, else a fixed one.
    Time in_local = t.In(local);
    ZoneInfo z = in_local.Zone();
    // When the text also has an abbreviation, it must match as well as the offset.
    if (z.offset == zone_offset && (zone_name.empty() || z.name == zone_name)) return in_local;
    return t.In(Location::Fixed(zone_name, zone_offset));
  }

  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    int offset = 0;
    // Only an abbreviation was given, so its offset has to come from the zone. t still holds the
    // wall clock read as UTC, which is what LookupZoneName expects.
    if (LookupZoneName(local, zone_name, t.Unix(), offset)) {
      return t.Add(-offset * base::Second).In(local);
    }
    // An unknown name keeps it with offset 0, or GMT's hours.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t hours = 0;
      // Atoi takes the sign along: "GMT+3" gives 3 hours, an offset of 10800, and 12:00 becomes
      // 09:00 UTC.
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
  // loc plays both parts, so an offset or abbreviation that loc has at that instant gives a time
  // in loc.
  return ParseImpl(layout, value, loc, loc);
}

// Text with a fraction, such as "09:30:00.5Z", is accepted too, through the seconds element.
Result<Time> ParseRFC3339(std::string_view value) { return Parse(RFC3339, value); }


}  // namespace mizo::base
