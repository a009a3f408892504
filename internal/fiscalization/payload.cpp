/*
 * Builds the byte string to be signed from a request, a time, a TIN and a tax result. Payload
 * checks its input and encodes the variable fields through PaddedASCII and Amount7, whose errors
 * it passes on, then writes each field at a fixed offset. The order of the checks decides which
 * error is reported when several things are wrong.
 */
#include "internal/fiscalization/payload.h"

#include <algorithm>

namespace mizo::fiscalization {
namespace {

// 58 is 8 + 20 + 20 + 1 + 1 + 7 + 1, and a category takes 1 + 7 bytes; the literal offsets in
// Payload must change together with these.
constexpr std::size_t kHeaderSize = 58;
constexpr std::size_t kCategorySize = 8;
constexpr std::size_t kIdentifierWidth = 20;

}  // namespace

base::Result<std::vector<uint8_t>> PaddedASCII(std::string_view text, std::size_t width) {
  // The length is counted in bytes and checked first, which also keeps the copy below from
  // starting before the field.
  if (text.size() > width) {
    return base::Fail(base::Errorf("identifier too long: {} > {}", text.size(), width));
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return base::Fail(base::New("identifier must be printable ASCII"));
  }
  std::vector<uint8_t> field(width, 0);
  // "ab" in width 4 starts at index 2, giving 0, 0, 'a', 'b'.
  std::copy(text.begin(), text.end(), field.end() - static_cast<std::ptrdiff_t>(text.size()));
  return field;
}

base::Result<std::array<uint8_t, 7>> Amount7(uint64_t value) {
  if (value >= (uint64_t{1} << 56)) return base::Fail(base::New("amount exceeds 7-byte field"));
  std::array<uint8_t, 7> out{};
  // Filled from the last byte back: 0x010203 puts 03 at index 6, 02 at 5 and 01 at 4.
  for (int i = 6; i >= 0; i--) {
    out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

base::Result<std::vector<uint8_t>> Payload(const Request& request, const base::Time& sdc_time,
                                           std::string_view tin, const tax::Result& taxes) {
  if (sdc_time.IsZero()) return base::Fail(base::New("SDC datetime is required"));
  if (taxes.Categories.size() > static_cast<std::size_t>(tax::MaxCategories)) {
    return base::Fail(base::New("at most 12 tax categories"));
  }
  auto tin_field = MIZO_TRY(PaddedASCII(tin, kIdentifierWidth));
  auto buyer_field = MIZO_TRY(PaddedASCII(request.BuyerID, kIdentifierWidth));
  // Must come before the cast: -1 would turn into 2^64 - 1 and be reported as too large instead of
  // negative.
  if (taxes.Total.value < 0) return base::Fail(base::New("negative invoice total"));
  auto total = MIZO_TRY(Amount7(static_cast<uint64_t>(taxes.Total.value)));

  const std::size_t n = taxes.Categories.size();
  std::vector<uint8_t> out(kHeaderSize + kCategorySize * n, 0);
  // Milliseconds are written as the unsigned pattern of the signed count.
  auto millis = static_cast<uint64_t>(sdc_time.UnixMilli());
  // The shift runs from 56 down to 0, so the most significant byte comes first.
  for (std::size_t i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(millis >> (56 - 8 * i));
  std::copy(tin_field.begin(), tin_field.end(), out.begin() + 8);
  std::copy(buyer_field.begin(), buyer_field.end(), out.begin() + 28);
  out[48] = static_cast<uint8_t>(request.InvoiceType);
  out[49] = static_cast<uint8_t>(request.TransactionType);
  std::copy(total.begin(), total.end(), out.begin() + 50);
  out[57] = static_cast<uint8_t>(n);
  for (std::size_t i = 0; i < n; i++) {
    const tax::CategoryResult& c = taxes.Categories[i];
    // A failure here drops the partly filled buffer, so the caller gets either a whole payload or
    // an error.
    if (c.OrderID == 0 || c.Amount.value < 0) return base::Fail(base::New("invalid tax category result"));
    auto amount = MIZO_TRY(Amount7(static_cast<uint64_t>(c.Amount.value)));
    // The second category, i = 1, starts at 58 + 8 = 66.
    const std::size_t at = kHeaderSize + kCategorySize * i;
    out[at] = c.OrderID;
    std::copy(amount.begin(), amount.end(), out.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return out;
}

}  // namespace mizo::fiscalization
