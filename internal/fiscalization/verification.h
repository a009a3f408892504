// The verification URL of a signed invoice: the verification portal's
// prefix followed by a binary verification record in base64, escaped as a
// URL query value.
//
// Record (316 + n + d bytes; n = buyer id bytes, d = internal data bytes):
//   0        version, the byte 3
//   1..8     requested-by UID         9..16   signed-by UID
//   17..20   total counter, little-endian
//   21..24   transaction-type counter, little-endian
//   25..32   invoice total in 10^-4 units, signed, little-endian
//   33..40   SDC time in Unix milliseconds, signed, BIG-endian
//   41       invoice type             42      transaction type
//   43       n (0..20), then n bytes of buyer id
//   then d (256 or 512) bytes of encrypted internal data, 256 bytes of
//   signature, and the MD5 digest of everything before it (16 bytes).
// The portal reads this layout byte for byte: mixed byte orders included.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/fiscalization/request.h"
#include "internal/secureelement/results.h"
#include "internal/tax/calc.h"

namespace mizo::fiscalization {

// prefix + QueryEscape(base64(record)). Reads the request's BuyerID,
// InvoiceType and TransactionType, the sign result's counters, internal data
// and signature, and the tax result's Total (not rounded). Fails, in this
// order, for UIDs that are not 8 bytes, a buyer id over 20 bytes, an empty
// prefix, internal data that is not 256 or 512 bytes and a signature that is
// not 256 bytes. Pure.
base::Result<std::string> VerificationURL(std::string_view prefix, std::string_view requested_by,
                                          std::string_view signed_by, const base::Time& sdc_time,
                                          const Request& request,
                                          const secureelement::SignInvoiceResult& sign,
                                          const tax::Result& taxes);

}  // namespace mizo::fiscalization
