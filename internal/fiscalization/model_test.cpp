/*
 * Runs ValidateModel over hand-built JSON bodies and compares its findings, in order, with literal
 * lists of path and code. Object renders members as JSON text, and Item and Body use it to make an
 * item and an invoice that are valid by default, so a case states only what it changes. The
 * fixture's Validate flattens the result into pairs, and Check runs a table of cases through it
 * against two fixed tax groups and a fixed clock. The last test leaves validation aside and pins
 * the JSON form and FirstCode of the error record.
 */
#include "internal/fiscalization/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace mizo::fiscalization {
namespace {

using Finding = std::pair<std::string, std::string>;  // property, code
using Findings = std::vector<Finding>;
// Members of a JSON object as name and raw value; an empty raw value leaves
// the member out.
using Members = std::vector<std::pair<std::string, std::string>>;

// Renders `members` as a JSON object after applying `changes` in turn: a known name gets the new
// raw value in its old place, an unknown one is appended, and an empty raw value drops the member.
// Names are compared exactly, so changing "Payment" does not touch "payment"; a case that respells
// a member must also remove the default spelling, or the body would carry both. Raw values go in
// unescaped, which is how cases plant wrong types.
std::string Object(Members members, const Members& changes = {}) {
  for (const auto& [name, raw] : changes) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const auto& m) { return m.first == name; });
    if (it == members.end()) {
      if (!raw.empty()) members.emplace_back(name, raw);
    } else if (raw.empty()) {
      members.erase(it);
    } else {
      it->second = raw;
    }
  }
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    // The opening brace alone has size 1, so the first member gets no comma before it.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + raw;
  }
  return out + "}";
}

// A valid item when unchanged. Its label A belongs to both groups of the fixture, so the item
// stays valid whichever of them a referent date selects.
std::string Item(const Members& changes = {}) {
  return Object({{"name", R"("Bread")"},
                 {"quantity", "1"},
                 {"labels", R"(["A"])"},
                 {"unitPrice", "1"},
                 {"totalAmount", "1"}},
                changes);
}

// A valid normal sale when unchanged: it has no buyer, options or referent document, so cases
// about those add them. A finding in a case therefore comes from its changes alone.
std::string Body(const Members& changes = {}) {
  return Object({{"dateAndTimeOfIssue", R"("2024-05-01T10:00:00+02:00")"},
                 {"tin", R"("123456789")"},
                 {"invoiceType", "0"},
                 {"transactionType", "0"},
                 {"payment", R"([{"amount":1,"paymentType":1}])"},
                 {"items", "[" + Item() + "]"}},
                changes);
}

// The raw value of an items array holding one changed item; its findings start with items[0].
std::string Items(const Members& changes) { return "[" + Item(changes) + "]"; }
// Adds quotes but escapes nothing, so `s` must not hold a quote, a backslash or a control
// character.
std::string Str(std::string_view s) { return "\"" + std::string(s) + "\""; }
// Repeats a string and not a char because a Cyrillic letter takes two bytes in UTF-8; `n` counts
// letters, not bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a group with one category that has a rate for each label. The rate is the same
// throughout, since these tests tell groups apart only by their labels and start.
tax::Group MakeGroup(std::string_view valid_from, uint64_t id, std::vector<std::string> labels) {
  tax::Group g;
  g.ValidFrom = base::ParseRFC3339(valid_from).value();
  g.GroupID = id;
  tax::Category c{.Name = "VAT", .Type = tax::TaxOnNet, .Rates = {}, .OrderID = 1};
  for (auto& l : labels) c.Rates.push_back({std::move(l), tax::Rate{200000}});
  g.Categories.push_back(std::move(c));
  return g;
}

// Labels A and Ж until 2024; A and B from then on. Now is June 2024.
class ModelValidation : public ::testing::Test {
 protected:
  // The second group starts at midnight at offset +01:00, which is 23:00 UTC on 31 December 2023.
  // A referent date must be compared as an instant, not by its written year, to land in the right
  // group.
  std::vector<tax::Group> groups_ = {MakeGroup("2020-01-01T00:00:00Z", 1, {"A", "Ж"}),
                                     MakeGroup("2024-01-01T00:00:00+01:00", 2, {"A", "B"})};
  // A fixed instant keeps the future-date cases and the choice of group independent of the day the
  // tests run.
  base::Time now_ = base::ParseRFC3339("2024-06-01T12:00:00Z").value();

  Findings Validate(std::string_view body) const { return Validate(body, groups_); }
  // Turns the optional record into a plain list, where no record becomes the empty list that valid
  // cases expect. It also checks on each refused body that the message is set and that a finding
  // carries exactly one code.
  Findings Validate(std::string_view body, const std::vector<tax::Group>& groups) const {
    auto errs = ValidateModel(body, groups, now_);
    if (!errs) return {};
    EXPECT_EQ(errs->Message, "Bad request");
    Findings out;
    for (const ModelError& e : errs->ModelState) {
      EXPECT_EQ(e.Errors.size(), 1u) << e.Property;
      // The size check above does not stop the test, so an empty code list must be handled here;
      // front() on an empty vector is undefined.
      out.emplace_back(e.Property, e.Errors.empty() ? "" : e.Errors.front());
    }
    return out;
  }

  // `want` is compared as a sequence, so it fixes the order of the findings as well as their
  // content.
  struct Case {
    std::string name;
    std::string body;
    Findings want;
  };
  void Check(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      // Names the case in a failure message and cuts the body to 300 bytes, since some bodies
      // carry names of over 2000 characters. The comparison does not abort, so one failing case
      // leaves the later ones running.
      SCOPED_TRACE(c.name + ": " + c.body.substr(0, 300));
      EXPECT_EQ(Validate(c.body), c.want);
    }
  }
};

// Separates a body that is no request from one that merely lacks members. JSON null counts as an
// object without members and gives the four missing-member findings; another JSON type, a syntax
// error or anything but blanks after the value gives the single finding with the empty path.
TEST_F(ModelValidation, BodyShape) {
  // The order is the validator's own: payment, transaction type, invoice type, items. Other tests
  // with several findings rely on it too.
  const Findings four = {
      {"payment", "2800"}, {"transactionType", "2800"}, {"invoiceType", "2800"}, {"items", "2800"}};
  const Findings body_format = {{"", "2806"}};
  Check({
      {"valid", Body(), {}},
      {"empty object", "{}", four},
      {"null", " null ", four},
      {"array", "[]", body_format},
      {"string", R"("text")", body_format},
      {"number", "1", body_format},
      {"malformed", R"({"payment":)", body_format},
      {"empty body", "", body_format},
      {"trailing data", Body() + " {}", body_format},
      {"trailing garbage", "{} x", body_format},
  });
}

// Members are found in any letter case, and the path repeats the spelling found at each level, as
// in Items[0].Name. A null member still lends its spelling, although it counts as missing; an
// absent one is reported under the field's own name.
TEST_F(ModelValidation, SendersSpellingInPaths) {
  Check({
      {"payment spelled with a capital",
       Body({{"payment", ""}, {"Payment", "[null]"}}),
       {{"Payment[0].amount", "2800"}, {"Payment[0].paymentType", "2800"}}},
      {"entry members spelled in capitals",
       Body({{"payment", R"([{"AMOUNT":-1,"PaymentType":9}])"}}),
       {{"payment[0].AMOUNT", "2805"}, {"payment[0].PaymentType", "2805"}}},
      {"null member keeps its spelling",
       Body({{"items", ""}, {"ITEMS", "null"}}),
       {{"ITEMS", "2800"}}},
      {"item members",
       Body({{"items", ""}, {"Items", Items({{"name", ""}, {"Name", "null"}})}}),
       {{"Items[0].Name", "2800"}}},
  });
}

// The issue date is optional, and one date at most is judged: dateAndTimeOfIssue when it is
// present and not null, otherwise dateTime. That is why a bad dateTime passes beside a good issue
// date but is reported beside a null one. An empty string does not count as absent, and the zero
// instant is refused even though it is well-formed.
TEST_F(ModelValidation, Dates) {
  Check({
      {"no date at all", Body({{"dateAndTimeOfIssue", ""}}), {}},
      {"invalid issue date",
       Body({{"dateAndTimeOfIssue", R"("yesterday")"}}),
       {{"dateAndTimeOfIssue", "2805"}}},
      {"date without time",
       Body({{"dateAndTimeOfIssue", R"("2024-05-01")"}}),
       {{"dateAndTimeOfIssue", "2805"}}},
      {"zero instant",
       Body({{"dateAndTimeOfIssue", R"("0001-01-01T00:00:00Z")"}}),
       {{"dateAndTimeOfIssue", "2805"}}},
      {"number", Body({{"dateAndTimeOfIssue", "20240501"}}), {{"dateAndTimeOfIssue", "2805"}}},
      {"empty string is the zero instant",
       Body({{"dateAndTimeOfIssue", R"("")"}}),
       {{"dateAndTimeOfIssue", "2805"}}},
      {"only dateTime, invalid",
       Body({{"dateAndTimeOfIssue", ""}, {"DateTime", R"("2024-05-01 10:00:00")"}}),
       {{"DateTime", "2805"}}},
      {"valid issue date hides an invalid dateTime", Body({{"dateTime", R"("x")"}}), {}},
      {"null issue date falls back to dateTime",
       Body({{"dateAndTimeOfIssue", "null"}, {"dateTime", R"("x")"}}),
       {{"dateTime", "2805"}}},
  });
}

// A null entry acts as an object without members and yields two findings, while a number in its
// place yields one on the entry itself. Amounts may be zero or written as strings, but a sign, an
// exponent, a fifth fraction digit or a fifteenth integer digit is refused. Payment types may be
// names or numbers; 6 passes, 7 does not, and a quoted "1" is neither a name nor a number. In the
// last case a bad entry does not stop the check of those after it.
TEST_F(ModelValidation, Payments) {
  Check({
      {"not an array", Body({{"payment", R"({"amount":1})"}}), {{"payment", "2805"}}},
      {"empty list", Body({{"payment", "[]"}}), {{"payment", "2805"}}},
      {"entry is a number", Body({{"payment", "[1]"}}), {{"payment[0]", "2805"}}},
      {"null entry",
       Body({{"payment", "[null]"}}),
       {{"payment[0].amount", "2800"}, {"payment[0].paymentType", "2800"}}},
      {"negative amount",
       Body({{"payment", R"([{"amount":-1,"paymentType":1}])"}}),
       {{"payment[0].amount", "2805"}}},
      {"exponent",
       Body({{"payment", R"([{"amount":1e2,"paymentType":1}])"}}),
       {{"payment[0].amount", "2805"}}},
      {"five fraction digits",
       Body({{"payment", R"([{"amount":1.00001,"paymentType":1}])"}}),
       {{"payment[0].amount", "2805"}}},
      {"15 integer digits",
       Body({{"payment", R"([{"amount":123456789012345,"paymentType":1}])"}}),
       {{"payment[0].amount", "2805"}}},
      {"amount true",
       Body({{"payment", R"([{"amount":true,"paymentType":1}])"}}),
       {{"payment[0].amount", "2805"}}},
      {"zero and string amounts",
       Body({{"payment",
              R"([{"amount":0,"paymentType":"cash"},{"amount":"12.50","paymentType":6}])"}}),
       {}},
      {"second entry, bad types",
       Body({{"payment",
              R"([{"amount":1,"paymentType":1},{"amount":1,"paymentType":7},)"
              R"({"amount":1,"paymentType":"Bitcoin"},{"amount":1,"paymentType":"1"}])"}}),
       {{"payment[1].paymentType", "2805"},
        {"payment[2].paymentType", "2805"},
        {"payment[3].paymentType", "2805"}}},
  });
}

// The range must be checked before a value is narrowed to a byte: 256 would wrap to 0 and pass as
// a valid type. A name matches in any letter case, but a digit in quotes is not taken as a number.
// Null and absent both count as missing, not as invalid.
TEST_F(ModelValidation, Enumerations) {
  Check({
      {"names in any case",
       Body({{"invoiceType", R"("tRaInInG")"}, {"transactionType", R"("SALE")"}}),
       {}},
      {"numbers", Body({{"invoiceType", "4"}, {"transactionType", "0"}}), {}},
      {"out of range", Body({{"invoiceType", "5"}}), {{"invoiceType", "2805"}}},
      {"too large for a byte", Body({{"invoiceType", "256"}}), {{"invoiceType", "2805"}}},
      {"digit in a string", Body({{"invoiceType", R"("2")"}}), {{"invoiceType", "2805"}}},
      {"fraction", Body({{"transactionType", "1.5"}}), {{"transactionType", "2805"}}},
      {"null", Body({{"transactionType", "null"}}), {{"transactionType", "2800"}}},
      {"absent", Body({{"invoiceType", ""}}), {{"invoiceType", "2800"}}},
  });
}

// Each limit is tried at its last allowed length and one past it. The code differs by field: 2801
// for the cost center, 2803 for the others. A numeric buyer id is measured by its text as sent:
// 1234567890.1234567890 has 10 + 1 + 10 = 21 characters, one over the limit of 20, whereas a
// conversion to floating point would change the digits.
TEST_F(ModelValidation, TextLengthsInCharacters) {
  // These 50 letters take 100 bytes in UTF-8, so a limit of 50 counted in bytes would refuse them.
  const std::string cyrillic50 = Str(Repeat("ж", 50));
  Check({
      {"limits",
       Body({{"cashier", Str(Repeat("c", 50))},
             {"buyerId", Str(Repeat("b", 20))},
             {"buyerCostCenterId", Str(Repeat("k", 50))},
             {"invoiceNumber", Str(Repeat("n", 60))}}),
       {}},
      {"cyrillic within limits", Body({{"cashier", cyrillic50}}), {}},
      {"cashier", Body({{"cashier", Str(Repeat("c", 51))}}), {{"cashier", "2803"}}},
      {"empty cashier", Body({{"cashier", R"("")"}}), {}},
      {"buyer id", Body({{"buyerId", Str(Repeat("ж", 21))}}), {{"buyerId", "2803"}}},
      {"buyer id as a number keeps its spelling",
       Body({{"buyerId", "1234567890.1234567890"}}),
       {{"buyerId", "2803"}}},
      {"cost center",
       Body({{"buyerId", R"("1")"}, {"buyerCostCenterId", Str(Repeat("k", 51))}}),
       {{"buyerCostCenterId", "2801"}}},
      {"invoice number",
       Body({{"invoiceNumber", Str(Repeat("n", 61))}}),
       {{"invoiceNumber", "2803"}}},
      {"empty invoice number", Body({{"invoiceNumber", R"("")"}}), {{"invoiceNumber", "2805"}}},
  });
}

// A cost center needs a buyer, and the finding lands on the buyer id, the member to be supplied.
// Absent or null gives 2800; an empty buyer id gives only its own 2805, without a second finding
// for the cost center. An empty cost center is itself invalid and does not ask for a buyer.
TEST_F(ModelValidation, BuyerAndCostCenter) {
  Check({
      {"cost center without buyer",
       Body({{"buyerCostCenterId", R"("K1")"}}),
       {{"buyerId", "2800"}}},
      {"cost center with null buyer spelled as sent",
       Body({{"BuyerID", "null"}, {"buyerCostCenterId", R"("K1")"}}),
       {{"BuyerID", "2800"}}},
      {"cost center with empty buyer",
       Body({{"buyerId", R"("")"}, {"buyerCostCenterId", R"("K1")"}}),
       {{"buyerId", "2805"}}},
      {"empty cost center",
       Body({{"buyerCostCenterId", R"("")"}}),
       {{"buyerCostCenterId", "2805"}}},
      {"buyer alone", Body({{"buyerId", R"("10:123")"}}), {}},
      {"empty buyer", Body({{"buyerId", R"("")"}}), {{"buyerId", "2805"}}},
  });
}

// A flag is judged by its written form: 1 and "0" pass, but 1.0 is refused although it equals 1,
// and so are true, false and null. A null flag differs here from an absent one, which passes. When
// options as a whole is null or not an object, no finding is made.
TEST_F(ModelValidation, Options) {
  auto with = [](std::string_view options) { return Body({{"options", std::string(options)}}); };
  Check({
      {"numbers and strings 0 and 1",
       with(R"({"omitQRCodeGen":1,"omitTextualRepresentation":"0"})"),
       {}},
      {"true", with(R"({"omitQRCodeGen":true})"), {{"options.omitQRCodeGen", "2805"}}},
      {"1.0 and null",
       with(R"({"omitQRCodeGen":1.0,"omitTextualRepresentation":null})"),
       {{"options.omitQRCodeGen", "2805"}, {"options.omitTextualRepresentation", "2805"}}},
      {"spelling",
       Body({{"Options", R"({"OMITQRCODEGEN":false})"}}),
       {{"Options.OMITQRCODEGEN", "2805"}}},
      {"not an object is left to the decoder", with(R"("1")"), {}},
      {"null options", with("null"), {}},
  });
}

// A number is required for a refund, for invoice type 2 and whenever a date is given; an empty one
// then counts as missing. Types that are themselves invalid do not trigger the requirement. Length
// is judged before form, so 51 letters give 2803 and not 2806. A malformed number ends the check,
// which is why the date in 2099 goes unreported there. Parts are counted in characters, 8 and 8,
// and the counter may be empty. The date must lie strictly before now; an equal instant is
// refused.
TEST_F(ModelValidation, ReferentDocument) {
  const std::string number = R"("AAAAAAAA-BBBBBBBB-12")";
  // Earlier than the fixture's now and within its second group, so this date causes no finding by
  // itself.
  const std::string past = R"("2024-03-01T10:00:00+01:00")";
  Check({
      {"refund without number",
       Body({{"transactionType", R"("Refund")"}}),
       {{"referentDocumentNumber", "2800"}}},
      {"copy with null number spelled as sent",
       Body({{"invoiceType", "2"}, {"ReferentDocumentNumber", "null"}}),
       {{"ReferentDocumentNumber", "2800"}}},
      {"invalid types need no number",
       Body({{"invoiceType", "9"}, {"transactionType", "9"}}),
       {{"transactionType", "2805"}, {"invoiceType", "2805"}}},
      {"refund with number and date",
       Body({{"transactionType", "1"},
             {"referentDocumentNumber", number},
             {"referentDocumentDT", past}}),
       {}},
      {"empty number",
       Body({{"transactionType", "1"}, {"referentDocumentNumber", R"("")"}}),
       {{"referentDocumentNumber", "2800"}}},
      {"too long",
       Body({{"referentDocumentNumber", Str(Repeat("A", 51))}}),
       {{"referentDocumentNumber", "2803"}}},
      {"first part of 7 hides the date",
       Body({{"transactionType", "1"},
             {"referentDocumentNumber", R"("AAAAAAA-BBBBBBBB-12")"},
             {"referentDocumentDT", R"("2099-01-01T00:00:00Z")"}}),
       {{"referentDocumentNumber", "2806"}}},
      {"two parts",
       Body({{"referentDocumentNumber", R"("AAAAAAAA-BBBBBBBB")"}}),
       {{"referentDocumentNumber", "2806"}}},
      {"cyrillic parts and an empty counter",
       Body({{"referentDocumentNumber", Str(Repeat("ж", 8) + "-" + Repeat("Ж", 8) + "-")}}),
       {}},
      {"date without number on a normal sale",
       Body({{"referentDocumentDT", past}}),
       {{"referentDocumentNumber", "2800"}}},
      {"date with empty number",
       Body({{"referentDocumentNumber", R"("")"}, {"referentDocumentDT", past}}),
       {{"referentDocumentNumber", "2800"}}},
      {"invalid date",
       Body({{"referentDocumentNumber", number}, {"referentDocumentDT", R"("soon")"}}),
       {{"referentDocumentDT", "2805"}}},
      {"blank instead of T, with blanks around",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"(" 2024-03-01 10:00:00+01:00 ")"}}),
       {}},
      {"future date",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"("2024-06-02T00:00:00Z")"}}),
       {{"referentDocumentDT", "2805"}}},
      {"date equal to now",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"("2024-06-01T12:00:00Z")"}}),
       {{"referentDocumentDT", "2805"}}},
  });
}

// The older-group case uses 23:00 at +01:00 on 31 December 2023, or 22:00 UTC, one hour before the
// second group starts. A date before both groups gives 2804, and the labels are then checked
// against the group of now instead of being skipped. A future date is reported, yet the label
// check still runs.
TEST_F(ModelValidation, ReferentDateSelectsTheLabels) {
  const std::string number = R"("AAAAAAAA-BBBBBBBB-12")";
  // Ж exists only in the first group and B only in the second, so the index of the unknown label
  // shows which group was used: 0 means the second, 1 means the first.
  const std::string items = Items({{"labels", R"(["Ж","B"])"}});
  Check({
      {"labels of the group in force now",
       Body({{"items", items}}),
       {{"items[0].labels[0]", "2310"}}},
      {"labels of the older group",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"("2023-12-31T23:00:00+01:00")"},
             {"items", items}}),
       {{"items[0].labels[1]", "2310"}}},
      {"before every group: group of now",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"("2019-01-01T00:00:00Z")"},
             {"items", items}}),
       {{"referentDocumentDT", "2804"}, {"items[0].labels[0]", "2310"}}},
      {"future date still selects its group",
       Body({{"referentDocumentNumber", number},
             {"referentDocumentDT", R"("2030-01-01T00:00:00Z")"},
             {"items", Items({{"labels", R"(["Ж"])"}})}}),
       {{"referentDocumentDT", "2805"}, {"items[0].labels[0]", "2310"}}},
  });
}

// Findings within an item follow a fixed order: name, gtin, quantity, unit price, labels, total.
// The last case proves it, since its gtin is appended at the end of the JSON but reported second.
// An empty name counts as missing, and one that is too long gives 2805 rather than a length code.
// A gtin of 8 characters passes and need not be digits; 7 and 15 fail. The largest total is
// 72057594037927935 units of 0.0001, which is 2^56 - 1, so one unit more is refused.
TEST_F(ModelValidation, Items) {
  Check({
      {"not an array", Body({{"items", R"({"name":"x"})"}}), {{"items", "2805"}}},
      {"empty list", Body({{"items", "[]"}}), {{"items", "2807"}}},
      {"entry is a string", Body({{"items", R"(["x"])"}}), {{"items[0]", "2805"}}},
      {"null entry",
       Body({{"items", "[" + Item() + ",null]"}}),
       {{"items[1].name", "2800"},
        {"items[1].quantity", "2800"},
        {"items[1].unitPrice", "2800"},
        {"items[1].labels", "2800"},
        {"items[1].totalAmount", "2800"}}},
      {"empty name", Body({{"items", Items({{"name", R"("")"}})}}), {{"items[0].name", "2800"}}},
      {"name of 2048 characters", Body({{"items", Items({{"name", Str(Repeat("ж", 2048))}})}}), {}},
      {"name of 2049 characters",
       Body({{"items", Items({{"name", Str(Repeat("n", 2049))}})}}),
       {{"items[0].name", "2805"}}},
      {"empty gtin", Body({{"items", Items({{"gtin", R"("")"}})}}), {{"items[0].gtin", "2803"}}},
      {"null gtin", Body({{"items", Items({{"gtin", "null"}})}}), {}},
      {"gtin of letters", Body({{"items", Items({{"gtin", R"("ABCDEFGH")"}})}}), {}},
      {"gtin of 7 and 15",
       Body({{"items", "[" + Item({{"gtin", R"("1234567")"}}) + "," +
                           Item({{"gtin", R"("123456789012345")"}}) + "]"}}),
       {{"items[0].gtin", "2803"}, {"items[1].gtin", "2803"}}},
      {"quantity 0",
       Body({{"items", Items({{"quantity", "0.000"}})}}),
       {{"items[0].quantity", "2805"}}},
      {"quantity with 4 fraction digits",
       Body({{"items", Items({{"quantity", "1.0001"}})}}),
       {{"items[0].quantity", "2805"}}},
      {"quantity as a string", Body({{"items", Items({{"quantity", R"("1.5")"}})}}), {}},
      {"unit price",
       Body({{"items", Items({{"unitPrice", R"("free")"}})}}),
       {{"items[0].unitPrice", "2805"}}},
      {"largest total", Body({{"items", Items({{"totalAmount", "7205759403792.7935"}})}}), {}},
      {"total one unit over",
       Body({{"items", Items({{"totalAmount", "7205759403792.7936"}})}}),
       {{"items[0].totalAmount", "2805"}}},
      {"negative total",
       Body({{"items", Items({{"totalAmount", "-5"}})}}),
       {{"items[0].totalAmount", "2805"}}},
      {"order within an item",
       Body({{"items", Items({{"totalAmount", R"("x")"},
                              {"labels", ""},
                              {"unitPrice", "-1"},
                              {"quantity", ""},
                              {"gtin", "1"},
                              {"name", ""}})}}),
       {{"items[0].name", "2800"},
        {"items[0].gtin", "2803"},
        {"items[0].quantity", "2800"},
        {"items[0].unitPrice", "2805"},
        {"items[0].labels", "2800"},
        {"items[0].totalAmount", "2805"}}},
  });
}

// A label is reduced to its first character in upper case before it is compared, so "Bee" counts
// as B and "a" repeats "A". A duplicate is reported on the list, an unknown label on its own
// index, and unknown labels are left out of the duplicate check: "C" and "c" give two 2310
// findings and no 2805. A value that is not an array counts as missing, while an empty array has
// the wrong length.
TEST_F(ModelValidation, Labels) {
  auto with = [](std::string_view labels) {
    return Body({{"items", Items({{"labels", std::string(labels)}})}});
  };
  Check({
      {"lower and upper case of one label", with(R"(["a","A"])"), {{"items[0].labels", "2805"}}},
      {"unknown at index 1", with(R"(["A","C"])"), {{"items[0].labels[1]", "2310"}}},
      {"unknown repeated is no duplicate finding",
       with(R"(["C","c"])"),
       {{"items[0].labels[0]", "2310"}, {"items[0].labels[1]", "2310"}}},
      {"empty label is unknown", with(R"([""])"), {{"items[0].labels[0]", "2310"}}},
      {"first character decides", with(R"(["AX","Bee"])"), {}},
      {"a string", with(R"("A")"), {{"items[0].labels", "2800"}}},
      {"empty list", with("[]"), {{"items[0].labels", "2803"}}},
      {"numbers are texts", with("[1]"), {{"items[0].labels[0]", "2310"}}},
  });
}

// Q and q would each be unknown if a group were in force, which would hide the duplicate. Both
// ways to have no group are tried: an empty list, and a list whose only group starts after now.
TEST_F(ModelValidation, LabelsUncheckedWithoutGroupInForce) {
  const std::string body = Body({{"items", Items({{"labels", R"(["Q","q"])"}})}});
  // Duplicates still count; unknown labels cannot be told.
  const Findings duplicate = {{"items[0].labels", "2805"}};
  EXPECT_EQ(Validate(body, {}), duplicate);
  EXPECT_EQ(Validate(body, {MakeGroup("2030-01-01T00:00:00Z", 1, {"A"})}), duplicate);
}

// Pins the exact bytes of the answer: member order, no blanks, and both members written even when
// nothing was found.
TEST(ModelErrors, JSONFormAndFirstCode) {
  EXPECT_EQ(EncodeModelErrors(BodyFormatErrors()),
            R"({"message":"Bad request","modelState":[{"property":"","errors":["2806"]}]})");
  EXPECT_EQ(BodyFormatErrors().FirstCode(), "2806");

  ModelErrors none;
  EXPECT_EQ(none.FirstCode(), "");
  EXPECT_EQ(EncodeModelErrors(none), R"({"message":"","modelState":[]})");

  ModelErrors errs;
  // Pushed directly and not through Add, so Message stays empty until the next line. The finding
  // has no code, and FirstCode must pass over it to reach 2800.
  errs.ModelState.push_back({"x", {}});
  errs.Add("items[0].name<", "2800");
  errs.Add("items", "2807");
  EXPECT_EQ(errs.Message, "Bad request");
  EXPECT_EQ(errs.FirstCode(), "2800");
  EXPECT_EQ(EncodeModelErrors(errs),
            R"({"message":"Bad request","modelState":[{"property":"x","errors":[]},)"
            R"({"property":"items[0].name\u003c","errors":["2800"]},)"
            R"({"property":"items","errors":["2807"]}]})");
}

}  // namespace
}  // namespace mizo::fiscalization
