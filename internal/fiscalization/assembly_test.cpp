/*
 * Checks BuildFiscalResponse both as encoded JSON and field by field, starting from one valid
 * signed sale. The fixture holds every input as a member; a test changes what it needs and calls
 * Build, which passes the members by reference, so the values at that moment count. Expected texts
 * are written out in full where they are short, while the URL, QR code and journal are compared
 * with what their own functions return for the same inputs.
 */
#include "internal/fiscalization/assembly.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/fiscalization/journal.h"
#include "internal/fiscalization/fixture_test.h"
#include "internal/fiscalization/qr.h"
#include "internal/fiscalization/verification.h"

namespace mizo::fiscalization {
namespace {

namespace fx = testfixture;

constexpr std::string_view kPrefix = "https://tap.sandbox.suf.purs.gov.rs/v/?vl=";

class BuildFiscalResponseTest : public ::testing::Test {
 protected:
  base::Result<FiscalResponse> Build(SignTiming* timing = nullptr) {
    return BuildFiscalResponse(time_, config_,
                               {.Snapshot = snapshot_, .Request = request_, .SignResult = sign_, .TaxResult = taxes_,
                                .Timing = timing});
  }

  // Gives the names in the order they stand in the text, so comparing with kAllKeys checks the
  // order of the fields as well as their presence.
  std::vector<std::string> Keys(const std::string& json) {
    auto v = base::json::Parse(json);
    EXPECT_TRUE(v);
    std::vector<std::string> keys;
    for (const auto& m : v->Members()) keys.push_back(m.name);
    return keys;
  }

  base::Time time_ = fx::SDCTime();
  ResponseConfig config_{.VerificationURLPrefix = std::string(kPrefix), .RegistrationCode = "RC01"};
  card::SessionSnapshot snapshot_ = fx::Snapshot();
  // Must be declared before taxes_, which is calculated from it: members are initialised in the
  // order of their declaration.
  Request request_ = fx::DecodeOrFail(fx::kNormalSale);
  secureelement::SignInvoiceResult sign_ = fx::SignResult();
  tax::Result taxes_ = fx::Taxes(request_);
};

using BuildFiscalResponseJSON = BuildFiscalResponseTest;

// The complete key list in output order. A field added to, removed from or moved within the JSON
// has to be changed here too.
const std::vector<std::string> kAllKeys = {
    "requestedBy", "signedBy", "sdcDateTime", "invoiceCounter", "invoiceCounterExtension", "invoiceNumber",
    "taxItems", "verificationUrl", "verificationQRCode", "journal", "messages", "totalCounter",
    "transactionTypeCounter", "totalAmount", "taxGroupRevision", "encryptedInternalData", "signature",
    "businessName", "tin", "locationName", "address", "district", "mrc"};

// Takes the list by value, so the shared kAllKeys stays whole and the remaining keys keep their
// order.
std::vector<std::string> Without(std::vector<std::string> keys, const std::string& key) {
  std::erase(keys, key);
  return keys;
}

TEST_F(BuildFiscalResponseJSON, NormalSale) {
  auto r = Build();
  ASSERT_TRUE(r) << r.error().Message();
  auto json = EncodeFiscalResponse(*r);
  ASSERT_TRUE(json);
  EXPECT_EQ(Keys(*json), kAllKeys);

  // The taxed sale: 130 + 180.75 at 10 %, 131.05 at 20 %.
  const std::string want_head =
      R"({"requestedBy":"ABCD1234","signedBy":"ABCD1234","sdcDateTime":"2024-03-05T10:20:30.120Z",)"
      R"("invoiceCounter":"14/18ПП","invoiceCounterExtension":"ПП","invoiceNumber":"ABCD1234-ABCD1234-18",)"
      R"("taxItems":[{"categoryType":0,"label":"Е","categoryName":"ПДВ","rate":10,"amount":28.25},)"
      R"({"categoryType":0,"label":"Ђ","categoryName":"ПДВ","rate":20,"amount":21.8417}],"verificationUrl":")";
  // Prices include the tax: 310.75 at 10 % holds 310.75 × 10 / 110 = 28.25, and 131.05 at 20 %
  // holds 131.05 × 20 / 120 = 21.8417 after rounding to four places. The tail's total is 310.75 +
  // 131.05 = 441.8, written without a trailing zero.
  EXPECT_EQ(json->substr(0, want_head.size()), want_head);
  const std::string want_tail =
      R"("messages":"Success","totalCounter":18,"transactionTypeCounter":14,"totalAmount":441.8,)"
      R"("taxGroupRevision":7,"encryptedInternalData":")" +
      base::Base64Encode(sign_.EncryptedInternalData) + R"(","signature":")" + base::Base64Encode(sign_.Signature) +
      R"(","businessName":"Продавница Мизо д.о.о.","tin":"123456789","locationName":"Продавница 1",)"
      R"("address":"Булевар краља Александра 73","district":"Звездара","mrc":"RC01-ABCD1234"})";
  ASSERT_GE(json->size(), want_tail.size());
  // Head and tail are compared as text; the long values between them, URL, QR code and journal,
  // are checked through the struct below.
  EXPECT_EQ(json->substr(json->size() - want_tail.size()), want_tail);

  // The parts made elsewhere, and the in-memory fields.
  EXPECT_EQ(r->VerificationURL, *VerificationURL(kPrefix, "ABCD1234", "ABCD1234", time_, request_, sign_, taxes_));
  EXPECT_EQ(r->VerificationQRCode, *VerificationQRGIF(r->VerificationURL));
  FiscalResponse without_journal = *r;
  // The journal was made while this field was still empty, so it is cleared to give Journal the
  // same input again.
  without_journal.Journal.clear();
  EXPECT_EQ(r->Journal, Journal(without_journal, request_));
  EXPECT_EQ(r->AuditRequest, request_);
  EXPECT_EQ(r->sdcTime, time_);
  EXPECT_EQ(r->taxResult, taxes_);
}

TEST_F(BuildFiscalResponseJSON, OptionsLeaveOutQRCodeAndJournal) {
  struct Case {
    bool omit_qr, omit_text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {true, false, Without(kAllKeys, "verificationQRCode")},
      {false, true, Without(kAllKeys, "journal")},
      {true, true, Without(Without(kAllKeys, "journal"), "verificationQRCode")},
  };
  for (const auto& c : cases) {
    // Both options are set on each pass, so nothing carries over from the case before.
    request_.Options = {.OmitQRCode = c.omit_qr, .OmitTextualRepresentation = c.omit_text};
    SignTiming timing;
    auto r = Build(&timing);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Keys(*EncodeFiscalResponse(*r)), c.keys);
    // Zero durations show that the step was skipped, not that it ran and its result was thrown
    // away.
    if (c.omit_qr) {
      EXPECT_EQ(timing.QRCodeBuild, base::Duration());
      EXPECT_EQ(timing.QRCodeMatrixBuild, base::Duration());
      EXPECT_EQ(timing.QRCodeRasterBuild, base::Duration());
      EXPECT_EQ(timing.QRCodeGIFEncode, base::Duration());
      EXPECT_EQ(timing.QRCodeBase64, base::Duration());
    }
    if (c.omit_text) {
      EXPECT_EQ(timing.JournalBuild, base::Duration());
    }
  }
}

TEST_F(BuildFiscalResponseJSON, EmptyTaxResultWritesEmptyList) {
  // Without labels the list must still appear as an empty array rather than be missing, and a zero
  // total is written as a plain 0.
  taxes_ = tax::Result{.GroupID = 3, .Labels = {}, .Categories = {}, .Total = tax::Amount{0}};
  request_.Options.OmitQRCode = true;
  auto r = Build();
  ASSERT_TRUE(r);
  auto json = *EncodeFiscalResponse(*r);
  EXPECT_NE(json.find(R"("taxItems":[],)"), std::string::npos);
  EXPECT_NE(json.find(R"("totalAmount":0,"taxGroupRevision":3,)"), std::string::npos);
}

// The counters are 14 and 18 in each row, so only the letters for invoice and transaction type
// vary. 999999 ns is just under a millisecond and must print as .000, not be rounded up to .001.
// The zoned row is the same instant as 10:20:30 UTC, written as 11:20:30 with its offset.
TEST_F(BuildFiscalResponseTest, TextForms) {
  struct Case {
    const char* name;
    base::Time time;
    InvoiceType it;
    TransactionType tt;
    std::string registration;
    std::string sdc, counter, extension, mrc;
  };
  const Case cases[] = {
      {"normal sale", fx::SDCTime(), InvoiceType::Normal, TransactionType::Sale, "RC01", "2024-03-05T10:20:30.120Z",
       "14/18ПП", "ПП", "RC01-ABCD1234"},
      {"copy refund, no registration code", fx::SDCTime(), InvoiceType::Copy, TransactionType::Refund, "",
       "2024-03-05T10:20:30.120Z", "14/18КР", "КР", "-ABCD1234"},
      {"fraction cut, zeros kept", base::Date(2024, 3, 5, 10, 20, 30, 999999, base::Location::UTC()),
       InvoiceType::Advance, TransactionType::Sale, "RC01", "2024-03-05T10:20:30.000Z", "14/18АП", "АП",
       "RC01-ABCD1234"},
      {"time in its own zone",
       base::Date(2024, 3, 5, 10, 20, 30, 120999999, base::Location::UTC()).In(base::Location::Fixed("", 3600)),
       InvoiceType::Training, TransactionType::Sale, "RC01", "2024-03-05T11:20:30.120+01:00", "14/18ОП", "ОП",
       "RC01-ABCD1234"},
  };
  for (const auto& c : cases) {
    time_ = c.time;
    request_.InvoiceType = c.it;
    request_.TransactionType = c.tt;
    // No row looks at the QR code, so building it is left out.
    request_.Options.OmitQRCode = true;
    config_.RegistrationCode = c.registration;
    auto r = Build();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->SDCDateTime, c.sdc) << c.name;
    EXPECT_EQ(r->InvoiceCounter, c.counter) << c.name;
    EXPECT_EQ(r->InvoiceCounterExtension, c.extension) << c.name;
    EXPECT_EQ(r->InvoiceNumber, "ABCD1234-ABCD1234-18") << c.name;
    EXPECT_EQ(r->MRC, c.mrc) << c.name;
    EXPECT_EQ(r->Messages, "Success") << c.name;
  }
}

TEST_F(BuildFiscalResponseTest, FailuresGiveAnEmptyResponse) {
  struct Case {
    const char* name;
    std::string uid;
    std::string prefix;
    std::size_t signature;
    std::string want;
    bool url_attempted;
  };
  // The first row has a bad UID and an empty prefix; the UID error must win, since that check
  // comes before any other work. In the later rows the UID is good, so the failure comes from the
  // URL step.
  const Case cases[] = {
      {"7-character UID", "ABCD123", "", 256, "card UID is not the canonical 8-character form", false},
      {"9-character UID", "ABCD12345", std::string(kPrefix), 256, "card UID is not the canonical 8-character form",
       false},
      {"no prefix", "ABCD1234", "", 256, "verification URL prefix is required", true},
      {"short signature", "ABCD1234", std::string(kPrefix), 128, "verification URL requires 256-byte signature", true},
  };
  for (const auto& c : cases) {
    snapshot_.UID = c.uid;
    config_.VerificationURLPrefix = c.prefix;
    // The sizes never grow from row to row, so the short signature has to stay last: a later row
    // asking for 256 bytes would get a tail of zeros.
    sign_.Signature.resize(c.signature);
    SignTiming timing;
    auto r = Build(&timing);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // A URL step that fails still leaves a duration, while a refused UID leaves none. The QR code
    // depends on the URL and so must not have started in any row.
    EXPECT_EQ(timing.VerificationURL > base::Duration(), c.url_attempted) << c.name;
    EXPECT_EQ(timing.QRCodeBuild, base::Duration()) << c.name;
  }
}

TEST_F(BuildFiscalResponseTest, RecordsItsDurations) {
  SignTiming timing;
  ASSERT_TRUE(Build(&timing));
  for (base::Duration d : {timing.ResponseBaseBuild, timing.VerificationURL, timing.QRCodeBuild,
                           timing.QRCodeMatrixBuild, timing.QRCodeRasterBuild, timing.QRCodeGIFEncode,
                           timing.QRCodeBase64, timing.JournalBuild}) {
    // Each step has to take a measurable time on the steady clock; a zero here means that a
    // duration was not written.
    EXPECT_GT(d, base::Duration());
  }
  // Nothing else is this build's to set.
  SignTiming rest = timing;
  // Clears the eight durations this build may write; whatever is left must equal a fresh record,
  // so a write to any other field shows up.
  rest.ResponseBaseBuild = rest.VerificationURL = rest.QRCodeBuild = rest.QRCodeMatrixBuild = {};
  rest.QRCodeRasterBuild = rest.QRCodeGIFEncode = rest.QRCodeBase64 = rest.JournalBuild = {};
  EXPECT_EQ(rest, SignTiming{});
}

TEST_F(BuildFiscalResponseTest, SameInputsSameResponse) {
  auto a = Build();
  SignTiming timing;
  // Only this call measures, so equality also shows that taking times does not alter the response,
  // QR code and journal included.
  auto b = Build(&timing);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace mizo::fiscalization
