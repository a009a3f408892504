// Tax calculation of one invoice under the tax rate group in force.
//
// Taxes are computed per item and label in exact rational arithmetic and
// rounded half up to 10^-4 once per item and label; the per-label and
// per-category sums add those rounded values. For an item with total T,
// amount-per-quantity taxes (type 2) come off T first, leaving B; with S0 and
// S1 the sums of the item's type-0 and type-1 rates,
//   B = N × (1 + S0/10^6) × (1 + S1/10^6)
// defines the net amount N: each type-0 label taxes N and each type-1 label
// taxes N × (1 + S0/10^6).
//
// Calculate is pure and may run in any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "internal/base/errors.h"
#include "internal/tax/decimal.h"
#include "internal/tax/rates.h"

namespace mizo::tax {

// The most category amounts one invoice may carry to the secure element.
inline constexpr int MaxCategories = 12;

struct Item {
  std::vector<std::string> Labels;  // in request order
  tax::Amount TotalAmount;  // including all taxes
  tax::Quantity Quantity;
};

struct LabelResult {
  std::string Label;
  std::string CategoryName;
  tax::CategoryType CategoryType = 0;
  uint8_t OrderID = 0;
  tax::Rate Rate;
  tax::Amount Amount;  // the label's tax summed over all items

  friend bool operator==(const LabelResult&, const LabelResult&) = default;
};

struct CategoryResult {
  uint8_t OrderID = 0;
  std::string Name;  // of the category of the first used label with this id
  tax::Amount Amount;

  friend bool operator==(const CategoryResult&, const CategoryResult&) = default;
};

struct Result {
  uint64_t GroupID = 0;
  std::vector<LabelResult> Labels;        // labels used, in order of first use
  std::vector<CategoryResult> Categories;  // by order id ascending, at most 12
  tax::Amount Total;                      // sum of the items' totals

  friend bool operator==(const Result&, const Result&) = default;
};

// A label the group in force does not define; the HTTP API answers it with
// the official code 2310.
class UnknownLabelError : public base::ErrorRecord {
 public:
  explicit UnknownLabelError(std::string label) : Label(std::move(label)) {}
  std::string Message() const override;
  std::string Label;
};

base::Result<Result> Calculate(const Group& group, const std::vector<Item>& items);

// n / d currency units (d > 0, n >= 0) as a count of 10^-4 units, an exact
// half rounding up. Fails for a negative value and for one above
// MaxAPDUAmount.
base::Result<Amount> RoundHalfUp4(const boost::multiprecision::cpp_int& n,
                                  const boost::multiprecision::cpp_int& d);

}  // namespace mizo::tax
