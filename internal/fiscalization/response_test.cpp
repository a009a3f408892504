/*
 * Pins the JSON form of a fiscal response from both sides. One filled-in response and its literal
 * JSON text serve as the reference: encoding must give that text byte for byte, and decoding what
 * was encoded must give an equal value. The other cases vary the reference or feed small
 * hand-written documents to the decoder, covering optional members, in-memory fields, the spelling
 * of decimal numbers and input that must be refused.
 */
#include "internal/fiscalization/response.h"

#include <string>

#include <gtest/gtest.h>

namespace mizo::fiscalization {
namespace {

// Leaves the QR code, the journal and the in-memory fields empty, so kSampleJSON has no member for
// them. A value changed here must change there too.
FiscalResponse Sample() {
  FiscalResponse r;
  r.RequestedBy = "ABCD1234";
  r.SignedBy = "ABCD1234";
  r.SDCDateTime = "2024-03-05T10:20:30.120Z";
  r.InvoiceCounter = "14/18ПП";
  r.InvoiceCounterExtension = "ПП";
  r.InvoiceNumber = "ABCD1234-ABCD1234-18";
  r.TaxItems = {{.CategoryType = 0, .Label = "Ђ", .CategoryName = "ПДВ", .Rate = "20", .Amount = "16.6667"}};
  r.VerificationURL = "https://v.test/?vl=A%2B";
  r.Messages = "Success";
  r.TotalCounter = 18;
  r.TransactionTypeCounter = 14;
  r.TotalAmount = "567.9";
  r.TaxGroupRevision = 7;
  r.EncryptedInternalData = "AAEC";
  r.Signature = "AwQF";
  r.BusinessName = "Мизо <д.о.о.> & син";
  r.TIN = "123456789";
  r.LocationName = "Продавница 1";
  r.Address = "Булевар 73";
  r.District = "Звездара";
  r.MRC = "RC01-ABCD1234";
  return r;
}

constexpr std::string_view kSampleJSON =
    R"({"requestedBy":"ABCD1234","signedBy":"ABCD1234","sdcDateTime":"2024-03-05T10:20:30.120Z",)"
    R"("invoiceCounter":"14/18ПП","invoiceCounterExtension":"ПП","invoiceNumber":"ABCD1234-ABCD1234-18",)"
    R"("taxItems":[{"categoryType":0,"label":"Ђ","categoryName":"ПДВ","rate":20,"amount":16.6667}],)"
    R"("verificationUrl":"https://v.test/?vl=A%2B","messages":"Success","totalCounter":18,)"
    R"("transactionTypeCounter":14,"totalAmount":567.9,"taxGroupRevision":7,"encryptedInternalData":"AAEC",)"
    R"("signature":"AwQF","businessName":"Мизо \u003cд.о.о.\u003e \u0026 син","tin":"123456789",)"
    R"("locationName":"Продавница 1","address":"Булевар 73","district":"Звездара","mrc":"RC01-ABCD1234"})";

TEST(FiscalResponseJSON, MemberOrderBareNumbersAndOmissions) {
  auto json = EncodeFiscalResponse(Sample());
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, kSampleJSON);

  FiscalResponse with = Sample();
  with.VerificationQRCode = "R0lG";
  with.Journal = "=\n";
  json = EncodeFiscalResponse(with);
  ASSERT_TRUE(json);
  // In a raw string \n is a backslash and an n, the JSON escape of the journal's real newline.
  EXPECT_NE(json->find(R"("verificationUrl":"https://v.test/?vl=A%2B","verificationQRCode":"R0lG","journal":"=\n",)"
                       R"("messages")"),
            std::string::npos)
      << *json;

  FiscalResponse empty;
  json = EncodeFiscalResponse(empty);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("taxItems":[],)"), std::string::npos) << *json;
  // An empty decimal text is written as 0, since a bare nothing after the colon would not be JSON.
  EXPECT_NE(json->find(R"("totalAmount":0,)"), std::string::npos) << *json;
}

TEST(FiscalResponseJSON, ReadsBackUnchanged) {
  FiscalResponse r = Sample();
  r.VerificationQRCode = "R0lG";
  r.Journal = "line\n";
  auto json = EncodeFiscalResponse(r);
  ASSERT_TRUE(json);
  auto back = DecodeFiscalResponse(*json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(EncodeFiscalResponse(*back), json);

  // In-memory fields never travel.
  FiscalResponse built = r;
  // Set to values unlike the defaults, so a leak would alter the bytes or show up after decoding.
  built.AuditRequest.Cashier = "Марко";
  built.sdcTime = base::UnixMilli(1);
  built.taxResult.GroupID = 9;
  EXPECT_EQ(EncodeFiscalResponse(built), json);
  back = DecodeFiscalResponse(*EncodeFiscalResponse(built));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AuditRequest, Request{});
  EXPECT_TRUE(back->sdcTime.IsZero());
  EXPECT_EQ(back->taxResult, tax::Result{});
}

TEST(FiscalResponseJSON, DecimalTextsKeepTheirDigits) {
  // "TotalAmount" matches despite its capital T, and a quoted rate is accepted but written back
  // bare. 1e2 must not turn into 100, nor 100.50 into 100.5.
  auto r = DecodeFiscalResponse(
      R"({"TotalAmount":100.50,"taxItems":[{"rate":"20.00","amount":1e2}],"totalCounter":5})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TotalAmount, "100.50");
  ASSERT_EQ(r->TaxItems.size(), 1u);
  EXPECT_EQ(r->TaxItems[0].Rate, "20.00");
  EXPECT_EQ(r->TaxItems[0].Amount, "1e2");
  EXPECT_EQ(r->TotalCounter, 5u);
  auto json = EncodeFiscalResponse(*r);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("rate":20.00,"amount":1e2)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("totalAmount":100.50,)"), std::string::npos) << *json;
}

TEST(FiscalResponseJSON, DecodeRefusals) {
  EXPECT_FALSE(DecodeFiscalResponse("{"));
  EXPECT_FALSE(DecodeFiscalResponse(R"({"totalCounter":-1})"));
  // 4294967296 is 2^32, one more than a uint32_t counter can hold; it must fail rather than wrap
  // to 0.
  EXPECT_FALSE(DecodeFiscalResponse(R"({"totalCounter":4294967296})"));
  EXPECT_FALSE(DecodeFiscalResponse(R"({"totalAmount":"abc"})"));
  EXPECT_FALSE(DecodeFiscalResponse(R"({"taxItems":{}})"));
}

}  // namespace
}  // namespace mizo::fiscalization
