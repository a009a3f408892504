/*
 * Turns decimal text into scaled 64-bit integers and back, using integer arithmetic only.
 * ParseScaled checks the lengths first, then gathers integer and fraction digits into one number
 * and pads it to the full scale; the typed parsers wrap it with their own digit counts.
 * TrimRateDecimal shortens what FormatScaled prints.
 */
#include "internal/tax/decimal.h"

#include <fmt/format.h>

#include "internal/base/format.h"

namespace mizo::tax {

namespace {

// 18 decimal digits always fit a signed 64-bit integer.
constexpr int MaxDigits = 18;

constexpr uint64_t Pow10(int n) {
  uint64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

}  // namespace

std::string FormatScaled(int64_t value, int digits) {
  // The magnitude as unsigned, so that the most negative value prints too.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint64_t unit = Pow10(digits);
  std::string sign = value < 0 ? "-" : "";
  if (digits == 0) return fmt::format("{}{}", sign, mag);
  return fmt::format("{}{}.{:0{}}", sign, mag / unit, mag % unit, digits);
}

base::Result<int64_t> ParseScaled(std::string_view text, int digits) {
  std::string_view int_part = text;
  std::string_view frac_part;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    int_part = text.substr(0, dot);
    frac_part = text.substr(dot + 1);
  }
  if (int_part.empty() || static_cast<int>(int_part.size()) + digits > MaxDigits ||
      static_cast<int>(frac_part.size()) > digits) {
    return base::Fail(base::Errorf("invalid decimal {}: at most {} integer and {} fraction digits",
                                   base::Quote(text), MaxDigits - digits, digits));
  }
  int64_t v = 0;
  // The length check above bounds the digits, so v stays below 10^18 and needs no overflow test. A
  // second point lands in the fraction part and is refused here.
  auto take = [&v](std::string_view part) {
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  bool ok = take(int_part) && take(frac_part);
  if (!ok) {
    return base::Fail(base::Errorf(
        "invalid decimal {}: only digits and one decimal point are accepted", base::Quote(text)));
  }
  // Pads the fraction digits not written: "1.5" with 4 digits has gathered 15 and becomes 15000.
  for (int i = static_cast<int>(frac_part.size()); i < digits; ++i) v *= 10;
  return v;
}

base::Result<Amount> ParseAmount(std::string_view text) {
  return Amount{MIZO_TRY(ParseScaled(text, Amount::digits))};
}

base::Result<Rate> ParseRate(std::string_view text) {
  return Rate{MIZO_TRY(ParseScaled(text, Rate::digits))};
}

base::Result<Quantity> ParseQuantity(std::string_view text) {
  return Quantity{MIZO_TRY(ParseScaled(text, Quantity::digits))};
}

std::string TrimRateDecimal(Rate rate) {
  // A rate prints with four fraction digits, so a point is present and stops the stripping:
  // "100.0000" becomes "100." and then "100".
  std::string s = rate.String();
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace mizo::tax
