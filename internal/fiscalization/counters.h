// The invoice counter text of the fiscal response and the receipt.
#pragma once

#include <cstdint>
#include <string>

#include "internal/fiscalization/request.h"

namespace mizo::fiscalization {

// The invoice-type letter followed by the transaction-type letter, Cyrillic
// capitals: П Р К О А for Normal, ProForma, Copy, Training, Advance; П Р for
// Sale, Refund. A value outside those contributes no letter.
std::string InvoiceCounterLetters(fiscalization::InvoiceType invoice_type,
                                  fiscalization::TransactionType transaction_type);

// "%d/%d%s" of the two counters and the letters: the 14th sale that is the
// card's 18th invoice, a normal one, is "14/18ПП".
std::string InvoiceCounter(uint32_t transaction_type_counter, uint32_t total_counter,
                           fiscalization::InvoiceType invoice_type,
                           fiscalization::TransactionType transaction_type);

}  // namespace mizo::fiscalization
