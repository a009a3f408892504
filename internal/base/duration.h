// Durations with Go's semantics (time.Duration).
//
// A Duration is a signed 64-bit count of nanoseconds, about ±292 years.
// Arithmetic wraps around on overflow as Go's does; ParseDuration refuses
// texts that do not fit. String and ParseDuration use Go's texts ("1h0m5s",
// "1.5µs", "0s"), so values round-trip with Go-written configuration and logs.
//
// Elapsed time is measured on steady_clock: Since(start) with a
// steady_clock::time_point. Durations convert to std::chrono with ToChrono()
// and add to any chrono time_point directly (deadline = now + timeout).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "internal/base/errors.h"

namespace mizo::base {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  // Any chrono duration that converts to nanoseconds without loss.
  template <typename Rep, typename Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::nanoseconds(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  // Whole units, truncated toward zero.
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Fractional units.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's Truncate and Round: toward zero / half away from zero, to a
  // multiple of m; m <= 0 leaves the value unchanged. Round saturates.
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  // Absolute value; the most negative Duration gives the most positive.
  Duration Abs() const;

  // Go's text: "1h2m3.5s", "12.5ms", "1.5µs", "850ns", "0s", "-5s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;

  friend constexpr Duration operator-(Duration a) { return Duration(Wrap(0 - U(a.ns_))); }
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(Wrap(U(a.ns_) + U(b.ns_))); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(Wrap(U(a.ns_) - U(b.ns_))); }
  friend constexpr Duration operator*(Duration a, int64_t n) { return Duration(Wrap(U(a.ns_) * U(n))); }
  friend constexpr Duration operator*(int64_t n, Duration a) { return a * n; }
  // Integer division truncates toward zero; the caller keeps the divisor non-zero.
  friend constexpr Duration operator/(Duration a, int64_t n) { return Duration(Div(a.ns_, n)); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return Div(a.ns_, b.ns_); }
  friend constexpr Duration operator%(Duration a, Duration b) { return Duration(b.ns_ == -1 ? 0 : a.ns_ % b.ns_); }
  constexpr Duration& operator+=(Duration b) { return *this = *this + b; }
  constexpr Duration& operator-=(Duration b) { return *this = *this - b; }
  constexpr Duration& operator*=(int64_t n) { return *this = *this * n; }

 private:
  static constexpr uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }
  // Go defines MinInt64 / -1 as MinInt64; C++ leaves it undefined.
  static constexpr int64_t Div(int64_t a, int64_t b) { return b == -1 ? Wrap(0 - U(a)) : a / b; }

  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000 * 1000};
inline constexpr Duration Second{1000 * 1000 * 1000};
inline constexpr Duration Minute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration Hour{3600LL * 1000 * 1000 * 1000};
inline constexpr Duration MinDuration{INT64_MIN};
inline constexpr Duration MaxDuration{INT64_MAX};

// Go's time.ParseDuration: a possibly signed sequence of decimal numbers,
// each with an optional fraction and a unit ("300ms", "-1.5h", "2h45m").
// Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. "0" needs no unit.
// Errors carry Go's texts, e.g. `time: missing unit in duration "5"`.
Result<Duration> ParseDuration(std::string_view text);

// Time elapsed on the monotonic clock since start, and left until deadline.
Duration Since(std::chrono::steady_clock::time_point start);
Duration Until(std::chrono::steady_clock::time_point deadline);

// Go's quoting for texts in time errors: double quotes, a backslash before
// '"' and '\', and every byte outside printable ASCII as \xNN.
std::string QuoteTimeText(std::string_view text);

// Prints String() (test output, logs written through streams).
std::ostream& operator<<(std::ostream& os, Duration d);

// Shifts a chrono time_point (found by argument-dependent lookup).
template <typename Clock, typename Dur>
auto operator+(std::chrono::time_point<Clock, Dur> tp, Duration d) {
  return tp + d.ToChrono();
}
template <typename Clock, typename Dur>
auto operator-(std::chrono::time_point<Clock, Dur> tp, Duration d) {
  return tp - d.ToChrono();
}

}  // namespace mizo::base

template <>
struct fmt::formatter<mizo::base::Duration> : fmt::formatter<std::string_view> {
  auto format(const mizo::base::Duration& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
