/*
 * Checks Calculate and RoundHalfUp4 in three ways: amounts worked by hand, refusals compared by
 * their full message, and up to 2000 random invoices compared with a separate computation in exact
 * fractions. Small builders turn raw counts into groups and items, so a total of 1200000 is 120.00
 * and a quantity of 1000 is one unit. Several tests share the group from Standard; those that need
 * other categories build their own with MakeGroup.
 */
#include "internal/tax/calc.h"

#include <random>

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

namespace mizo::tax {
namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;

// Takes the order id before the rates, whereas Category declares it last; the initializer restores
// the field order.
Category Cat(std::string name, CategoryType type, uint8_t order_id,
             std::vector<TaxRate> rates) {
  return Category{std::move(name), type, std::move(rates), order_id};
}

// The date must not be the zero time, which ValidateGroup refuses. Id 7 is repeated in the
// expected Result below.
Group MakeGroup(std::vector<Category> categories, uint64_t id = 7) {
  return Group{base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::UTC()), id, std::move(categories)};
}

// A group with one label of each kind: A 20 % on net, B 10 % on total,
// C 1.50 per unit, D 10 % on net, E 0 % on net.
Group Standard() {
  return MakeGroup({
      Cat("VAT", TaxOnNet, 1, {{"A", Rate{200000}}, {"D", Rate{100000}}, {"E", Rate{0}}}),
      Cat("Sales", TaxOnTotal, 2, {{"B", Rate{100000}}}),
      Cat("Excise", AmountPerQuantity, 3, {{"C", Rate{15000}}}),
  });
}

Item It(std::vector<std::string> labels, int64_t total, int64_t quantity = 1000) {
  return Item{std::move(labels), Amount{total}, Quantity{quantity}};
}

// Keeps the order of Result::Labels instead of sorting, so each comparison also checks the order
// of first use.
std::vector<std::pair<std::string, int64_t>> LabelAmounts(const Result& r) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& l : r.Labels) out.emplace_back(l.Label, l.Amount.value);
  return out;
}

using Taxes = std::vector<std::pair<std::string, int64_t>>;

// With A and B, 1320000 / (1.2 × 1.1) gives a net of 1000000, so A is 200000 and B is 10 % of
// 1200000. With C and A, two units at 1.50 leave 7.00 of 10.00, and 7.00 × 0.2 / 1.2 = 1.1666.. is
// stored as 11667. A total of 3 gives 3 × 0.2 / 1.2 = 0.5, the exact half.
TEST(TaxCalculation, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    Taxes want;
  } cases[] = {
      {"120.00 at 20 % on net", {It({"A"}, 1200000)}, {{"A", 200000}}},
      {"100.00 at 20 % rounds 16.6666.. up", {It({"A"}, 1000000)}, {{"A", 166667}}},
      {"132.00 at 20 % on net and 10 % on total",
       {It({"A", "B"}, 1320000)},
       {{"A", 200000}, {"B", 120000}}},
      {"10.00 of 2 units at 1.50 per unit, then 20 % of 7.00",
       {It({"C", "A"}, 100000, 2000)},
       {{"C", 30000}, {"A", 11667}}},
      {"an exact half unit rounds up", {It({"A"}, 3)}, {{"A", 1}}},
      {"two net rates share the base", {It({"D", "A"}, 1300000)}, {{"D", 100000}, {"A", 200000}}},
      {"total 0", {It({"A"}, 0)}, {{"A", 0}}},
      {"zero rate is listed", {It({"E"}, 1000000)}, {{"E", 0}}},
      {"per-quantity tax equal to the total leaves nothing to tax",
       {It({"A", "C"}, 30000, 2000)},
       {{"A", 0}, {"C", 30000}}},
      {"same label on two items adds up",
       {It({"A"}, 1200000), It({"A"}, 1000000)},
       {{"A", 366667}}},
      {"labels in order of first use across items",
       {It({"B"}, 110000), It({"A", "B"}, 1320000)},
       {{"B", 130000}, {"A", 200000}}},
  };
  for (const auto& c : cases) {
    auto got = Calculate(Standard(), c.items);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(LabelAmounts(*got), c.want) << c.name;
  }
}

// Labels follow first use (C, A, B, D) while categories follow the order id, so Excise is used
// first and still comes last.
TEST(TaxCalculation, ResultCarriesLabelsCategoriesAndTotal) {
  auto got = Calculate(Standard(), {It({"C", "A"}, 100000, 2000), It({"B", "D"}, 220000)});
  ASSERT_TRUE(got) << got.error().Message();
  Result want;
  want.GroupID = 7;
  want.Total = Amount{320000};
  // Item 2: S0 = 10 %, S1 = 10 %; B tax 22 × 0.1 / 1.1 = 2, D tax 22 × 0.1 / 1.21 = 1.8181..
  want.Labels = {
      {"C", "Excise", AmountPerQuantity, 3, Rate{15000}, Amount{30000}},
      {"A", "VAT", TaxOnNet, 1, Rate{200000}, Amount{11667}},
      {"B", "Sales", TaxOnTotal, 2, Rate{100000}, Amount{20000}},
      {"D", "VAT", TaxOnNet, 1, Rate{100000}, Amount{18182}},
  };
  // VAT adds amounts that are already rounded, 11667 + 18182 = 29849. Rounding the exact sum
  // 29848.48.. once would give 29848 instead.
  want.Categories = {
      {1, "VAT", Amount{11667 + 18182}},
      {2, "Sales", Amount{20000}},
      {3, "Excise", Amount{30000}},
  };
  EXPECT_EQ(*got, want);
}

// The items use B first, so the merged category is called Second although First stands earlier in
// the group. Its amount is 110000 × 0.1 / 1.1 plus 120000 × 0.2 / 1.2.
TEST(TaxCalculation, SharedOrderIDMergesUnderFirstUsedCategory) {
  Group g = MakeGroup({
      Cat("First", TaxOnNet, 4, {{"A", Rate{200000}}}),
      Cat("Second", TaxOnNet, 4, {{"B", Rate{100000}}}),
  });
  auto got = Calculate(g, {It({"B"}, 110000), It({"A"}, 120000)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Categories.size(), 1u);
  EXPECT_EQ(got->Categories[0], (CategoryResult{4, "Second", Amount{10000 + 20000}}));
}

TEST(TaxCalculation, AtMostTwelveCategories) {
  // Builds n categories with one label each, 'A' to 'M' for 13. The order ids must differ, since
  // categories sharing one would merge and lower the count.
  auto group_of = [](int n) {
    std::vector<Category> cats;
    std::vector<std::string> labels;
    for (int i = 1; i <= n; ++i) {
      std::string label(1, static_cast<char>('A' + i - 1));
      cats.push_back(Cat("C" + label, TaxOnNet, static_cast<uint8_t>(i), {{label, Rate{10000}}}));
      labels.push_back(label);
    }
    return std::pair{MakeGroup(cats), labels};
  };
  auto [twelve, twelve_labels] = group_of(12);
  auto ok = Calculate(twelve, {It(twelve_labels, 1000000)});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Categories.size(), 12u);

  auto [thirteen, thirteen_labels] = group_of(13);
  auto bad = Calculate(thirteen, {It(thirteen_labels, 1000000)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "13 tax categories on one invoice; the Secure Element accepts at most 12");
}

// Some cases fix the order of the checks too: an invoice total above the field is reported even
// when a later item has an unknown label. The per-quantity case is one unit short, 2 × 1.50 making
// 30000 against 29999, while exactly 30000 passes in WorkedExamples. The label "a" shows that
// matching is case-sensitive.
TEST(TaxCalculation, Refusals) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string want;
  } cases[] = {
      {"no items", {}, "tax calculation requires at least one item"},
      {"item without labels", {It({}, 100)}, "invoice item without tax labels"},
      {"negative total", {It({"A"}, -1)}, "invalid item amount or quantity"},
      {"total above 7 bytes", {It({"A"}, MaxAPDUAmount + 1)}, "invalid item amount or quantity"},
      {"quantity 0", {It({"A"}, 100, 0)}, "invalid item amount or quantity"},
      {"negative quantity", {It({"A"}, 100, -1000)}, "invalid item amount or quantity"},
      {"invoice total overflows",
       {It({"A"}, MaxAPDUAmount), It({"A"}, 1)},
       "invoice total overflows the 7-byte APDU field"},
      {"overflow is found before the labels",
       {It({"A"}, MaxAPDUAmount), It({"Z"}, 1)},
       "invoice total overflows the 7-byte APDU field"},
      {"label twice on one item", {It({"A", "D", "A"}, 100)},
       "tax label \"A\" applied twice to one item"},
      {"per-quantity tax above the total",
       {It({"A", "C"}, 29999, 2000)},
       "amount-per-quantity taxes exceed the item total"},
      {"unknown label after a valid item",
       {It({"A"}, 100), It({"A", "a"}, 100)},
       "tax label \"a\" is not defined by the effective tax rate group (2310)"},
  };
  for (const auto& c : cases) {
    auto got = Calculate(Standard(), c.items);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// The error must be recognizable by type and carry the label unchanged, here a two-byte UTF-8
// character. A repeated label is another kind.
TEST(TaxCalculation, UnknownLabelIsItsOwnKind) {
  auto got = Calculate(Standard(), {It({"A"}, 100), It({"Ж"}, 100)});
  ASSERT_FALSE(got);
  const auto* unknown = base::As<UnknownLabelError>(got.error());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Label, "Ж");

  auto other = Calculate(Standard(), {It({"A", "A"}, 100)});
  ASSERT_FALSE(other);
  EXPECT_EQ(base::As<UnknownLabelError>(other.error()), nullptr);
}

// Order id 0 lies outside 1..255. Calculate gets the group without a Store and still returns
// ValidateGroup's message unchanged.
TEST(TaxCalculation, InvalidGroupIsRefusedAsValidated) {
  Group g = MakeGroup({Cat("VAT", TaxOnNet, 0, {{"A", Rate{200000}}})}, 9);
  auto got = Calculate(g, {It({"A"}, 100)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid tax category \"VAT\" in group 9");
}

TEST(TaxCalculation, TaxOverflowingSevenBytesIsRefused) {
  // 2^56 - 1 quantity units at a rate of 1.0001 per unit is above the field.
  Group g = MakeGroup({Cat("Excise", AmountPerQuantity, 1, {{"X", Rate{10001}}})});
  // The tax is 10001 × 10 × MaxAPDUAmount / 1000 units of 10^-4, about 100 times the limit. It
  // also exceeds the item total, so the message shows that the range check comes before that
  // comparison.
  auto got = Calculate(g, {It({"X"}, MaxAPDUAmount, MaxAPDUAmount * 10)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "tax amount overflows the 7-byte APDU field");
}

TEST(TaxRounding, HalfUpToFourDecimals) {
  struct Case {
    int64_t n, d, want;
  } cases[] = {
      {1, 20000, 1},          // exactly half a unit
      {1, 20001, 0},          // just below half
      {3, 20000, 2},          // 1.5 units
      {0, 7, 0},
      {100, 6, 166667},  // 16.6666..
      {12, 1, 120000},
  };
  for (const auto& c : cases) {
    auto got = RoundHalfUp4(c.n, c.d);
    ASSERT_TRUE(got) << c.n << "/" << c.d;
    EXPECT_EQ(got->value, c.want) << c.n << "/" << c.d;
  }
  EXPECT_EQ(RoundHalfUp4(-1, 3).error().Message(), "negative tax amount");
  cpp_int max_units = cpp_int(MaxAPDUAmount);
  // Over 10000, the limit is exactly MaxAPDUAmount units, the last accepted value; one more in the
  // numerator is one unit too many.
  EXPECT_EQ(RoundHalfUp4(max_units, 10000)->value, MaxAPDUAmount);
  EXPECT_EQ(RoundHalfUp4(max_units + 1, 10000).error().Message(),
            "tax amount overflows the 7-byte APDU field");
}

// Long-hand reference, kept apart from the code under test: taxes from the
// net amount N = B / ((1 + S0)(1 + S1)) as exact fractions, rounded by
// floor(x + 1/2).
int64_t RoundRef(const cpp_rational& units) {
  cpp_int num = boost::multiprecision::numerator(units);
  cpp_int den = boost::multiprecision::denominator(units);
  // This is floor(num/den + 1/2) in whole numbers: 7/2 gives (14 + 2) / 4 = 4. Division truncates,
  // which equals floor here because no value passed in is negative.
  return static_cast<int64_t>(cpp_int((2 * num + den) / (2 * den)));
}

TEST(TaxCalculation, AgreesWithExactFractions) {
  std::mt19937_64 rng(20240601);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 2000; ++round) {
    // Rates from 0 up to far beyond 100 %, so that products pass 128 bits.
    int64_t big = round % 4 == 0 ? int64_t{1} << 60 : 5000000;
    int64_t r_net1 = pick(0, big), r_net2 = pick(0, 400000), r_tot = pick(0, big);
    int64_t r_qty = pick(0, 50000);
    Group g = MakeGroup({
        Cat("N", TaxOnNet, 1, {{"N1", Rate{r_net1}}, {"N2", Rate{r_net2}}}),
        Cat("T", TaxOnTotal, 2, {{"T", Rate{r_tot}}}),
        Cat("Q", AmountPerQuantity, 3, {{"Q", Rate{r_qty}}}),
    });
    int64_t quantity = pick(1, 5000);
    int64_t total = pick(0, round % 3 == 0 ? MaxAPDUAmount : 100000000);
    bool with_qty = round % 2 == 0;
    std::vector<std::string> labels = {"N1", "N2", "T"};
    if (with_qty) labels.push_back("Q");

    cpp_rational qty_tax = 0;
    std::vector<std::pair<std::string, int64_t>> want;
    cpp_rational b = cpp_rational(total) / 10000;
    if (with_qty) {
      // A rate in 10^-4 per unit times a quantity in 10^-3 units, over 1000, is a tax in 10^-4
      // units. It is rounded before it comes off the total, so the percentage taxes start from the
      // rounded figure.
      int64_t t = RoundRef(cpp_rational(cpp_int(r_qty) * quantity) / 1000);
      if (cpp_int(t) > total) continue;  // refused; covered elsewhere
      qty_tax = t;
      b -= cpp_rational(t) / 10000;
    }
    cpp_rational s0 = cpp_rational(cpp_int(r_net1) + r_net2) / 1000000;
    cpp_rational s1 = cpp_rational(r_tot) / 1000000;
    // Net and the tax bases are in currency units, hence the factor 10000 inside each rounding
    // below. The divisor is at least 1 because no rate is negative.
    cpp_rational net = b / ((1 + s0) * (1 + s1));
    auto pct = [](int64_t r) { return cpp_rational(r) / 1000000; };
    want.emplace_back("N1", RoundRef(net * pct(r_net1) * 10000));
    want.emplace_back("N2", RoundRef(net * pct(r_net2) * 10000));
    want.emplace_back("T", RoundRef(net * (1 + s0) * pct(r_tot) * 10000));
    // qty_tax is a whole number of units, so in lowest terms its numerator is the value. Q comes
    // last because labels keep request order, although its tax is taken off first.
    if (with_qty) want.emplace_back("Q", static_cast<int64_t>(numerator(qty_tax)));

    auto got = Calculate(g, {It(labels, total, quantity)});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(LabelAmounts(*got), want) << "total " << total << " rates " << r_net1 << " "
                                        << r_net2 << " " << r_tot << " " << r_qty;
  }
}

}  // namespace
}  // namespace mizo::tax
