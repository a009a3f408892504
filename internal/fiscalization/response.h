// The fiscal response: what a POS receives for a signed invoice, what is
// recorded as the card's last invoice and sealed into its audit package.
//
// JSON members are written in field order. "verificationQRCode" and
// "journal" are left out when empty; every other member is always written,
// "taxItems" as [] when there are none. Decimal texts (amounts, rates) are
// held as text and written as bare JSON numbers, so a response read back
// keeps them byte for byte. The last three fields are never written: a
// response read from JSON has them empty.
//
// A FiscalResponse is a plain value; the functions here are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/fiscalization/request.h"
#include "internal/tax/calc.h"

namespace mizo::fiscalization {

struct TaxItem {
  tax::CategoryType CategoryType = 0;  // "categoryType"
  std::string Label;                   // "label"
  std::string CategoryName;            // "categoryName"
  std::string Rate;                    // "rate": decimal text, e.g. "20"
  std::string Amount;                  // "amount": decimal text, e.g. "16.6667"

  friend bool operator==(const TaxItem&, const TaxItem&) = default;
};

struct FiscalResponse {
  std::string RequestedBy;              // "requestedBy": card UID
  std::string SignedBy;                 // "signedBy": card UID
  std::string SDCDateTime;              // "sdcDateTime": 2024-03-05T10:20:30.120Z
  std::string InvoiceCounter;           // "invoiceCounter": 14/18ПП
  std::string InvoiceCounterExtension;  // "invoiceCounterExtension": ПП
  std::string InvoiceNumber;            // "invoiceNumber": UID-UID-total counter
  std::vector<TaxItem> TaxItems;        // "taxItems"
  std::string VerificationURL;          // "verificationUrl"
  std::string VerificationQRCode;       // "verificationQRCode": base64 GIF; omitted when empty
  std::string Journal;                  // "journal": receipt text; omitted when empty
  std::string Messages;                 // "messages": "Success"
  uint32_t TotalCounter = 0;            // "totalCounter"
  uint32_t TransactionTypeCounter = 0;  // "transactionTypeCounter"
  std::string TotalAmount;              // "totalAmount": decimal text, 2 decimals at most
  uint64_t TaxGroupRevision = 0;        // "taxGroupRevision"
  std::string EncryptedInternalData;    // "encryptedInternalData": base64
  std::string Signature;                // "signature": base64
  std::string BusinessName;             // "businessName"
  std::string TIN;                      // "tin"
  std::string LocationName;             // "locationName"
  std::string Address;                  // "address"
  std::string District;                 // "district"
  std::string MRC;                      // "mrc": registration code-UID

  // In memory only, for the audit package and the journal.
  Request AuditRequest;
  base::Time sdcTime;
  tax::Result taxResult;

  friend bool operator==(const FiscalResponse&, const FiscalResponse&) = default;
};

// The JSON form. Fails only for a decimal text that is not a JSON number
// literal (never the case for a built or decoded response).
base::Result<std::string> EncodeFiscalResponse(const FiscalResponse& response);

// A response with its JSON form, encoded once so that the answer, the audit
// package and the last-invoice record carry the very same bytes (the form
// is some 40 KB with the QR image and the journal inside).
struct SignedInvoice {
  FiscalResponse Response;
  std::string JSON;  // EncodeFiscalResponse(Response)
};
// Response with its JSON form; EncodeFiscalResponse's error.
base::Result<SignedInvoice> EncodeSignedInvoice(FiscalResponse response);
// The same form, into a document being written.
void WriteJSON(base::json::Writer& w, const FiscalResponse& response);

// A response from its JSON form, members matched as Go's decoder does.
base::Result<FiscalResponse> DecodeFiscalResponse(std::string_view json);

}  // namespace mizo::fiscalization
