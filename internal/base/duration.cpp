/*
 * Turns a nanosecond count into fractional units, rounded values and text, and text back into a
 * count. String fills a fixed buffer from its last byte towards the front, with FmtFrac and FmtInt
 * passing the write position along; ParseDuration consumes its input from the front, one number
 * and unit at a time. Both work on unsigned magnitudes and settle the sign at the end, which lets
 * them cover INT64_MIN, whose magnitude 1<<63 does not fit int64_t.
 */
#include "internal/base/duration.h"

#include <array>
#include <ostream>
#include <utility>

namespace mizo::base {

double Duration::Seconds() const {
  // Whole units and remainder are converted apart, because a count above 2^53 may not fit a double
  // exactly. Both keep the sign: -1.5s becomes -1 and -0.5.
  int64_t sec = ns_ / Second.ns_;
  int64_t nsec = ns_ % Second.ns_;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  int64_t min = ns_ / Minute.ns_;
  int64_t nsec = ns_ % Minute.ns_;
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t hour = ns_ / Hour.ns_;
  int64_t nsec = ns_ % Hour.ns_;
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

namespace {

// Expects 0 <= x < y, so the doubled value stays below 2^64 in unsigned arithmetic.
bool LessThanHalf(Duration x, Duration y) {
  uint64_t ux = static_cast<uint64_t>(x.Nanoseconds());
  return ux + ux < static_cast<uint64_t>(y.Nanoseconds());
}

// Writes the fraction v / 10^prec backwards ending at w, without trailing
// zeros and without the point when the fraction is zero. Returns the new
// start and v / 10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right: v = 1500 with prec = 3 skips two zeros,
  // writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The remainder keeps the sign of the dividend, so -1.5s to 1s subtracts -0.5s and gives -1s.
  return *this - *this % m;
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  Duration d = *this;
  Duration r = d % m;
  if (d.ns_ < 0) {
    r = -r;
    if (LessThanHalf(r, m)) return d + r;
    // A half goes away from zero: -1.5s to 1s has r = 0.5s and gives -2s. The subtraction wraps on
    // overflow, which shows as d1 not being below d, and the result saturates.
    if (Duration d1 = d - m + r; d1 < d) return d1;
    return MinDuration;
  }
  if (LessThanHalf(r, m)) return d - r;
  if (Duration d1 = d + m - r; d1 > d) return d1;
  return MaxDuration;
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == INT64_MIN) return MaxDuration;
  return Duration(-ns_);
}

std::string Duration::String() const {
  // Largest text: "-2562047h47m16.854775808s".
  std::array<char, 32> arr;
  char* buf = arr.data();
  size_t w = arr.size();
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negated as unsigned, since negating INT64_MIN as signed would overflow; here it yields 1<<63.
  if (neg) u = 0 - u;

  if (u < static_cast<uint64_t>(Second.ns_)) {
    // Below one second the unit shrinks: "1.2ms", "850ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, arr.size() - w);
    } else if (u < static_cast<uint64_t>(Microsecond.ns_)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(Millisecond.ns_)) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte is written first.
      buf[--w] = '\xb5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    // u is whole seconds now.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // 3605s leaves 60 minutes here, then "0m" and one hour: zero minutes are written when hours
    // follow, giving "1h0m5s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Stop at hours: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Bytes are taken as unsigned so that those from 0x80 up pass the range test and index kHex
  // within 0 to 15; a two-byte character yields two escapes.
  for (unsigned char c : text) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

constexpr uint64_t kHalfRange = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    // Keeps x * 10 within 1<<63, so adding a digit cannot wrap and the check after it is exact.
    if (x > kHalfRange / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kHalfRange) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; stops gaining precision instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    // Further digits are consumed but dropped, leaving s at the unit. 0.830103483285477580700h
    // keeps 19 digits and drops the last two zeros.
    if (overflow) continue;
    if (x > (kHalfRange - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kHalfRange) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ULL * 1000 * 1000 * 1000;
  if (u == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  std::string_view s = text;
  auto invalid = [&] { return Fail(New("time: invalid duration " + QuoteTimeText(text))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // LeadingInt also accepts zero digits, so the change in size tells whether there were any.
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    // The unit runs to the next digit or point, so "1 s" has the unit " s" and "1.1.1s" has none
    // after "1.1".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    if (i == 0) return Fail(New("time: missing unit in duration " + QuoteTimeText(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail(New("time: unknown unit " + QuoteTimeText(u) + " in duration " + QuoteTimeText(text)));
    }
    // Tested by division, before the product can overflow: for hours the limit is 2562047, so
    // 3000000h is refused.
    if (v > kHalfRange / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kHalfRange) return invalid();
    }
    d += v;
    if (d > kHalfRange) return invalid();
  }
  // 1<<63 is allowed with a minus sign, where it becomes INT64_MIN; without one the largest value
  // is one less.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kHalfRange - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.String(); }

Duration Since(std::chrono::steady_clock::time_point start) {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

// Negative once the deadline has passed.
Duration Until(std::chrono::steady_clock::time_point deadline) {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace mizo::base
