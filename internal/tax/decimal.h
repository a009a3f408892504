// Exact scaled decimals: money, tax rates and quantities.
//
// Every value is a signed 64-bit count of a fixed decimal unit, parsed from
// decimal text and printed back without any floating point:
//   Amount    10^-4 of the currency unit (98.76 is 987600)
//   Rate      10^-4; a percentage for percentage categories (20 % is 200000,
//             so the fraction is value / 10^6), an amount per unit of
//             quantity for amount-per-quantity categories
//   Quantity  10^-3 of a unit (1.5 is 1500)
// Parsing accepts no sign, so every parsed value is non-negative. The three
// kinds are distinct types so that a rate is never added to an amount by
// mistake; `value` is the raw count.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::tax {

// The largest amount the secure element's 7-byte unsigned field holds.
inline constexpr int64_t MaxAPDUAmount = (int64_t{1} << 56) - 1;

// "%d.%0*d" of value / 10^digits (truncating) and the remainder: 987600 with
// 4 digits is "98.7600", 5 is "0.0005", 1500 with 3 digits is "1.500".
// Negative values print with a leading "-" on the magnitude.
std::string FormatScaled(int64_t value, int digits);

// Exact decimal text ("12", "12.", "0.0005", "007") to an integer scaled by
// 10^digits. At most 18 digits in all (integer digits + `digits`), at most
// `digits` fraction digits, a non-empty integer part; only ASCII digits and
// one point. So 18 digits always fit and the value never overflows.
base::Result<int64_t> ParseScaled(std::string_view text, int digits);

template <typename Tag, int Digits>
struct Scaled {
  static constexpr int digits = Digits;
  int64_t value = 0;

  std::string String() const { return FormatScaled(value, Digits); }
  friend constexpr auto operator<=>(Scaled, Scaled) = default;
};

using Amount = Scaled<struct AmountTag, 4>;
using Rate = Scaled<struct RateTag, 4>;
using Quantity = Scaled<struct QuantityTag, 3>;

base::Result<Amount> ParseAmount(std::string_view text);
base::Result<Rate> ParseRate(std::string_view text);
base::Result<Quantity> ParseQuantity(std::string_view text);

// A rate as its shortest decimal: 200000 is "20", 105000 is "10.5", 0 is "0".
std::string TrimRateDecimal(Rate rate);

}  // namespace mizo::tax
