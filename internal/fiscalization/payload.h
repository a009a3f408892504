// The data field of SIGN INVOICE: the compact binary summary of an invoice
// that the secure element signs.
//
// Layout (58 + 8·n bytes, every number big-endian and unsigned):
//   0..7    SDC time, milliseconds since the Unix epoch
//   8..27   the card's TIN, PaddedASCII width 20
//   28..47  the buyer identifier, PaddedASCII width 20
//   48      invoice type          49  transaction type
//   50..56  invoice total, Amount7 of 10^-4 units
//   57      n, the number of tax categories (at most 12)
//   then n times: category order id (1 byte), category amount (Amount7)
//
// All functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/fiscalization/request.h"
#include "internal/tax/calc.h"

namespace mizo::fiscalization {

// The payload of `request` signed at `sdc_time` by the card with `tin`, with
// its tax result. Fails, sending nothing, for a zero time, more than 12
// categories, a TIN or buyer id that PaddedASCII refuses, a negative total
// or a category with order id 0 or a negative amount.
base::Result<std::vector<uint8_t>> Payload(const Request& request, const base::Time& sdc_time,
                                           std::string_view tin, const tax::Result& taxes);

// Printable ASCII right-aligned in exactly `width` bytes, zero bytes in
// front; refuses a longer text and any byte outside 0x20..0x7E.
base::Result<std::vector<uint8_t>> PaddedASCII(std::string_view text, std::size_t width);

// The low 7 bytes of value, most significant first; refuses 2^56 and more.
base::Result<std::array<uint8_t, 7>> Amount7(uint64_t value);

}  // namespace mizo::fiscalization
