/*
 * Works out the taxes contained in tax-inclusive item totals. Calculate indexes the group's rates
 * by label, then for each item takes out the amount-per-quantity taxes and splits the remainder
 * among the percentage taxes. Each tax is rounded by RoundHalfUp4 before it joins its label's sum,
 * and the category amounts are sums of those. Products use cpp_int because they can exceed 64
 * bits; an error returns no partial result.
 */
#include "internal/tax/calc.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace mizo::tax {

namespace {

using boost::multiprecision::cpp_int;

// Rates are in 10^-6 of the whole for percentage categories.
const cpp_int& Million() {
  static const cpp_int m = 1000000;
  return m;
}

struct LabelInfo {
  const Category* category;
  tax::Rate rate;
};

}  // namespace

std::string UnknownLabelError::Message() const {
  return fmt::format("tax label {} is not defined by the effective tax rate group (2310)",
                     base::Quote(Label));
}

// Returns n/d in 10^-4 units, with n/d in whole currency units and d positive.
base::Result<Amount> RoundHalfUp4(const cpp_int& n, const cpp_int& d) {
  if (n < 0) return base::Fail(base::New("negative tax amount"));
  cpp_int q, r;
  boost::multiprecision::divide_qr(cpp_int(n * 10000), d, q, r);
  // An exact half goes up: n = 1, d = 20000 gives q = 0, r = 10000, and 2r = d makes the result 1.
  if (2 * r >= d) ++q;
  if (q > MaxAPDUAmount) {
    return base::Fail(base::New("tax amount overflows the 7-byte APDU field"));
  }
  return Amount{static_cast<int64_t>(q)};
}

base::Result<Result> Calculate(const Group& group, const std::vector<Item>& items) {
  MIZO_TRY_VOID(ValidateGroup(group));
  if (items.empty()) return base::Fail(base::New("tax calculation requires at least one item"));

  std::unordered_map<std::string, LabelInfo> table;
  for (const Category& c : group.Categories) {
    for (const TaxRate& r : c.Rates) table.emplace(r.Label, LabelInfo{&c, r.Rate});
  }

  std::vector<std::string> label_order;
  std::unordered_map<std::string, int64_t> label_sum;
  int64_t total = 0;

  for (const Item& item : items) {
    if (item.Labels.empty()) return base::Fail(base::New("invoice item without tax labels"));
    if (item.TotalAmount.value < 0 || item.TotalAmount.value > MaxAPDUAmount ||
        item.Quantity.value <= 0) {
      return base::Fail(base::New("invalid item amount or quantity"));
    }
    // Both operands are at most 2^56 - 1, so the sum cannot overflow.
    total += item.TotalAmount.value;
    if (total > MaxAPDUAmount) {
      return base::Fail(base::New("invoice total overflows the 7-byte APDU field"));
    }

    std::vector<const LabelInfo*> infos;
    std::unordered_set<std::string> seen;
    cpp_int s0 = 0, s1 = 0;
    for (const std::string& label : item.Labels) {
      auto it = table.find(label);
      if (it == table.end()) return base::Fail(base::Make<UnknownLabelError>(label));
      if (!seen.insert(label).second) {
        return base::Fail(
            base::Errorf("tax label {} applied twice to one item", base::Quote(label)));
      }
      // Records labels in order of first use, since the hash map has no stable order. A label
      // whose tax comes to 0 is still reported.
      if (label_sum.emplace(label, 0).second) label_order.push_back(label);
      const LabelInfo& info = it->second;
      infos.push_back(&info);
      if (info.category->Type == TaxOnNet) s0 += info.rate.value;
      if (info.category->Type == TaxOnTotal) s1 += info.rate.value;
    }

    // The base in 10^-4 units: the item total less its amount-per-quantity taxes.
    cpp_int b = item.TotalAmount.value;
    for (size_t i = 0; i < infos.size(); ++i) {
      if (infos[i]->category->Type != AmountPerQuantity) continue;
      // Rate (10^-4 per unit) × quantity (10^-3 units) is in 10^-7 currency units.
      Amount t = MIZO_TRY(
          RoundHalfUp4(cpp_int(infos[i]->rate.value) * item.Quantity.value, cpp_int(10000000)));
      label_sum[item.Labels[i]] += t.value;
      b -= t.value;
    }
    if (b < 0) {
      return base::Fail(base::New("amount-per-quantity taxes exceed the item total"));
    }

    // With rates as fractions, b = net × (1 + s0) × (1 + s1): on-total taxes are charged on the
    // net plus its on-net taxes. For b = 1200000 (120.0000) and one on-net rate of 200000 (20%),
    // the tax is 120 × 0.2 / 1.2 = 20.0000.
    const cpp_int on_total = Million() + s1;
    const cpp_int on_net = (Million() + s0) * on_total;
    for (size_t i = 0; i < infos.size(); ++i) {
      const LabelInfo& info = *infos[i];
      cpp_int n, d;
      if (info.category->Type == TaxOnTotal) {
        n = b * info.rate.value;
        // The factor 10000 cancels b's 10^-4 scale, which RoundHalfUp4 applies again.
        d = on_total * 10000;
      } else if (info.category->Type == TaxOnNet) {
        n = b * info.rate.value * Million();
        d = on_net * 10000;
      } else {
        continue;
      }
      // Rounding is per item and label, so three taxes of 0.00005 sum to 0.0003, not 0.0002.
      Amount t = MIZO_TRY(RoundHalfUp4(n, d));
      label_sum[item.Labels[i]] += t.value;
    }
  }

  Result result;
  result.GroupID = group.GroupID;
  result.Total = Amount{total};
  // The ordered map lists categories by ascending OrderID.
  std::map<uint8_t, CategoryResult> by_order;
  for (const std::string& label : label_order) {
    const LabelInfo& info = table.at(label);
    const Category& c = *info.category;
    int64_t sum = label_sum.at(label);
    result.Labels.push_back(LabelResult{label, c.Name, c.Type, c.OrderID, info.rate, Amount{sum}});
    auto it = by_order.try_emplace(c.OrderID, CategoryResult{c.OrderID, c.Name, {}}).first;
    it->second.Amount.value += sum;
  }
  for (auto& [id, cat] : by_order) result.Categories.push_back(std::move(cat));
  if (result.Categories.size() > MaxCategories) {
    return base::Fail(base::Errorf(
        "{} tax categories on one invoice; the Secure Element accepts at most {}",
        result.Categories.size(), MaxCategories));
  }
  return result;
}

}  // namespace mizo::tax
