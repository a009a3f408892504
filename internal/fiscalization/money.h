// Decimal text forms of scaled amounts and rates in the fiscal response and
// the receipt journal.
//
// Every value is a signed count of 10^-4 units (tax::Amount, tax::Rate). The
// JSON forms are trimmed decimal texts written as bare JSON numbers; the
// receipt forms keep two decimals and use a decimal comma. Rounding to two
// decimals is half away from zero, and a value that rounds to zero carries
// no minus sign. All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tax/rates.h"

namespace mizo::fiscalization {

// "%d.%0*d" of |v| / 10^digits and |v| % 10^digits, "-" in front for a
// negative v: (98765, 4) is "9.8765", (-5, 4) is "-0.0005".
std::string ScaledString(int64_t v, int digits);
// v holds `held` decimals; shows it rounded half away from zero to `shown`
// decimals, "-" in front for a negative v: (200000, 4, 2) is "20.00".
std::string ScaledStringFixed(int64_t v, int held, int shown);
// Drops trailing zeros and then a trailing point, only from a text holding a
// point: "20.0000" is "20", "0.5000" is "0.5", "100" stays.
std::string TrimDecimal(std::string_view s);

// "totalAmount": rounded to 2 decimals, trimmed (5678950 is "567.9").
std::string JSONAmount2(int64_t v);
// A tax item's "amount": 4 decimals, trimmed (25000 is "2.5").
std::string JSONAmount4(int64_t v);
// A tax item's "rate": as JSONAmount4 (200000 is "20").
std::string JSONRate(int64_t v);

// Journal amounts: rounded to 2 decimals with a comma, never trimmed
// (1205000 is "120,50", 0 is "0,00").
std::string ReceiptAmount(int64_t v);
// Journal rates: 2 decimals with a comma and "%" unless the category is an
// amount per quantity (200000 is "20,00%"; 50000 of type 2 is "5,00").
std::string ReceiptRate(int64_t v, tax::CategoryType category_type);

}  // namespace mizo::fiscalization
