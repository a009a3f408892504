/*
 * Pins the path of a request from JSON text to a decoded Request, to its written form and to the
 * result of Validate. The decoding tests feed small bodies, often the minimal one from Body with a
 * member added or overridden, and check the fields or the refusal text. The written-form tests
 * compare exact text, once also by SHA-256 digest, and decode the output again to show that it is
 * stable. The validation tests change one valid request in memory, without JSON. Decoding keeps
 * some values that Validate refuses, such as an unknown enum number or a quantity of 0, so the two
 * are tested apart.
 */
#include "internal/fiscalization/request.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace mizo::fiscalization {
namespace {

namespace json = base::json;

// Decoding reads offset-less dates in the process's zone: every test here
// runs in Europe/Belgrade (+01:00 in winter, +02:00 in summer) and puts the
// previous TZ back.
class RequestTest : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the environment changes. The last argument of setenv lets it replace a
  // TZ that is already set.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_tz_ = old;
    setenv("TZ", "Europe/Belgrade", 1);
    // The C library keeps its own copy of the zone rules, and tzset makes it read TZ again;
    // changing the variable alone need not be enough.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // A process that had no TZ must end without one: an empty TZ is not the same as an unset TZ,
      // which selects the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which TearDown tells apart from a TZ that was set to an
  // empty string.
  std::optional<std::string> saved_tz_;
};

using RequestDecoding = RequestTest;
using RequestWrittenForm = RequestTest;
using RequestValidation = RequestTest;

// Parses a JSON fragment for the decoders that take a json::Value. A bad fragment marks the test
// as failed and yields a default value, so the caller goes on. The streamed message is evaluated
// only on failure, so error() is not called on a successful result.
json::Value V(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v.value_or(json::Value());
}

// A minimal valid body with `extra` members added at the end.
std::string Body(std::string_view extra = "") {
  // The base already holds dateAndTimeOfIssue, tin, payment and items. Since a later duplicate
  // wins, a case overrides one of them by passing it again in `extra`: Body with "payment":{}
  // carries payment twice, and the second one decides.
  std::string body =
      R"({"dateAndTimeOfIssue":"2024-01-15T10:00:00+01:00","tin":"123456789",)"
      R"("payment":[{"amount":1,"paymentType":"Cash"}],)"
      R"("items":[{"name":"Bread","quantity":1,"labels":["A"],"unitPrice":1,"totalAmount":1}])";
  // The comma is added only along with a member, since a trailing comma before the closing brace
  // would not be valid JSON.
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

// For bodies that are expected to decode. A refusal is recorded with its body and message, and the
// caller then continues with a default Request, so later expectations may fail as a consequence.
Request MustDecode(std::string_view body) {
  auto r = DecodeRequest(body);
  EXPECT_TRUE(r) << body << ": " << r.error().Message();
  return r.value_or(Request());
}

// The counterpart for writing: a request that cannot be written fails the test and gives an empty
// string.
std::string MustEncode(const Request& r) {
  auto text = EncodeRequest(r);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

// Hashes in one call and returns 64 lower-case hex digits for the 32 bytes of SHA-256. The buffer
// has room for the largest digest OpenSSL supports, and len receives the number of bytes really
// used.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// A string is matched against the names in any case and is not trimmed or read as a number, so "2"
// is refused while 2 means Copy. A number needs only to be whole and in range: 5 passes although
// no invoice type has it, while 256, -1 and 1.5 are refused. null and an absent member both give
// Normal.
TEST_F(RequestDecoding, EnumerationsByNameOrNumber) {
  struct Case {
    std::string member;
    int want;  // -1: refused
    // When empty, a refused case checks only that decoding fails, not the text of the error.
    std::string error = "";
  } cases[] = {
      {R"("invoiceType":"Copy")", 2},
      {R"("invoiceType":"copy")", 2},
      {R"("invoiceType":"COPY")", 2},
      {R"("invoiceType":2)", 2},
      {R"("invoiceType":"proforma")", 1},
      {R"("invoiceType":5)", 5},  // kept; Validate refuses it
      {R"("invoiceType":null)", 0},
      {R"("invoiceType":"2")", -1, "unknown enum value \"2\""},
      {R"("invoiceType":"Copy ")", -1, "unknown enum value \"Copy \""},
      {R"("invoiceType":256)", -1},
      {R"("invoiceType":-1)", -1},
      {R"("invoiceType":1.5)", -1},
      {R"("invoiceType":true)", -1},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequest(Body(c.member));
    if (c.want < 0) {
      // The assertion stops the test here if decoding succeeded, because the next lines read the
      // error of the result.
      ASSERT_FALSE(got) << c.member;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().Message(), c.error) << c.member;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.member << ": " << got.error().Message();
    EXPECT_EQ(static_cast<int>(got->InvoiceType), c.want) << c.member;
  }
  EXPECT_EQ(MustDecode(Body()).InvoiceType, InvoiceType::Normal);
  EXPECT_EQ(MustDecode(Body(R"("transactionType":"REFUND")")).TransactionType,
            TransactionType::Refund);
}

TEST_F(RequestDecoding, EnumNamesFoldAsUnicode) {
  // The position in this list is the enum's value, so a match with "Sale" yields 0.
  const std::string_view names[] = {"Sale", "Refund"};
  // U+017F LATIN SMALL LETTER LONG S folds to s; U+212A KELVIN SIGN to k.
  EXPECT_EQ(EnumFromJSON(V("\"\u017Fale\""), names).value(), 0);
  // Payment types follow the same matching rule. null is not an error but gives Other, and a name
  // has to match in full: "Mobile" is refused although "MobileMoney" begins with it.
  EXPECT_EQ(DecodePaymentType(V("\"wiretransfer\"")).value(), PaymentType::WireTransfer);
  EXPECT_EQ(DecodePaymentType(V("\"MOBILEMONEY\"")).value(), PaymentType::MobileMoney);
  EXPECT_EQ(DecodePaymentType(json::Value()).value(), PaymentType::Other);
  EXPECT_EQ(DecodePaymentType(V("\"Mobile\"")).error().Message(), "unknown enum value \"Mobile\"");
}

// buyerId, buyerCostCenterId, cashier and invoiceNumber take any scalar and keep its spelling from
// the source: 1.50 stays "1.50" rather than 1.5, and -2e3 is not expanded. Strings keep their
// surrounding spaces, null becomes empty text, and objects and arrays are refused.
TEST_F(RequestDecoding, LenientTextMembers) {
  struct Case {
    std::string value;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"1.50", "1.50"},
      {"true", "true"},
      {"-2e3", "-2e3"},
      {R"(" a b ")", " a b "},
      {"null", ""},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequest(Body(R"("buyerId":)" + c.value));
    if (!c.want) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), "expected a scalar value");
      continue;
    }
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    EXPECT_EQ(got->BuyerID, *c.want) << c.value;
  }
  Request r = MustDecode(Body(R"("buyerCostCenterId":7,"cashier":"Ана","invoiceNumber":false)"));
  EXPECT_EQ(r.BuyerCostCenterID, "7");
  EXPECT_EQ(r.Cashier, "Ана");
  EXPECT_EQ(r.InvoiceNumber, "false");
}

// A written offset is kept as given, and a missing one is taken from the process's zone on that
// date. Fractions may follow a point or a comma, lose their trailing zeros when written, and are
// cut after nine digits. An empty string and null give the zero time, not an error. For the
// skipped hour, 02:30 read with +01:00 is 01:30 UTC, which is 03:30 at +02:00. A space in place of
// the T, a bare date, a lower-case t or outer spaces are refused.
TEST_F(RequestDecoding, Dates) {
  struct Case {
    std::string member;  // "dateAndTimeOfIssue" value
    std::string written;  // "" with refused: the error
    bool refused = false;
  } cases[] = {
      {R"("2024-01-15T10:00:00+01:00")", "2024-01-15T10:00:00+01:00"},
      {R"("2024-01-15T10:00:00+05:30")", "2024-01-15T10:00:00+05:30"},
      {R"("2024-01-15T10:00:00Z")", "2024-01-15T10:00:00Z"},
      {R"("2024-01-15T10:00:00.500")", "2024-01-15T10:00:00.5+01:00"},
      {R"("2024-07-15T10:00:00")", "2024-07-15T10:00:00+02:00"},
      {R"("2024-01-15T10:00:00,25Z")", "2024-01-15T10:00:00.25Z"},
      {R"("2024-01-15T10:00:00.1234567891Z")", "2024-01-15T10:00:00.123456789Z"},
      // Go's rule for the zone changes: a skipped time (spring) is read with
      // the offset before the change; a repeated time (autumn) is the second
      // of the two, in winter time.
      {R"("2024-03-31T02:30:00")", "2024-03-31T03:30:00+02:00"},
      {R"("2024-10-27T02:30:00")", "2024-10-27T02:30:00+01:00"},
      {R"("")", "0001-01-01T00:00:00Z"},
      {"null", "0001-01-01T00:00:00Z"},
      {R"("2024-01-15 10:00:00")", R"(invalid datetime "2024-01-15 10:00:00")", true},
      {R"("2024-01-15")", R"(invalid datetime "2024-01-15")", true},
      {R"(" 2024-01-15T10:00:00Z")", R"(invalid datetime " 2024-01-15T10:00:00Z")", true},
      {R"("2024-01-15t10:00:00Z")", R"(invalid datetime "2024-01-15t10:00:00Z")", true},
      {"20240115", "", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequest(Body(R"("dateAndTimeOfIssue":)" + c.member));
    if (c.refused) {
      ASSERT_FALSE(got) << c.member;
      // The case with a bare number has no expected text, so only its refusal is checked.
      if (!c.written.empty()) {
        EXPECT_EQ(got.error().Message(), c.written);
      }
      continue;
    }
    ASSERT_TRUE(got) << c.member << ": " << got.error().Message();
    EXPECT_EQ(got->DateAndTimeOfIssue.FormatRFC3339Nano(), c.written) << c.member;
  }
  // The same rules hold for "dateTime".
  EXPECT_EQ(MustDecode(Body(R"("dateTime":"2024-01-15T10:00:00")")).DateTime.FormatRFC3339Nano(),
            "2024-01-15T10:00:00+01:00");
  EXPECT_FALSE(DecodeRequest(Body(R"("dateTime":"2024-01-15 10:00:00")")));
}

// The referent date is read more leniently than the two dates above: outer spaces are dropped and
// a space between date and time is taken as the T. A blank value means that the member is absent,
// not that it holds the zero time. A bare date is still refused.
TEST_F(RequestDecoding, ReferentDateIsNormalised) {
  struct Case {
    std::string value;
    std::optional<std::string> written;  // none: absent
  } cases[] = {
      {R"("2024-01-15 10:00:00")", "2024-01-15T10:00:00+01:00"},
      {R"("  2024-01-15 10:00:00+01:00 ")", "2024-01-15T10:00:00+01:00"},
      {R"("2024-01-15T09:00:00Z")", "2024-01-15T09:00:00Z"},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {R"("   ")", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = MustDecode(Body(R"("referentDocumentNumber":"X-1","referentDocumentDT":)" + c.value));
    if (!c.written) {
      EXPECT_FALSE(r.ReferentDocumentDT) << c.value;
      continue;
    }
    ASSERT_TRUE(r.ReferentDocumentDT) << c.value;
    EXPECT_EQ(r.ReferentDocumentDT->FormatRFC3339Nano(), *c.written) << c.value;
  }
  EXPECT_EQ(DecodeRequest(Body(R"("referentDocumentDT":"2024-01-15")")).error().Message(),
            R"(invalid datetime "2024-01-15")");
  // Being lenient about spaces does not extend to the JSON type: a number is refused here too.
  EXPECT_FALSE(DecodeRequest(Body(R"("referentDocumentDT":5)")));

  // The function works on the raw JSON token, quotes included. null turns into an empty string
  // token, while a token such as 5 passes through unchanged and is left for the date parser to
  // refuse. Trimming comes before the space is replaced, so "2024-01-15 " does not end in a stray
  // T.
  EXPECT_EQ(NormalizeReferentTime(""), "");
  EXPECT_EQ(NormalizeReferentTime("5"), "5");
  EXPECT_EQ(NormalizeReferentTime("null"), R"("")");
  EXPECT_EQ(NormalizeReferentTime(R"(" 2024-01-15 1")"), R"("2024-01-15T1")");
  EXPECT_EQ(NormalizeReferentTime(R"("2024-01-15 ")"), R"("2024-01-15")");
}

// Quantity counts thousandths and Amount counts ten-thousandths, both as integers: 1.5 becomes
// 1500 and 123456789.1234 becomes 1234567891234. The digits may come as a JSON number or as a
// string.
TEST_F(RequestDecoding, AmountsAndQuantitiesAreExact) {
  auto item = [](std::string_view members) { return DecodeItem(V("{" + std::string(members) + "}")); };
  // A missing or null number in an item decodes to 0. Only Validate objects to a quantity of 0.
  EXPECT_EQ(item(R"("name":"x")")->Quantity, tax::Quantity{0});
  EXPECT_EQ(item(R"("quantity":1.5)")->Quantity, tax::Quantity{1500});
  EXPECT_EQ(item(R"("quantity":"1.5")")->Quantity, tax::Quantity{1500});
  EXPECT_EQ(item(R"("quantity":null,"unitPrice":null)")->UnitPrice, tax::Amount{0});
  EXPECT_EQ(item(R"("totalAmount":123456789.1234)")->TotalAmount, tax::Amount{1234567891234});

  // Too many fraction digits are refused, not rounded: 0.00001 has five where a price may have
  // four, and 0.0001 has four where a quantity may have three. Exponents and signs are refused
  // even when the value would fit, as with 1e3. gtin, name and labels take no numbers in place of
  // strings.
  struct Refusal {
    std::string members;
    std::string error;  // empty: the JSON reader's own text
  } refusals[] = {
      {R"("quantity":1e3)", R"(invalid decimal "1e3": only digits and one decimal point are accepted)"},
      {R"("totalAmount":-5)", R"(invalid decimal "-5": only digits and one decimal point are accepted)"},
      {R"("unitPrice":0.00001)", R"(invalid decimal "0.00001": at most 14 integer and 4 fraction digits)"},
      {R"("quantity":0.0001)", R"(invalid decimal "0.0001": at most 15 integer and 3 fraction digits)"},
      {R"("quantity":"abc")", ""},
      {R"("quantity":true)", ""},
      {R"("gtin":12345678)", ""},
      {R"("name":1)", ""},
      {R"("labels":[1])", ""},
      {R"("labels":"A")", ""},
  };
  for (const auto& r : refusals) {
    auto got = item(r.members);
    ASSERT_FALSE(got) << r.members;
    if (!r.error.empty()) {
      EXPECT_EQ(got.error().Message(), r.error) << r.members;
    }
  }

  // "12.50" and 12.5 both give 125000 ten-thousandths, so trailing zeros make no difference to the
  // stored amount.
  EXPECT_EQ(DecodePayment(V(R"({"amount":"12.50"})"))->Amount, tax::Amount{125000});
  EXPECT_EQ(DecodePayment(V(R"({"amount":12.5})"))->Amount, tax::Amount{125000});
  EXPECT_EQ(DecodePayment(V(R"({"AMOUNT":1,"PaymentType":"card"})"))->Type, PaymentType::Card);
  // Unlike the numbers of an item, the amount of a payment is required: when it is absent or null
  // it is read as an empty decimal, which is refused. A payment that is itself null fails in the
  // same way.
  for (const char* absent : {"{}", R"({"amount":null})", "null"}) {
    auto got = DecodePayment(V(absent));
    ASSERT_FALSE(got) << absent;
    EXPECT_EQ(got.error().Message(), R"(invalid decimal "": at most 14 integer and 4 fraction digits)");
  }
  // The same refusal comes through unchanged when the payment is part of a whole request.
  EXPECT_EQ(DecodeRequest(Body(R"("payment":[{"paymentType":1}])")).error().Message(),
            R"(invalid decimal "": at most 14 integer and 4 fraction digits)");
}

// Upper-casing follows Unicode and is not limited to ASCII or to one letter for one letter: ß
// becomes the two letters SS.
TEST_F(RequestDecoding, LabelsAreUpperCased) {
  auto got = DecodeItem(V(R"({"labels":["a","ж","Ђ","ß","\u01c6"]})"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Labels, (std::vector<std::string>{"A", "Ж", "Ђ", "SS", "\u01c4"}));
  // Absent and null labels both leave the member without a value, while [] gives a present but
  // empty list. The difference survives writing, where they become null and [].
  EXPECT_FALSE(DecodeItem(V("{}"))->Labels);
  EXPECT_FALSE(DecodeItem(V(R"({"labels":null})"))->Labels);
  EXPECT_EQ(DecodeItem(V(R"({"labels":[]})"))->Labels, std::vector<std::string>{});
}

// A flag is set by true, by the string "1" or by a number equal to 1, so 1.0 and 1e0 count as
// well. Other values, even the string "true", "01", arrays and objects, mean false and do not fail
// the request. Of two spellings of one name the later wins: true followed by 0 gives false.
TEST_F(RequestDecoding, OptionFlags) {
  struct Case {
    std::string options;
    bool qr, text;
  } cases[] = {
      {R"({"omitQRCodeGen":"true"})", false, false},
      {R"({"omitQRCodeGen":1})", true, false},
      {R"({"omitQRCodeGen":1.0,"omitTextualRepresentation":1e0})", true, true},
      {R"({"omitQRCodeGen":"1","omitTextualRepresentation":true})", true, true},
      {R"({"omitQRCodeGen":2,"omitTextualRepresentation":false})", false, false},
      {R"({"OMITQRCODEGEN":true,"omitqrcodegen":0})", false, false},
      {R"({"omitQRCodeGen":"01","omitTextualRepresentation":null})", false, false},
      {R"({"omitQRCodeGen":[1],"omitTextualRepresentation":{}})", false, false},
      {"null", false, false},
      {"{}", false, false},
  };
  for (const auto& c : cases) {
    Request r = MustDecode(Body(R"("options":)" + c.options));
    EXPECT_EQ(r.Options.OmitQRCode, c.qr) << c.options;
    EXPECT_EQ(r.Options.OmitTextualRepresentation, c.text) << c.options;
  }
  // Leniency ends at the flags: options itself must be an object or null.
  for (const char* bad : {R"("x")", "[]", "1"}) {
    EXPECT_FALSE(DecodeRequest(Body(R"("options":)" + std::string(bad)))) << bad;
  }
}

// tin and referentDocumentNumber must be strings, unlike buyerId, which also takes numbers.
// payment and items must be arrays whose elements are objects.
TEST_F(RequestDecoding, JSONShapeErrors) {
  for (std::string_view extra : {R"("tin":123)", R"("referentDocumentNumber":5)",
                                 R"("payment":{})", R"("items":{})", R"("items":[1])",
                                 R"("payment":[[]])"}) {
    EXPECT_FALSE(DecodeRequest(Body(extra))) << extra;
  }
  // Whole bodies that fail: empty text, an unclosed object, a top level that is not an object, and
  // further characters after the closing brace.
  for (std::string_view body : {"", "{", "[]", R"({"tin":"1"} x)", "\"text\""}) {
    EXPECT_FALSE(DecodeRequest(body)) << body;
  }
  // Later duplicates win; names match in any case; unknown members are ignored.
  Request r = MustDecode(Body(R"("TIN":"999","Unknown":[{}],"tin":"111")"));
  // Body supplies a tin of its own, so this body holds three values: 123456789, then 999, then
  // 111.
  EXPECT_EQ(r.TIN, "111");
  EXPECT_EQ(MustDecode(Body(R"("InvoiceTYPE":"Training")")).InvoiceType, InvoiceType::Training);
  // ID and Reference are never read.
  Request blank = MustDecode(R"({"id":"x","ID":"y","reference":{"number":"n"}})");
  EXPECT_EQ(blank.ID, "");
  EXPECT_EQ(blank.Reference, ReferenceDocument{});
  // A body without payments, items or dates still decodes. That they are missing is a matter for
  // Validate.
  EXPECT_TRUE(blank.Payments.empty());
}

TEST_F(RequestDecoding, DerivedValues) {
  Request r = MustDecode(Body(R"("dateTime":"2024-01-15T09:00:00Z")"));
  EXPECT_TRUE(r.IssueTime().Equal(r.DateAndTimeOfIssue));
  // With the zero time in DateAndTimeOfIssue, IssueTime falls back to DateTime.
  r.DateAndTimeOfIssue = base::Time();
  EXPECT_TRUE(r.IssueTime().Equal(r.DateTime));

  // Either condition is enough: a copy that is a sale counts, and so does a refund that is a
  // normal invoice.
  EXPECT_FALSE(r.CopyOrRefund());
  r.InvoiceType = InvoiceType::Copy;
  EXPECT_TRUE(r.CopyOrRefund());
  r.InvoiceType = InvoiceType::Normal;
  r.TransactionType = TransactionType::Refund;
  EXPECT_TRUE(r.CopyOrRefund());

  const base::Time t1 = base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  const base::Time t2 = base::Date(2024, 2, 1, 0, 0, 0, 0, base::Location::UTC());
  // The date in Reference takes precedence over ReferentDocumentDT, and a zero time in either
  // counts as absent. So t1 is still returned while Reference holds the zero time, and t2 replaces
  // it once set. The reference number follows the same precedence.
  EXPECT_FALSE(r.ReferentDT());
  r.ReferentDocumentNumber = "R-1";
  r.ReferentDocumentDT = base::Time();
  EXPECT_FALSE(r.ReferentDT());
  r.ReferentDocumentDT = t1;
  EXPECT_TRUE(r.ReferentDT()->Equal(t1));
  r.Reference.DateTime = base::Time();
  EXPECT_TRUE(r.ReferentDT()->Equal(t1));
  r.Reference.DateTime = t2;
  EXPECT_TRUE(r.ReferentDT()->Equal(t2));
  EXPECT_EQ(r.ReferenceNumber(), "R-1");
  r.Reference.Number = "REF";
  EXPECT_EQ(r.ReferenceNumber(), "REF");
}

// The written form does not depend on how the input was laid out. Members come in a fixed order,
// enums as numbers, amounts with four decimals and quantities with three, and < and > as escapes.
// The null buyerCostCenterId is left out, and the flag given as "0" leaves options empty. A
// changed order or a single changed byte would alter the digest.
TEST_F(RequestWrittenForm, CanonicalTextAndDigest) {
  Request r = MustDecode(R"({
    "options": {"omitQRCodeGen": "0"},
    "items": [{"GTIN": "12345678", "name": "Хлеб <1kg>", "quantity": "1", "labels": ["a"],
               "unitPrice": 120, "totalAmount": "120.00"}],
    "payment": [{"amount": 120, "paymentType": "cash"}],
    "invoiceType": "Normal", "transactionType": "Sale",
    "invoiceNumber": "POS-1", "cashier": "Ана", "buyerId": "10:123", "buyerCostCenterId": null,
    "tin": "123456789",
    "dateAndTimeOfIssue": "2024-01-15T10:00:00",
    "dateTime": "2024-01-15T10:00:00.500+01:00"
  })");
  // Decoding does not fill these two, so they are set by hand to show that the writer leaves them
  // out as well.
  r.ID = "never-written";
  r.Reference.Number = "never-written";
  const std::string want =
      R"({"dateTime":"2024-01-15T10:00:00.5+01:00","dateAndTimeOfIssue":"2024-01-15T10:00:00+01:00",)"
      R"("tin":"123456789","buyerId":"10:123","cashier":"Ана","invoiceNumber":"POS-1",)"
      R"("invoiceType":0,"transactionType":0,"payment":[{"amount":120.0000,"paymentType":1}],)"
      R"("items":[{"gtin":"12345678","name":"Хлеб \u003c1kg\u003e","quantity":1.000,"labels":["A"],)"
      R"("unitPrice":120.0000,"totalAmount":120.0000}],"options":{}})";
  const std::string text = MustEncode(r);
  EXPECT_EQ(text, want);
  // Pinned with sha256sum over the text above: the digest of this request.
  EXPECT_EQ(Sha256Hex(text), "794c17686b7ee93e0e92c628938b7064bce9ef924229a4f0b4724ed2cd91ae68");
}

// Writing normalises a request once; decoding that text must give an equal Request, and writing it
// again the same text. The third body goes to the edges: the largest amount with 14 integer and 4
// fraction digits, payment type 255, characters that need escapes, a lone surrogate, and labels
// that are null in one item and empty in the other.
TEST_F(RequestWrittenForm, DecodeWriteIsStable) {
  const std::string bodies[] = {
      Body(),
      Body(R"("dateTime":"2024-07-01T08:30:00.123","invoiceType":"copy","transactionType":1,)"
           R"("referentDocumentNumber":"AB-1","referentDocumentDT":"2024-06-30 20:00:00",)"
           R"("options":{"omitQRCodeGen":1,"omitTextualRepresentation":"1"},"buyerId":12.50)"),
      R"({"items":[{"gtin":"A\"B\\C\n\t\u00ad\u2028<>&","name":"n\u2029\ud800","labels":null},)"
      R"({"labels":[]}],"payment":[{"amount":"99999999999999.9999","paymentType":6},)"
      R"({"amount":0,"paymentType":255}]})",
      "{}",
  };
  for (const auto& body : bodies) {
    Request first = MustDecode(body);
    std::string once = MustEncode(first);
    Request second = MustDecode(once);
    EXPECT_EQ(second, first) << body;
    EXPECT_EQ(MustEncode(second), once) << body;
  }
}

// The lambda runs a single member writer on its own json::Writer. An error shows up at Finish and
// is turned into the text "(failed)", which matches none of the expectations.
TEST_F(RequestWrittenForm, Members) {
  auto written = [](const auto& member, auto write) {
    json::Writer w;
    write(w, member);
    return w.Finish().value_or("(failed)");
  };
  EXPECT_EQ(written(Payment{tax::Amount{125000}, PaymentType::Cash}, WritePayment),
            R"({"amount":12.5000,"paymentType":1})");
  // The stored integers are written with all their decimals: quantity 1500 as 1.500 and amount 5
  // as 0.0005. Missing labels become null.
  EXPECT_EQ(written(Item{"", "", tax::Quantity{1500}, std::nullopt, tax::Amount{0}, tax::Amount{5}}, WriteItem),
            R"({"gtin":"","name":"","quantity":1.500,"labels":null,"unitPrice":0.0000,"totalAmount":0.0005})");
  EXPECT_EQ(written(Item{"", "x", tax::Quantity{0}, std::vector<std::string>{}, {}, {}}, WriteItem),
            R"({"gtin":"","name":"x","quantity":0.000,"labels":[],"unitPrice":0.0000,"totalAmount":0.0000})");

  // The two dates, tin, both types and options are written even when they hold nothing. Payments,
  // items, the referent fields and the optional texts are left out when empty.
  Request empty;
  EXPECT_EQ(MustEncode(empty),
            R"({"dateTime":"0001-01-01T00:00:00Z","dateAndTimeOfIssue":"0001-01-01T00:00:00Z",)"
            R"("tin":"","invoiceType":0,"transactionType":0,"options":{}})");

  Request r;
  // Once set, the referent date takes its place between transactionType and options. Only a flag
  // that is true is written.
  r.ReferentDocumentDT = base::Date(2024, 1, 2, 3, 4, 5, 0, base::Location::UTC());
  r.Options.OmitTextualRepresentation = true;
  EXPECT_EQ(MustEncode(r),
            R"({"dateTime":"0001-01-01T00:00:00Z","dateAndTimeOfIssue":"0001-01-01T00:00:00Z",)"
            R"("tin":"","invoiceType":0,"transactionType":0,"referentDocumentDT":"2024-01-02T03:04:05Z",)"
            R"("options":{"omitTextualRepresentation":true}})");
}

TEST_F(RequestWrittenForm, GTINQuoting) {
  struct Case {
    std::string gtin;
    std::string written;  // empty: the request cannot be written
  } cases[] = {
      {"a&b", R"("a\u0026b")"},
      {"<tag>", R"("\u003ctag\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"Ђ 1", R"("Ђ 1")"},
      {"tab\t", R"("tab\t")"},
      {"\u00ad", R"("\u00ad")"},
      {"bell\a", ""},
      {"vt\v", ""},
      {"del\x7f", ""},
      {"bad\xff", ""},
      {"\U000E0001", ""},  // written as \U000e0001
  };
  for (const auto& c : cases) {
    Request r;
    // The item is built directly, so the GTIN reaches the writer without passing through the JSON
    // decoder.
    r.Items.push_back(Item{c.gtin, "n", tax::Quantity{1000}, std::vector<std::string>{"A"}, {}, {}});
    auto text = EncodeRequest(r);
    if (c.written.empty()) {
      EXPECT_FALSE(text) << base::Quote(c.gtin) << " gave " << *text;
      continue;
    }
    ASSERT_TRUE(text) << base::Quote(c.gtin) << ": " << text.error().Message();
    // The comma at the end of the pattern makes sure that the whole GTIN was matched, not just its
    // beginning.
    EXPECT_NE(text->find(R"("items":[{"gtin":)" + c.written + ","), std::string::npos) << *text;
  }
}

// A request that passes every rule; each case breaks one.
Request ValidRequest() {
  Request r;
  r.ID = "req-1";
  r.Payments = {{tax::Amount{0}, PaymentType::Cash}};
  // The smallest values that pass: a quantity of 0.001 and a total of 0.0001. An empty GTIN, a
  // unit price of 0 and a payment of 0 are accepted, as are a missing TIN and missing dates.
  r.Items = {Item{"", "Bread", tax::Quantity{1}, std::vector<std::string>{"A"}, {}, tax::Amount{1}}};
  return r;
}

// Validate reports one problem, so cases that break two rules pin the order: types first, then
// items present, payments present, each payment's type before its amount, the items, and last the
// referent number. The highest total, 72057594037927935, is 2 to the power 56 minus 1, the largest
// number that fits in seven bytes.
TEST_F(RequestValidation, EachRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](Request&) {}, ""},
      {"ID of 32 bytes", [](Request& r) { r.ID = std::string(32, 'x'); }, ""},
      {"ID of 33 bytes", [](Request& r) { r.ID = std::string(33, 'x'); },
       "RequestId must be at most 32 characters"},
      {"ID of 20 Cyrillic letters",
       [](Request& r) {
         // The limit counts bytes: 20 of these letters take 40 bytes in UTF-8, over the 32
         // allowed.
         r.ID.clear();
         for (int i = 0; i < 20; ++i) r.ID += "Ж";
       },
       "RequestId must be at most 32 characters"},
      {"invoice type 5 before missing items",
       [](Request& r) {
         r.InvoiceType = static_cast<InvoiceType>(5);
         r.Items.clear();
         r.Payments.clear();
       },
       "unsupported invoice/transaction type"},
      {"transaction type 2", [](Request& r) { r.TransactionType = static_cast<TransactionType>(2); },
       "unsupported invoice/transaction type"},
      {"neither items nor payments",
       [](Request& r) {
         // With both lists empty, the missing item is reported and not the missing payment.
         r.Items.clear();
         r.Payments.clear();
       },
       "at least one item is required"},
      {"no payments", [](Request& r) { r.Payments.clear(); }, "at least one payment is required"},
      {"payment type 7 with negative amount",
       [](Request& r) { r.Payments.push_back({tax::Amount{-1}, static_cast<PaymentType>(7)}); },
       "unsupported payment type"},
      {"negative payment", [](Request& r) { r.Payments.push_back({tax::Amount{-1}, PaymentType::Card}); },
       "negative payment amount"},
      {"empty name", [](Request& r) { r.Items[0].Name.clear(); }, "invalid invoice item"},
      {"name of 2048 bytes", [](Request& r) { r.Items[0].Name = std::string(2048, 'n'); }, ""},
      {"name of 2049 bytes", [](Request& r) { r.Items[0].Name = std::string(2049, 'n'); },
       "invalid invoice item"},
      {"name of 1500 Cyrillic letters",
       [](Request& r) {
         // Again counted in bytes: 1500 letters take 3000, over the limit of 2048.
         r.Items[0].Name.clear();
         for (int i = 0; i < 1500; ++i) r.Items[0].Name += "Ж";
       },
       "invalid invoice item"},
      {"quantity 0", [](Request& r) { r.Items[0].Quantity = tax::Quantity{0}; }, "invalid invoice item"},
      {"negative quantity", [](Request& r) { r.Items[0].Quantity = tax::Quantity{-1}; },
       "invalid invoice item"},
      {"absent labels", [](Request& r) { r.Items[0].Labels.reset(); }, "invalid invoice item"},
      {"empty labels", [](Request& r) { r.Items[0].Labels->clear(); }, "invalid invoice item"},
      {"GTIN of 8 bytes", [](Request& r) { r.Items[0].GTIN = "12345678"; }, ""},
      {"GTIN of 14 bytes, any characters", [](Request& r) { r.Items[0].GTIN = "abcdefghijklm!"; }, ""},
      {"GTIN of 7 bytes", [](Request& r) { r.Items[0].GTIN = "1234567"; }, "invalid GTIN"},
      {"GTIN of 15 bytes", [](Request& r) { r.Items[0].GTIN = std::string(15, '1'); }, "invalid GTIN"},
      {"total at the 7-byte limit", [](Request& r) { r.Items[0].TotalAmount = tax::Amount{72057594037927935}; },
       ""},
      {"total above the 7-byte limit",
       [](Request& r) { r.Items[0].TotalAmount = tax::Amount{72057594037927936}; },
       "item total exceeds the maximum amount"},
      {"copy without number", [](Request& r) { r.InvoiceType = InvoiceType::Copy; },
       "a copy invoice requires a referent document number"},
      {"copy refund without number",
       [](Request& r) {
         // A copy that is also a refund gets the message for copies.
         r.InvoiceType = InvoiceType::Copy;
         r.TransactionType = TransactionType::Refund;
       },
       "a copy invoice requires a referent document number"},
      {"refund without number", [](Request& r) { r.TransactionType = TransactionType::Refund; },
       "a refund requires a referent document number"},
      {"refund with a Reference number",
       [](Request& r) {
         // A number in Reference is enough; ReferentDocumentNumber stays empty here.
         r.TransactionType = TransactionType::Refund;
         r.Reference.Number = "R";
       },
       ""},
      {"referent date without number",
       [](Request& r) { r.ReferentDocumentDT = base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::UTC()); },
       "referentDocumentDT requires referentDocumentNumber"},
      {"number without date", [](Request& r) { r.ReferentDocumentNumber = "R"; }, ""},
      {"invalid item before missing number",
       [](Request& r) {
         r.TransactionType = TransactionType::Refund;
         r.Items[0].Name.clear();
       },
       "invalid invoice item"},
      {"second item checked", [](Request& r) { r.Items.push_back(Item{}); }, "invalid invoice item"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh request, so no change carries over to the next case.
    Request r = ValidRequest();
    c.change(r);
    auto got = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace mizo::fiscalization
