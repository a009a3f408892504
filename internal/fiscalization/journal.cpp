/*
 * Renders the receipt text of an invoice from the signed response and the request behind it.
 * Journal walks the receipt from top to bottom and feeds rows into a line buffer; the layout
 * helpers decide how a label, a value or a set of cells fills the width W. Texts are decoded to
 * code points before they are measured and encoded again at the end. The functions in the journal
 * namespace wrap the same helpers for UTF-8 callers.
 */
#include "internal/fiscalization/journal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "internal/base/format.h"
#include "internal/fiscalization/money.h"
#include "internal/tax/decimal.h"

namespace mizo::fiscalization {
namespace {

using journal::W;

// Sums of many amounts: wider than an amount, so no list of items or
// payments can wrap them.
__extension__ typedef __int128 Wide;

// The layout works on code points so that widths are characters; texts go
// back to UTF-8 only at the end.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, since a code point takes at least one byte.
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(static_cast<std::size_t>(r.width));
  }
  return out;
}

std::string UTF8(std::u32string_view runes) {
  std::string out;
  // Cyrillic letters take two bytes in UTF-8; this is a capacity hint, and the string still grows
  // past it.
  out.reserve(runes.size() * 2);
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::u32string WrapRunes(std::u32string_view t) {
  std::u32string out;
  // The comparison is strict, so a text of exactly W characters gets no line break. One of 2W + 3
  // characters gives lines of W, W and 3, the last without a break after it.
  while (t.size() > W) {
    out.append(t.substr(0, W));
    out.push_back(U'\n');
    t.remove_prefix(W);
  }
  out.append(t);
  return out;
}

std::u32string RowEvenRunes(std::u32string_view label, std::u32string_view value) {
  // Strictly less than W keeps at least one space between the two. When they fill W exactly, the
  // joined text with its space is W + 1 long, so its last character wraps onto a second line.
  if (label.size() + value.size() < W) {
    std::u32string out(label);
    out.append(W - label.size() - value.size(), U' ');
    out.append(value);
    return out;
  }
  std::u32string joined(label);
  joined.push_back(U' ');
  joined.append(value);
  return WrapRunes(joined);
}

std::u32string PadRightRunes(std::u32string_view t) {
  // Cutting first keeps the subtraction below from wrapping around; text beyond W is lost, not
  // wrapped.
  std::u32string out(t.substr(0, W));
  out.append(W - out.size(), U' ');
  return out;
}

std::u32string CenterFillRunes(std::u32string_view t, char32_t fill) {
  if (t.size() >= W) return std::u32string(t.substr(0, W));
  // An odd remainder puts the extra fill on the left: with 5 free places, (5 + 1) / 2 = 3 go
  // before the text and 5 / 2 = 2 after it.
  std::u32string out((W + 1 - t.size()) / 2, fill);
  out.append(t);
  out.append((W - t.size()) / 2, fill);
  return out;
}

std::u32string DistributeRunes(const std::vector<std::u32string>& cells, std::size_t width) {
  if (cells.empty()) return {};
  // Integer division, so the columns may fall short of the width: three cells in 32 get 10 each
  // and the row is 30 long. Cells longer than their column are cut.
  const std::size_t c = width / cells.size();
  std::u32string out;
  for (std::size_t i = 0; i < cells.size(); i++) {
    std::u32string_view cell = std::u32string_view(cells[i]).substr(0, c);
    const std::size_t surplus = c - cell.size();
    std::size_t before = 0;
    // The first cell sits left, the last sits right, and those between are centred with the odd
    // space after them: 5 characters in a column of 10 get 2 spaces before and 3 after. A single
    // cell counts as the first.
    if (i == 0) {
      before = 0;
    } else if (i == cells.size() - 1) {
      before = surplus;
    } else {
      before = surplus / 2;
    }
    out.append(before, U' ');
    out.append(cell);
    out.append(surplus - before, U' ');
  }
  if (out.size() > width) out.resize(width);
  return out;
}

std::u32string_view InvoiceTypeName(fiscalization::InvoiceType t) {
  static constexpr std::array<std::u32string_view, 5> kNames = {U"ПРОМЕТ", U"ПРЕДРАЧУН", U"КОПИЈА", U"ОБУКА",
                                                                U"АВАНС"};
  // The enum's number is the index, so the names must stay in the order of the enumerators. A
  // negative number turns into a huge index and gives the empty text too.
  auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? kNames[i] : U"";
}

std::u32string_view TransactionTypeName(fiscalization::TransactionType t) {
  static constexpr std::array<std::u32string_view, 2> kNames = {U"ПРОДАЈА", U"РЕФУНДАЦИЈА"};
  auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? kNames[i] : U"";
}

std::u32string_view PaymentTypeName(PaymentType t) {
  static constexpr std::array<std::u32string_view, 7> kNames = {
      U"Друго безготовинско плаћање", U"Готовина", U"Платна картица", U"Чек",
      U"Пренос на рачун",            U"Ваучер",   U"Инстант плаћање"};
  auto i = static_cast<std::size_t>(t);
  // An unknown payment type still gets a name, so its row is never left without a label.
  return i < kNames.size() ? kNames[i] : U"Друго";
}

std::u32string CenteredTypeRunes(fiscalization::InvoiceType it, fiscalization::TransactionType tt) {
  // A normal sale gives "ПРОМЕТ ПРОДАЈА", 14 characters, and the remaining W - 14 places are
  // filled with dashes.
  std::u32string text(InvoiceTypeName(it));
  text.push_back(U' ');
  text.append(TransactionTypeName(tt));
  return CenterFillRunes(text, U'-');
}

std::u32string TaxSectionRunes(const tax::Result& taxes) {
  std::u32string out = DistributeRunes({U"Ознака", U"Име", U"Стопа", U"Порез"}, W);
  out.push_back(U'\n');
  Wide total = 0;
  for (const tax::LabelResult& l : taxes.Labels) {
    out.append(DistributeRunes({Runes(l.Label), Runes(l.CategoryName),
                                Runes(ReceiptRate(l.Rate.value, l.CategoryType)), Runes(ReceiptAmount(l.Amount.value))},
                               W));
    out.push_back(U'\n');
    // The printed total is the sum of the label amounts listed above it, not a figure taken from
    // the result.
    total += l.Amount.value;
  }
  out.append(W, U'-');
  out.push_back(U'\n');
  // Has to come before the narrowing cast: a sum beyond the 64-bit range is printed as the nearest
  // limit instead of a wrapped number.
  total = std::clamp<Wide>(total, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  out.append(RowEvenRunes(U"Укупан износ пореза:", Runes(ReceiptAmount(static_cast<int64_t>(total)))));
  return out;
}

std::u32string QuantityRunes(tax::Quantity q) {
  std::string s = tax::FormatScaled(q.value, 3);
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  // The fraction goes as a whole or stays as a whole: "2.000" becomes "2", while "1.500" becomes
  // "1,500".
  if (s.ends_with(",000")) s.resize(s.size() - 4);
  return Runes(s);
}

// 05.03.2024. 10:20:30, in the time's own zone.
std::u32string ReceiptTime(const base::Time& t) { return Runes(t.Format("02.01.2006. 15:04:05")); }

bool Fiscal(fiscalization::InvoiceType t) {
  // Names the types that are not fiscal, so a type added to the enum later would count as fiscal
  // unless it is listed here.
  return t != InvoiceType::ProForma && t != InvoiceType::Copy && t != InvoiceType::Training;
}

// Builds the journal line by line into one buffer.
class Lines {
 public:
  // A long label and value may wrap inside RowEvenRunes, so one call can add several lines.
  void Row(std::u32string_view label, std::u32string_view value) { Line(RowEvenRunes(label, value)); }
  void Row(std::u32string_view label, std::string_view value) { Row(label, Runes(value)); }
  void Rule(char32_t c) { Line(std::u32string(W, c)); }
  void Line(std::u32string_view text) {
    out_.append(text);
    // Ends each piece with a line break, so callers pass text without a final one and the journal
    // itself ends with one.
    out_.push_back(U'\n');
  }
  std::string Text() const { return UTF8(out_); }

 private:
  std::u32string out_;
};

// The banners are written without padding or centring, so their width is fixed by hand and has to
// follow any change of W.
constexpr std::u32string_view kFiscalBanner = U"============ ФИСКАЛНИ РАЧУН ============";
constexpr std::u32string_view kNotFiscalBanner = U"======== ОВО НИЈЕ ФИСКАЛНИ РАЧУН =======";
constexpr std::u32string_view kFiscalFooter = U"======== КРАЈ ФИСКАЛНОГ РАЧУНА =========";

}  // namespace

std::string Journal(const FiscalResponse& response, const Request& request) {
  const bool fiscal = Fiscal(request.InvoiceType);
  const bool refund = request.TransactionType == TransactionType::Refund;
  Lines j;

  j.Line(fiscal ? kFiscalBanner : kNotFiscalBanner);
  // The seller rows are printed even when the value is empty; the optional rows further down are
  // left out instead.
  j.Row(U"ПИБ:", response.TIN);
  j.Row(U"Предузеће:", response.BusinessName);
  j.Row(U"Место продаје:", response.LocationName);
  j.Row(U"Адреса:", response.Address);
  j.Row(U"Општина:", response.District);
  if (!request.Cashier.empty()) j.Row(U"Касир:", request.Cashier);
  if (!request.BuyerID.empty()) j.Row(U"ИД купца:", request.BuyerID);
  if (!request.BuyerCostCenterID.empty()) j.Row(U"Опционо поље купца:", request.BuyerCostCenterID);
  if (!request.InvoiceNumber.empty()) j.Row(U"ЕСИР број:", request.InvoiceNumber);
  if (base::Time issued = request.IssueTime(); !issued.IsZero()) j.Row(U"ЕСИР време:", ReceiptTime(issued));
  if (request.CopyOrRefund()) {
    // The reference time depends on the number: without a reference number neither row appears.
    if (std::string number = request.ReferenceNumber(); !number.empty()) {
      j.Row(U"Реф. број:", number);
      if (auto when = request.ReferentDT()) j.Row(U"Реф. време:", ReceiptTime(*when));
    }
  }
  j.Line(CenteredTypeRunes(request.InvoiceType, request.TransactionType));
  j.Line(PadRightRunes(U"Артикли"));
  j.Rule(U'=');
  j.Line(DistributeRunes({U"Назив", U"Цена", U"Кол.", U"Укупно"}, W));

  Wide items_total = 0;
  for (const Item& item : request.Items) {
    std::u32string head = Runes(item.Name);
    head.append(U" (");
    // An item without labels still gets its brackets, as "name ()".
    if (item.Labels) {
      for (std::size_t i = 0; i < item.Labels->size(); i++) {
        if (i > 0) head.append(U", ");
        head.append(Runes((*item.Labels)[i]));
      }
    }
    head.push_back(U')');
    // A head longer than W is cut on the right, which takes the labels after a long name with it.
    j.Line(PadRightRunes(head));

    // Ten spaces and three cells of ten match the four columns of the heading when W is 40; the
    // name column stays blank because the name has its own line.
    std::u32string amounts(10, U' ');
    // The minus is text on this cell alone. The unit price, the refund total and the payments are
    // printed without it, and the sums use the unsigned amounts.
    std::string total = (refund ? "-" : "") + ReceiptAmount(item.TotalAmount.value);
    amounts.append(DistributeRunes(
        {Runes(ReceiptAmount(item.UnitPrice.value)), QuantityRunes(item.Quantity), Runes(total)}, 30));
    j.Line(amounts);
    items_total += item.TotalAmount.value;
  }
  j.Rule(U'-');
  j.Row(refund ? U"Укупна рефундација:" : U"Укупан износ:", ReceiptAmount(response.taxResult.Total.value));

  Wide paid = 0;
  for (const Payment& p : request.Payments) {
    std::u32string label(PaymentTypeName(p.Type));
    label.push_back(U':');
    j.Row(label, ReceiptAmount(p.Amount.value));
    paid += p.Amount.value;
  }
  // Change is paid minus the sum of the item totals. For items of 130, 180.75 and 131.05 with 500
  // in cash it is 500 - 441.80 = 58.20. An exact or smaller payment prints no row.
  if (paid > items_total) {
    // Only an upper limit is needed before the cast, as the condition above makes the difference
    // positive.
    Wide change = std::min<Wide>(paid - items_total, std::numeric_limits<int64_t>::max());
    j.Row(U"Повраћај:", ReceiptAmount(static_cast<int64_t>(change)));
  }
  if (!fiscal) {
    j.Rule(U'=');
    j.Line(CenterFillRunes(U"ОВО НИЈЕ ФИСКАЛНИ РАЧУН", U' '));
  }
  j.Rule(U'=');
  // The section spans several lines but ends without a line break, which Line adds.
  j.Line(TaxSectionRunes(response.taxResult));
  j.Rule(U'=');
  j.Row(U"ПФР време:", ReceiptTime(response.sdcTime));
  j.Row(U"ПФР број рачуна:", response.InvoiceNumber);
  j.Row(U"Бројач рачуна:", response.InvoiceCounter);
  j.Rule(U'=');
  j.Line(fiscal ? kFiscalFooter : kNotFiscalBanner);
  return j.Text();
}

namespace journal {

std::string RowEven(std::string_view label, std::string_view value) {
  return UTF8(RowEvenRunes(Runes(label), Runes(value)));
}

std::string Wrap(std::string_view text) { return UTF8(WrapRunes(Runes(text))); }

std::string PadRight(std::string_view text) { return UTF8(PadRightRunes(Runes(text))); }

std::string CenterFill(std::string_view text, char32_t fill) { return UTF8(CenterFillRunes(Runes(text), fill)); }

std::string Distribute(const std::vector<std::string>& cells, std::size_t width) {
  std::vector<std::u32string> runes;
  runes.reserve(cells.size());
  // Cells are decoded before they are measured; by bytes, a Cyrillic cell would count about twice
  // its width.
  for (const std::string& c : cells) runes.push_back(Runes(c));
  return UTF8(DistributeRunes(runes, width));
}

std::string CenteredType(fiscalization::InvoiceType invoice_type, fiscalization::TransactionType transaction_type) {
  return UTF8(CenteredTypeRunes(invoice_type, transaction_type));
}

std::string QuantityString(tax::Quantity quantity) { return UTF8(QuantityRunes(quantity)); }

}  // namespace journal
}  // namespace mizo::fiscalization
