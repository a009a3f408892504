/*
 * Formats scaled integer amounts and rates for JSON and for receipts. Values hold 4 decimals;
 * rounding is done on integers before the text is made, then JSON forms lose trailing zeros while
 * receipt forms keep two decimals and take a comma.
 */
#include "internal/fiscalization/money.h"

#include "internal/tax/decimal.h"

namespace mizo::fiscalization {
namespace {

// Negates in unsigned arithmetic because -v would overflow for the smallest int64_t.
uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

uint64_t Pow10(int n) {
  uint64_t p = 1;
  for (int i = 0; i < n; i++) p *= 10;
  return p;
}

// v (4 decimals) rounded half away from zero to 2 decimals, in 10^-2 units.
// The magnitude is rounded unsigned, so no value overflows.
int64_t Round2(int64_t v) {
  auto r = static_cast<int64_t>((Magnitude(v) + 50) / 100);
  return v < 0 ? -r : r;
}

std::string CommaForPoint(std::string s) {
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

}  // namespace

std::string ScaledString(int64_t v, int digits) { return tax::FormatScaled(v, digits); }

// Rounds half away from zero and needs held >= shown. For 200050 with 4 held and 2 shown, (200050
// + 50) / 100 gives 2001.
std::string ScaledStringFixed(int64_t v, int held, int shown) {
  uint64_t unit = Pow10(held - shown);
  auto r = static_cast<int64_t>((Magnitude(v) + unit / 2) / unit);
  std::string s = ScaledString(r, shown);
  return v < 0 ? "-" + s : s;
}

// Text without a point returns early, so "100" keeps its zeros; "10.50" becomes "10.5" and "10.00"
// becomes "10".
std::string TrimDecimal(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return std::string(s);
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string JSONAmount2(int64_t v) { return TrimDecimal(ScaledString(Round2(v), 2)); }

std::string JSONAmount4(int64_t v) { return TrimDecimal(ScaledString(v, 4)); }

std::string JSONRate(int64_t v) { return JSONAmount4(v); }

std::string ReceiptAmount(int64_t v) { return CommaForPoint(ScaledString(Round2(v), 2)); }

std::string ReceiptRate(int64_t v, tax::CategoryType category_type) {
  std::string s = CommaForPoint(ScaledStringFixed(v, 4, 2));
  // An amount per quantity is money, not a percentage, so it gets no sign.
  if (category_type != tax::AmountPerQuantity) s += '%';
  return s;
}

}  // namespace mizo::fiscalization
