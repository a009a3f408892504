#include "internal/fiscalization/response.h"

#include "internal/base/json.h"

namespace mizo::fiscalization {
namespace {

namespace json = base::json;

void WriteTaxItem(json::Writer& w, const TaxItem& item) {
  w.BeginObject();
  w.Key("categoryType").Int(item.CategoryType);
  w.Key("label").String(item.Label);
  w.Key("categoryName").String(item.CategoryName);
  w.Key("rate").Number(item.Rate);
  w.Key("amount").Number(item.Amount);
  w.EndObject();
}

base::Result<void> DecodeTaxItem(const json::Value& v, TaxItem* item) {
  return json::ObjectReader("TaxItem")
      .Field("categoryType", &item->CategoryType)
      .Field("label", &item->Label)
      .Field("categoryName", &item->CategoryName)
      .Number("rate", &item->Rate)
      .Number("amount", &item->Amount)
      .Read(v);
}

}  // namespace

base::Result<std::string> EncodeFiscalResponse(const FiscalResponse& r) {
  json::Writer w;
  WriteJSON(w, r);
  return w.Finish();
}

base::Result<SignedInvoice> EncodeSignedInvoice(FiscalResponse response) {
  std::string json = MIZO_TRY(EncodeFiscalResponse(response));
  return SignedInvoice{.Response = std::move(response), .JSON = std::move(json)};
}

void WriteJSON(json::Writer& w, const FiscalResponse& r) {
  w.BeginObject();
  w.Key("requestedBy").String(r.RequestedBy);
  w.Key("signedBy").String(r.SignedBy);
  w.Key("sdcDateTime").String(r.SDCDateTime);
  w.Key("invoiceCounter").String(r.InvoiceCounter);
  w.Key("invoiceCounterExtension").String(r.InvoiceCounterExtension);
  w.Key("invoiceNumber").String(r.InvoiceNumber);
  w.Key("taxItems").Array(r.TaxItems, WriteTaxItem);
  w.Key("verificationUrl").String(r.VerificationURL);
  w.OptString("verificationQRCode", r.VerificationQRCode);
  w.OptString("journal", r.Journal);
  w.Key("messages").String(r.Messages);
  w.Key("totalCounter").Uint(r.TotalCounter);
  w.Key("transactionTypeCounter").Uint(r.TransactionTypeCounter);
  w.Key("totalAmount").Number(r.TotalAmount);
  w.Key("taxGroupRevision").Uint(r.TaxGroupRevision);
  w.Key("encryptedInternalData").String(r.EncryptedInternalData);
  w.Key("signature").String(r.Signature);
  w.Key("businessName").String(r.BusinessName);
  w.Key("tin").String(r.TIN);
  w.Key("locationName").String(r.LocationName);
  w.Key("address").String(r.Address);
  w.Key("district").String(r.District);
  w.Key("mrc").String(r.MRC);
  w.EndObject();
}

base::Result<FiscalResponse> DecodeFiscalResponse(std::string_view text) {
  auto v = MIZO_TRY(json::Parse(text));
  FiscalResponse r;
  MIZO_TRY_VOID(json::ObjectReader("FiscalResponse")
                    .Field("requestedBy", &r.RequestedBy)
                    .Field("signedBy", &r.SignedBy)
                    .Field("sdcDateTime", &r.SDCDateTime)
                    .Field("invoiceCounter", &r.InvoiceCounter)
                    .Field("invoiceCounterExtension", &r.InvoiceCounterExtension)
                    .Field("invoiceNumber", &r.InvoiceNumber)
                    .Field("taxItems",
                           [&r](const json::Value& items) {
                             return json::DecodeArray(items, &r.TaxItems, DecodeTaxItem, "[]fiscalization.TaxItem");
                           })
                    .Field("verificationUrl", &r.VerificationURL)
                    .Field("verificationQRCode", &r.VerificationQRCode)
                    .Field("journal", &r.Journal)
                    .Field("messages", &r.Messages)
                    .Field("totalCounter", &r.TotalCounter)
                    .Field("transactionTypeCounter", &r.TransactionTypeCounter)
                    .Number("totalAmount", &r.TotalAmount)
                    .Field("taxGroupRevision", &r.TaxGroupRevision)
                    .Field("encryptedInternalData", &r.EncryptedInternalData)
                    .Field("signature", &r.Signature)
                    .Field("businessName", &r.BusinessName)
                    .Field("tin", &r.TIN)
                    .Field("locationName", &r.LocationName)
                    .Field("address", &r.Address)
                    .Field("district", &r.District)
                    .Field("mrc", &r.MRC)
                    .Read(v));
  return r;
}

}  // namespace mizo::fiscalization
