/*
 * Converts a FiscalResponse to JSON text and back. One list of fields drives both directions, so
 * the reader and the writer cannot disagree on names. EncodeSignedInvoice builds on the encoder
 * and keeps the response together with its text.
 */
#include "internal/fiscalization/response.h"

#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"

namespace mizo::fiscalization {
namespace {

namespace json = base::json;

// The parameters are generic so that the same list accepts a const item when writing and a mutable
// one when reading.
constexpr auto kTaxItemFields = [](auto& c, auto& item) {
  c.Field("categoryType", item.CategoryType);
  c.Field("label", item.Label);
  c.Field("categoryName", item.CategoryName);
  c.Number("rate", item.Rate);
  c.Number("amount", item.Amount);
};

// The members of a response, in the order they are written.
constexpr auto kResponseFields = [](auto& c, auto& r) {
  // Moving a line here changes the written text, and a member left out is neither written nor
  // read.
  c.Field("requestedBy", r.RequestedBy);
  c.Field("signedBy", r.SignedBy);
  c.Field("sdcDateTime", r.SDCDateTime);
  c.Field("invoiceCounter", r.InvoiceCounter);
  c.Field("invoiceCounterExtension", r.InvoiceCounterExtension);
  c.Field("invoiceNumber", r.InvoiceNumber);
  c.Records("taxItems", r.TaxItems, "TaxItem", "[]fiscalization.TaxItem", kTaxItemFields);
  c.Field("verificationUrl", r.VerificationURL);
  c.Opt("verificationQRCode", r.VerificationQRCode);
  c.Opt("journal", r.Journal);
  c.Field("messages", r.Messages);
  c.Field("totalCounter", r.TotalCounter);
  c.Field("transactionTypeCounter", r.TransactionTypeCounter);
  c.Number("totalAmount", r.TotalAmount);
  c.Field("taxGroupRevision", r.TaxGroupRevision);
  c.Field("encryptedInternalData", r.EncryptedInternalData);
  c.Field("signature", r.Signature);
  c.Field("businessName", r.BusinessName);
  c.Field("tin", r.TIN);
  c.Field("locationName", r.LocationName);
  c.Field("address", r.Address);
  c.Field("district", r.District);
  c.Field("mrc", r.MRC);
};

}  // namespace

// WriteJSON returns nothing, so a failure while writing is reported by Finish.
base::Result<std::string> EncodeFiscalResponse(const FiscalResponse& r) {
  json::Writer w;
  WriteJSON(w, r);
  return w.Finish();
}

base::Result<SignedInvoice> EncodeSignedInvoice(FiscalResponse response) {
  // The text must be made before the response is moved into the result below; a moved-from
  // response would give different JSON.
  std::string json = MIZO_TRY(EncodeFiscalResponse(response));
  return SignedInvoice{.Response = std::move(response), .JSON = std::move(json)};
}

void WriteJSON(json::Writer& w, const FiscalResponse& r) { json::WriteRecord(w, r, kResponseFields); }

base::Result<FiscalResponse> DecodeFiscalResponse(std::string_view text) {
  FiscalResponse r;
  // A parse error returns at once, so a partly filled response does not reach the caller.
  MIZO_TRY_VOID(json::ParseRecord(text, "FiscalResponse", &r, kResponseFields));
  return r;
}

}  // namespace mizo::fiscalization
