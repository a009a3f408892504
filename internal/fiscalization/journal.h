// The receipt journal: the textual fiscal receipt, 40 characters a line in
// Serbian Cyrillic.
//
// Widths are Unicode code points, never bytes; an invalid UTF-8 byte in an
// input text counts as one character and is printed as U+FFFD. Every line
// ends in "\n" and is exactly 40 characters long, except the last piece of a
// row too long for one line, which is wrapped hard at 40 characters.
// Everything here is pure and cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/fiscalization/request.h"
#include "internal/fiscalization/response.h"
#include "internal/tax/calc.h"

namespace mizo::fiscalization {

// The journal of a response built so far (taxpayer data, tax items, invoice
// number and counter, sdcTime and taxResult are read) and its request.
std::string Journal(const FiscalResponse& response, const Request& request);

// The layout steps of the journal; W is 40.
namespace journal {

inline constexpr std::size_t W = 40;

// Label, spaces and value on one line of W characters when they fit with at
// least one space between them; otherwise Wrap of label, " ", value.
std::string RowEven(std::string_view label, std::string_view value);
// Pieces of W characters, each followed by "\n", and the rest (1 to W
// characters) without a line end. Words are cut where the W-th falls.
std::string Wrap(std::string_view text);
// Filled with spaces, or cut, to exactly W characters.
std::string PadRight(std::string_view text);
// Centred in W with `fill`, an odd surplus going to the left; a text of W or
// more characters is cut to W.
std::string CenterFill(std::string_view text, char32_t fill);
// Fixed columns of width / cells.size() characters, each cell cut to its
// column: the first left-aligned, the last right-aligned, the others
// centred (the smaller half of the surplus before).
std::string Distribute(const std::vector<std::string>& cells, std::size_t width);
// "ПРОМЕТ ПРОДАЈА" and the like, centred in W with "-".
std::string CenteredType(fiscalization::InvoiceType invoice_type,
                         fiscalization::TransactionType transaction_type);
// 3 decimals with a comma, ",000" dropped: 2, 1,500, 0,250.
std::string QuantityString(tax::Quantity quantity);

}  // namespace journal
}  // namespace mizo::fiscalization
