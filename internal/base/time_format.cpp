/*
 * Turns a Time into text by walking a layout spelled with Go's reference time. NextChunk splits
 * off the literal text before the next layout element, and Time::Format copies that text, writes
 * the element from the calendar fields and zone it worked out at the start, then carries on with
 * the suffix until no element is left. The named formats and the stream operator are thin calls
 * that end in Format. The parser steps through layouts with the same NextChunk, so a change to how
 * it recognises an element affects both directions.
 */
#include "internal/base/time.h"

#include <ostream>
#include <string>

#include "internal/base/time_internal.h"

namespace mizo::base {

using namespace time_internal;

// ---------------------------------------------------------------- layouts

namespace {

// Tells a short name from the start of a longer word: "Jan" in "Janet" stays literal text, while
// "Jan2" still holds a month.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

}  // namespace

namespace time_internal {

// Scans left to right and returns at the first position where an element starts. The views in the
// result point into layout, so its characters must outlive the Chunk. Longer spellings are tried
// before shorter ones that begin them; otherwise "2006" would be taken as the day "2" followed by
// the text "006".
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.std_text = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  // substr stops at the end of layout, so a word that would run past it compares unequal and needs
  // no length check.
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
        // The digit after the 0 is the table index plus one: "01" picks k0x[0], the month, and
        // "06" picks k0x[5], the two-digit year.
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
          // In "02.01.2006" the run after the first '.' is followed by the digit 1, so the dot
          // stays literal and the scan goes on to find the month "01".
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            // The count leaves out the separator: for ".000" j - i is 4 and frac_digits is 3.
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
  // No element found: std keeps its default kNone and suffix stays empty, which is how callers
  // recognise the end of the layout.
  Chunk c;
  c.prefix = layout;
  return c;
}

}  // namespace time_internal

namespace {

// Go's appendInt: '-' for negatives, zero-padded to width.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating as unsigned is defined for the lowest int64_t too, where -x would overflow.
    u = 0 - u;
  }
  // 20 digits hold any uint64_t. They are produced lowest first and copied out in reverse.
  char buf[20];
  int n = 0;
  // The body runs at least once, so 0 prints as "0" even with width 0.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Padding counts digits and not the sign: -5 at width 4 gives "-0005".
  for (int w = n; w < width; w++) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

// Writes all nine digits and then cuts them to the layout's count, so the fraction is truncated,
// not rounded: 999999999 under ".000" gives ".999". A layout with more than nine digits still gets
// nine.
void AppendNano(std::string& b, int nsec, const Chunk& c) {
  bool trim = c.std == kFracSecond9;
  int n = c.frac_digits;
  // With the 9 forms a zero fraction vanishes together with its separator; the 0 forms go on and
  // write ".000".
  if (trim && (n == 0 || nsec == 0)) return;
  size_t start = b.size();
  b.push_back(c.frac_sep);
  AppendInt(b, nsec, 9);
  if (n < 9) b.resize(b.size() - 9 + n);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // Reached with only the separator left when the kept digits were all zero: nsec 1000 under
    // ".999" is cut to ".000", then to ".", then to nothing.
    if (b.size() > start && b.back() == c.frac_sep) b.pop_back();
  }
}

}  // namespace

// Fields and zone are both taken in the value's own zone, so the clock reading and the printed
// offset belong together.
std::string Time::Format(std::string_view layout) const {
  Fields f = Split(LocalSeconds());
  ZoneInfo zone = Zone();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    b.append(c.prefix);
    // Tested after the prefix is appended, so literal text behind the last element is kept. It
    // must stay outside the switch, where break ends the loop.
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear: {
        // The sign is dropped before taking the last two digits, so the remainder cannot be
        // negative.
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
        // Pads to three columns: day 7 gets two blanks, day 42 gets one.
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
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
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
        // The Z forms write a bare "Z" for an offset of exactly zero; the numeric forms write
        // "+00" and so on.
        if (iso && zone.offset == 0) {
          b.push_back('Z');
          break;
        }
        // For an offset of -12600 seconds minutes is -210; after the sign is written, 210 splits
        // into 03 and 30, giving "-0330" or "-03:30".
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
// A fixed zone without a name shows its offset twice, as in "+0100 +0100", because the MST element
// falls back to the numeric form.
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

}  // namespace mizo::base
