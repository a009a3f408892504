/*
 * Pins the findings of DiagnoseInvoice and the name extraction of FieldFromUnmarshalError. Bodies
 * are built as text from one good item: Item swaps a piece of it, Body wraps an item list in a
 * complete request, and the result goes through the real decoder. Most expectations compare the
 * whole list of findings, so an extra, missing or reordered finding fails as well as a wrong one.
 */
#include "internal/fiscalization/diagnose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mizo::fiscalization {

// Readable failures; found by GoogleTest in the record's namespace.
void PrintTo(const FieldIssue& i, std::ostream* os) {
  *os << "{" << i.Field << ", " << i.Reason << ", " << i.Value << ", " << i.Actual << ", " << i.Max
      << "}";
}

namespace {

// Item edits this text by exact match, so its spacing and member order matter: the cases look for
// pieces such as "quantity":1, with the comma, or ["A"].
const std::string kItem =
    R"({"name":"Bread","quantity":1,"labels":["A"],"unitPrice":1,"totalAmount":1})";

// A complete body whose item list and extra top-level members are given.
std::string Body(std::string_view items = "[" + kItem + "]", std::string_view extra = "") {
  // Copies the arguments at once; the default item list is a temporary string that lives no longer
  // than the calling expression.
  std::string body =
      R"({"dateAndTimeOfIssue":"2024-05-01T10:00:00+02:00","tin":"1","invoiceType":0,)"
      R"("transactionType":0,"payment":[{"amount":1,"paymentType":1}],"items":)";
  body += items;
  // The extra members come without a leading comma, which is added here; an empty text adds
  // nothing and keeps the JSON valid.
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

std::string Item(std::string_view replace, std::string_view with) {
  // Replaces the first match. A text that does not occur makes find return npos and
  // std::string::replace throw std::out_of_range, so a mistyped piece fails the test instead of
  // leaving the item unchanged.
  std::string item = kItem;
  item.replace(item.find(replace), replace.size(), with);
  return item;
}

// Lets the cases leave out trailing empty fields; the arguments follow the member order of
// FieldIssue.
FieldIssue Issue(std::string field, std::string reason, std::string value = {},
                 std::string actual = {}, std::string max = {}) {
  return {std::move(field), std::move(reason), std::move(value), std::move(actual), std::move(max)};
}


// The body gives both types as 0, which must come out as the names "Normal" and "Sale". No labels
// are known here, so the labels of the two items are not checked and the list of findings stays
// empty.
TEST(DiagnoseInvoice, ValidBodyDescribed) {
  InvoiceDiagnosis d =
      DiagnoseInvoice(Body("[" + kItem + "," + kItem + "]",
                           R"("buyerId":"10:1","referentDocumentNumber":"AAAAAAAA-BBBBBBBB-1")"),
                      std::nullopt, "req-1");
  EXPECT_TRUE(d.JSONSyntaxValid);
  EXPECT_EQ(d.InvoiceType, "Normal");
  EXPECT_EQ(d.TransactionType, "Sale");
  EXPECT_EQ(d.ItemsCount, 2);
  EXPECT_EQ(d.PaymentsCount, 1);
  EXPECT_TRUE(d.HasBuyerID);
  EXPECT_TRUE(d.HasReferentDocument);
  EXPECT_EQ(d.RequestID, "req-1");
  EXPECT_TRUE(d.FieldIssues.empty());

  // A referent date alone is no referent document.
  d = DiagnoseInvoice(Body("[" + kItem + "]", R"("referentDocumentDT":"2024-01-01T00:00:00Z")"),
                      std::nullopt, "");
  EXPECT_FALSE(d.HasReferentDocument);
  EXPECT_FALSE(d.HasBuyerID);
}

// Covers both sides of the limit: 32 bytes pass and 33 are reported, while the id itself comes
// back uncut.
TEST(DiagnoseInvoice, RequestIDLength) {
  InvoiceDiagnosis d = DiagnoseInvoice(Body(), std::nullopt, std::string(33, 'r'));
  EXPECT_EQ(d.FieldIssues,
            std::vector<FieldIssue>{Issue("requestId", "max_length", "", "33", "32")});
  EXPECT_EQ(d.RequestID, std::string(33, 'r'));
  EXPECT_TRUE(DiagnoseInvoice(Body(), std::nullopt, std::string(32, 'r')).FieldIssues.empty());
  // Bytes, not characters: 17 Cyrillic letters are 34 bytes.
  d = DiagnoseInvoice(Body(), std::nullopt, "жжжжжжжжжжжжжжжжж");
  EXPECT_EQ(d.FieldIssues,
            std::vector<FieldIssue>{Issue("requestId", "max_length", "", "34", "32")});
}

TEST(DiagnoseInvoice, InvalidJSONEndsTheAnalysis) {
  // Forty bytes end inside the date text, so neither the string nor the object is closed.
  const std::string truncated = Body().substr(0, 40);
  InvoiceDiagnosis d = DiagnoseInvoice(truncated, std::set<std::string>{"A"}, "r");
  EXPECT_FALSE(d.JSONSyntaxValid);
  EXPECT_EQ(d.FieldIssues, std::vector<FieldIssue>{Issue("(body)", "invalid_json")});
  EXPECT_EQ(d.InvoiceType, "");
  EXPECT_EQ(d.ItemsCount, 0);

  // Two values in a row are not one JSON document. The long id shows that its finding is made
  // before the syntax check and survives the early return.
  d = DiagnoseInvoice("{} {}", std::nullopt, std::string(40, 'r'));
  EXPECT_FALSE(d.JSONSyntaxValid);
  EXPECT_EQ(d.FieldIssues,
            (std::vector<FieldIssue>{Issue("requestId", "max_length", "", "40", "32"),
                                     Issue("(body)", "invalid_json")}));
}

// The classification reads words of the decoder's messages: each message the
// decoder gives is pinned here with the finding it must lead to.
TEST(DiagnoseInvoice, DecodingFailuresClassifiedByMessage) {
  struct Case {
    std::string name;
    std::string body;
    FieldIssue want;
  };
  // Each body is valid JSON that fails to decode. The wanted value is the decoder's full message,
  // so rewording a decoder message breaks the matching case here before it can silently move a
  // finding to another class.
  const std::vector<Case> cases = {
      {"issue date", R"({"dateAndTimeOfIssue":"tomorrow"})",
       Issue("dateAndTimeOfIssue", "invalid_datetime", R"(invalid datetime "tomorrow")")},
      {"dateTime is reported as the issue date", R"({"dateTime":"2024-05-01 10:00:00"})",
       Issue("dateAndTimeOfIssue", "invalid_datetime",
             R"(invalid datetime "2024-05-01 10:00:00")")},
      {"quantity with an exponent", Body("[" + Item(R"("quantity":1)", R"("quantity":1e3)") + "]"),
       Issue("(amount/quantity)", "invalid_number_format",
             R"(invalid decimal "1e3": only digits and one decimal point are accepted)")},
      {"negative total", Body("[" + Item(R"("totalAmount":1)", R"("totalAmount":-5)") + "]"),
       Issue("(amount/quantity)", "invalid_number_format",
             R"(invalid decimal "-5": only digits and one decimal point are accepted)")},
      {"payment without amount", R"({"payment":[{"paymentType":1}]})",
       Issue("(amount/quantity)", "invalid_number_format",
             R"(invalid decimal "": at most 14 integer and 4 fraction digits)")},
      {"amount that is no number", R"({"payment":[{"amount":"ten"}]})",
       Issue("(amount/quantity)", "invalid_number_format",
             R"(json: invalid number literal, trying to unmarshal "\"ten\"" into Number)")},
      {"unknown enumeration name", R"({"invoiceType":"Receipt"})",
       Issue("(body)", "invalid_type_or_format", R"(unknown enum value "Receipt")")},
      {"object for a text", R"({"cashier":{"name":"Ana"}})",
       Issue("(body)", "invalid_type_or_format", "expected a scalar value")},
      {"items not a list", R"({"items":"bread"})",
       Issue("Request.items", "invalid_type_or_format",
             "json: cannot unmarshal string into Go struct field Request.items of type "
             "[]fiscalization.Item")},
      {"body an array", "[1]",
       Issue("(body)", "invalid_type_or_format",
             "json: cannot unmarshal array into Go value of type Request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvoiceDiagnosis d = DiagnoseInvoice(c.body, std::set<std::string>{"A"}, "r");
    EXPECT_TRUE(d.JSONSyntaxValid);
    // Exactly one finding is wanted although several of these bodies lack items and payments: the
    // checks for empty lists come after decoding and are not reached. The type names stay empty
    // for the same reason, rather than "Unknown".
    EXPECT_EQ(d.FieldIssues, std::vector<FieldIssue>{c.want});
    EXPECT_EQ(d.InvoiceType, "");
    EXPECT_EQ(d.TransactionType, "");
    EXPECT_EQ(d.ItemsCount, 0);
    EXPECT_EQ(d.PaymentsCount, 0);
  }
}

// The opening words and the quote take 18 bytes, so the cut at 160 keeps 142 of the 300 digits and
// drops the closing quote.
TEST(DiagnoseInvoice, LongDecodingMessageIsCut) {
  const std::string date(300, '9');
  InvoiceDiagnosis d =
      DiagnoseInvoice(R"({"dateAndTimeOfIssue":")" + date + "\"}", std::nullopt, "");
  ASSERT_EQ(d.FieldIssues.size(), 1u);
  EXPECT_EQ(d.FieldIssues[0].Value, (R"(invalid datetime ")" + date).substr(0, 160));
}

TEST(DiagnoseInvoice, TypesAndEmptyLists) {
  // Numbers outside the enumerations decode without error, so both the name "Unknown" and a
  // finding result. An unknown name given as text fails in decoding instead, as the case "Receipt"
  // above shows.
  InvoiceDiagnosis d =
      DiagnoseInvoice(R"({"invoiceType":7,"transactionType":2})", std::nullopt, "");
  EXPECT_EQ(d.InvoiceType, "Unknown");
  EXPECT_EQ(d.TransactionType, "Unknown");
  EXPECT_EQ(d.FieldIssues, (std::vector<FieldIssue>{
                               Issue("invoiceType", "unknown_enum"),
                               Issue("transactionType", "unknown_enum"),
                               Issue("items", "empty"),
                               Issue("payment", "empty"),
                           }));

  // A lower-case name is accepted and reported in its standard spelling.
  d = DiagnoseInvoice(R"({"invoiceType":"advance","transactionType":"Refund"})", std::nullopt, "");
  EXPECT_EQ(d.InvoiceType, "Advance");
  EXPECT_EQ(d.TransactionType, "Refund");
  EXPECT_EQ(d.FieldIssues,
            (std::vector<FieldIssue>{Issue("items", "empty"), Issue("payment", "empty")}));

  // null decodes as an empty request.
  d = DiagnoseInvoice("null", std::nullopt, "");
  EXPECT_TRUE(d.JSONSyntaxValid);
  EXPECT_EQ(d.InvoiceType, "Normal");
  // These are the empty item list and the empty payment list; the default types are valid and add
  // nothing.
  EXPECT_EQ(d.FieldIssues.size(), 2u);
}

TEST(DiagnoseInvoice, ItemFindings) {
  struct Case {
    std::string name;
    std::string item;
    std::vector<FieldIssue> want;  // paths relative to item 3
  };
  // The gtin cases insert the member in front of "name", and the absent quantity is removed
  // together with its comma, so the text stays valid JSON. The last case fixes the order of
  // findings within one item: name, quantity, gtin, labels.
  const std::vector<Case> cases = {
      {"empty gtin", Item(R"("name")", R"("gtin":"","name")"), {}},
      {"gtin of 8", Item(R"("name")", R"("gtin":"12345678","name")"), {}},
      {"gtin of 14", Item(R"("name")", R"("gtin":"12345678901234","name")"), {}},
      {"gtin of 7",
       Item(R"("name")", R"("gtin":"1234567","name")"),
       {Issue(".gtin", "invalid_gtin", "", "7")}},
      {"gtin of 15",
       Item(R"("name")", R"("gtin":"123456789012345","name")"),
       {Issue(".gtin", "invalid_gtin", "", "15")}},
      {"gtin of 5 Cyrillic letters is 10 bytes", Item(R"("name")", R"("gtin":"жжжжж","name")"), {}},
      {"name of 2048 bytes", Item(R"("Bread")", "\"" + std::string(2048, 'n') + "\""), {}},
      {"name of 2049 bytes",
       Item(R"("Bread")", "\"" + std::string(2049, 'n') + "\""),
       {Issue(".name", "max_length", "", "2049", "2048")}},
      {"empty name", Item(R"("Bread")", R"("")"), {Issue(".name", "required")}},
      {"zero quantity",
       Item(R"("quantity":1)", R"("quantity":0)"),
       {Issue(".quantity", "invalid_quantity")}},
      {"absent quantity", Item(R"("quantity":1,)", ""), {Issue(".quantity", "invalid_quantity")}},
      {"no labels", Item(R"(["A"])", "[]"), {Issue(".labels", "required")}},
      {"null labels", Item(R"(["A"])", "null"), {Issue(".labels", "required")}},
      {"all at once",
       R"({"name":"","gtin":"1","labels":[]})",
       {Issue(".name", "required"), Issue(".quantity", "invalid_quantity"),
        Issue(".gtin", "invalid_gtin", "", "1"), Issue(".labels", "required")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three good items come first, so the index 3 in the path proves that the position is counted
    // and that good items add no finding. Labels are not checked against a set here.
    InvoiceDiagnosis d = DiagnoseInvoice(
        Body("[" + kItem + "," + kItem + "," + kItem + "," + c.item + "]"), std::nullopt, "");
    std::vector<FieldIssue> want = c.want;
    for (FieldIssue& i : want) i.Field = "items[3]" + i.Field;
    EXPECT_EQ(d.FieldIssues, want);
  }
}

// The second item has the labels "a", "ж" and "Q". Against A, B and Q just the middle one is
// unknown, and it is reported as "Ж": the labels reach the check in upper case, which is also why
// "a" matches "A".
TEST(DiagnoseInvoice, UnknownLabels) {
  const std::string body = Body("[" + kItem + "," + Item(R"(["A"])", R"(["a","ж","Q"])") + "]");
  EXPECT_TRUE(DiagnoseInvoice(body, std::nullopt, "").FieldIssues.empty());
  EXPECT_EQ(DiagnoseInvoice(body, std::set<std::string>{"A", "B", "Q"}, "").FieldIssues,
            std::vector<FieldIssue>{Issue("items[1].labels[1]", "unknown_tax_label", "Ж")});
  // An empty set knows no label at all.
  EXPECT_EQ(DiagnoseInvoice(body, std::set<std::string>{}, "").FieldIssues.size(), 4u);
}

TEST(DiagnoseInvoice, FieldFromUnmarshalError) {
  // The edge cases: a quoted name with a blank is cut at the blank and loses its opening quote, a
  // message ending right after the marker gives an empty name, and "fields" does not contain the
  // marker because no blank follows "field".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"json: cannot unmarshal number into Go struct field Request.tin of type string",
       "Request.tin"},
      {R"(json: unknown field "cashierName")", "cashierName"},
      {"field \"x y\"", "x"},
      {"field  leading blank", " leading blank"},
      {"field ", ""},
      {"fields are fine", "(body)"},
      {"unknown enum value \"x\"", "(body)"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(FieldFromUnmarshalError(message), want) << message;
  }
}

}  // namespace
}  // namespace mizo::fiscalization
