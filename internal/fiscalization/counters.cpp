/*
 * Builds the counter text by using the enum values as indexes into two letter tables.
 */
#include "internal/fiscalization/counters.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace mizo::fiscalization {

std::string InvoiceCounterLetters(fiscalization::InvoiceType invoice_type,
                                  fiscalization::TransactionType transaction_type) {
  static constexpr std::array<std::string_view, 5> kInvoice = {"П", "Р", "К", "О", "А"};
  static constexpr std::array<std::string_view, 2> kTransaction = {"П", "Р"};
  std::string letters;
  // The tables follow the numeric order of the enums, so a reordered enum would silently change
  // the letters. A negative value turns into a huge index and fails the bounds check.
  if (auto i = static_cast<std::size_t>(invoice_type); i < kInvoice.size()) letters += kInvoice[i];
  if (auto t = static_cast<std::size_t>(transaction_type); t < kTransaction.size()) letters += kTransaction[t];
  return letters;
}

std::string InvoiceCounter(uint32_t transaction_type_counter, uint32_t total_counter,
                           fiscalization::InvoiceType invoice_type,
                           fiscalization::TransactionType transaction_type) {
  // The counter of the transaction type comes first: 3 and 20 for a normal refund give "3/20ПР".
  return fmt::format("{}/{}{}", transaction_type_counter, total_counter,
                     InvoiceCounterLetters(invoice_type, transaction_type));
}

}  // namespace mizo::fiscalization
