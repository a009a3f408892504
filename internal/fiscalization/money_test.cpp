/*
 * Pins the exact texts that the money functions give for values counted in 10^-4 units, and the
 * letters and full text of the invoice counter. Expected strings are written out in full, so a
 * change in rounding, trimming, sign or decimal mark shows as a plain text difference. The table
 * rows are checked with EXPECT, so one failing row does not hide the rows after it.
 */
#include "internal/fiscalization/money.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/fiscalization/counters.h"

namespace mizo::fiscalization {
namespace {

struct FormCase {
  int64_t v;
  std::string want;
};

TEST(NumberForms, JSONAmount2RoundsHalfAwayAndTrims) {
  // 5678950 is 567.8950, which goes up to 567.90 and is trimmed to "567.9"; one unit less stays at
  // "567.89". The int64_t minimum has no positive counterpart in that type, so its row guards
  // against taking the magnitude by a plain negation.
  const FormCase cases[] = {
      {5678950, "567.9"}, {5678949, "567.89"}, {1000000, "100"}, {-49, "0"},   {-50, "-0.01"},
      {50, "0.01"},       {49, "0"},           {0, "0"},         {1205000, "120.5"},
      {std::numeric_limits<int64_t>::max(), "922337203685477.58"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.58"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONAmount2(c.v), c.want) << c.v;
}

// No rounding happens here: 166667 keeps its four decimals, and -5 keeps its sign because it does
// not become zero.
TEST(NumberForms, JSONAmount4AndRateTrimOnly) {
  const FormCase cases[] = {
      {166667, "16.6667"}, {25000, "2.5"}, {200000, "20"}, {0, "0"}, {-5, "-0.0005"}, {1000000, "100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONAmount4(c.v), c.want) << c.v;
    EXPECT_EQ(JSONRate(c.v), c.want) << c.v;
  }
}

TEST(NumberForms, ReceiptAmountKeepsTwoDecimalsWithComma) {
  const FormCase cases[] = {
      {1205000, "120,50"}, {0, "0,00"}, {-1205000, "-120,50"}, {-49, "0,00"}, {582000, "58,20"}, {5678950, "567,90"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiptAmount(c.v), c.want) << c.v;
}

TEST(NumberForms, ReceiptRateMarksPercentagesOnly) {
  EXPECT_EQ(ReceiptRate(200000, tax::TaxOnNet), "20,00%");
  EXPECT_EQ(ReceiptRate(200000, tax::TaxOnTotal), "20,00%");
  EXPECT_EQ(ReceiptRate(50000, tax::AmountPerQuantity), "5,00");
  // 9.8765 rounds up to 9.88 before the comma and the percent sign are put in.
  EXPECT_EQ(ReceiptRate(98765, tax::TaxOnNet), "9,88%");
  EXPECT_EQ(ReceiptRate(0, tax::TaxOnNet), "0,00%");
}

TEST(NumberForms, BuildingBlocks) {
  EXPECT_EQ(ScaledString(98765, 4), "9.8765");
  EXPECT_EQ(ScaledString(-5, 4), "-0.0005");
  EXPECT_EQ(ScaledStringFixed(200000, 4, 2), "20.00");
  EXPECT_EQ(ScaledStringFixed(98765, 4, 2), "9.88");
  EXPECT_EQ(ScaledStringFixed(-98765, 4, 2), "-9.88");
  EXPECT_EQ(TrimDecimal("20.0000"), "20");
  EXPECT_EQ(TrimDecimal("0.5000"), "0.5");
  EXPECT_EQ(TrimDecimal("100"), "100");
  // A bare trailing point goes too, while the zeros before it stay, since they belong to the whole
  // part.
  EXPECT_EQ(TrimDecimal("100."), "100");
}

// The first letter follows the invoice type and the second the transaction type. A value outside
// either enum adds no letter, so type 9 with a sale leaves only "П".
TEST(InvoiceCounter, LettersFollowBothTypes) {
  struct Case {
    InvoiceType it;
    TransactionType tt;
    std::string letters;
  };
  const Case cases[] = {
      {InvoiceType::Normal, TransactionType::Sale, "ПП"},   {InvoiceType::Normal, TransactionType::Refund, "ПР"},
      {InvoiceType::ProForma, TransactionType::Sale, "РП"}, {InvoiceType::Copy, TransactionType::Refund, "КР"},
      {InvoiceType::Training, TransactionType::Sale, "ОП"}, {InvoiceType::Advance, TransactionType::Refund, "АР"},
      {static_cast<InvoiceType>(9), TransactionType::Sale, "П"},
      {InvoiceType::Copy, static_cast<TransactionType>(7), "К"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InvoiceCounterLetters(c.it, c.tt), c.letters);
    EXPECT_EQ(InvoiceCounter(14, 18, c.it, c.tt), "14/18" + c.letters);
  }
  // Both numbers are the largest 32-bit unsigned value, which a signed 32-bit conversion would
  // print as -1.
  EXPECT_EQ(InvoiceCounter(4294967295u, 4294967295u, InvoiceType::Normal, TransactionType::Sale),
            "4294967295/4294967295ПП");
}

}  // namespace
}  // namespace mizo::fiscalization
