/*
 * Turns the JSON body of an invoice request into a Request, checks it, and writes it back as JSON.
 * DecodeRequest hands each member to a small reader, and nested payments, items and options have
 * readers of their own. Amounts and dates are first collected as text and converted once the
 * enclosing object has been read. Decoding accepts values that break business rules; Validate is a
 * separate step that refuses them, and it should run after ID and Reference are set because it
 * looks at both. EncodeRequest works from the struct alone, and no state is kept between calls.
 */
#include "internal/fiscalization/request.h"

#include <array>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/textcase.h"

namespace mizo::fiscalization {

namespace json = base::json;

namespace {

// The position in each list is the enumeration's number, since EnumFromJSON returns the index it
// matched. A new name must therefore stand at the same place here as in the enum, and the array
// size also sets the limit that Valid tests.
constexpr std::array<std::string_view, 5> InvoiceTypeNameList = {"Normal", "ProForma", "Copy",
                                                                 "Training", "Advance"};
constexpr std::array<std::string_view, 2> TransactionTypeNameList = {"Sale", "Refund"};
constexpr std::array<std::string_view, 7> PaymentTypeNameList = {
    "Other", "Cash", "Card", "Check", "WireTransfer", "Voucher", "MobileMoney"};

// Longest RequestId, item name and the GTIN lengths, in bytes.
constexpr size_t MaxRequestIDBytes = 32;
constexpr size_t MaxItemNameBytes = 2048;
constexpr size_t MinGTINBytes = 8;
constexpr size_t MaxGTINBytes = 14;

// A date and time without zone designator, read in local time.
constexpr std::string_view LocalDateTime = "2006-01-02T15:04:05";

// Adapts DecodePayment, which returns its value, to the form DecodeArray takes: a reader that
// fills an element through a pointer and returns only success or failure.
base::Result<void> ReadPaymentInto(const json::Value& v, Payment* out) {
  *out = MIZO_TRY(DecodePayment(v));
  return base::Ok();
}

base::Result<void> ReadItemInto(const json::Value& v, Item* out) {
  *out = MIZO_TRY(DecodeItem(v));
  return base::Ok();
}

// A flag of the options: the string "1", true, or a number equal to 1.
base::Result<bool> OptionFlag(const json::Value& v) {
  // Only the exact string "1" switches a flag on; "true" or " 1" count as off, without an error.
  if (v.IsString()) return v.Str() == "1";
  if (v.IsBool()) return v.Bool();
  if (v.IsNumber()) {
    // Compared as a number and not as text, so 1.0 counts the same as 1.
    double d = 0;
    MIZO_TRY_VOID(json::Decode(v, &d));
    return d == 1.0;
  }
  // Null, arrays and objects mean off and do not fail the request.
  return false;
}

// Reads one JSON value from its raw text; the empty text is an absent value.
base::Result<json::Value> ParseRaw(std::string_view raw) {
  if (raw.empty()) return json::Value();
  return json::Parse(raw);
}

}  // namespace

// The enum values run from 0 without gaps, so one comparison is enough: with five invoice names, 4
// is the last valid number and 5 the first refused.
bool Valid(InvoiceType t) { return static_cast<uint8_t>(t) < InvoiceTypeNameList.size(); }
bool Valid(TransactionType t) { return static_cast<uint8_t>(t) < TransactionTypeNameList.size(); }
bool Valid(PaymentType t) { return static_cast<uint8_t>(t) < PaymentTypeNameList.size(); }

std::span<const std::string_view> InvoiceTypeNames() { return InvoiceTypeNameList; }
std::span<const std::string_view> TransactionTypeNames() { return TransactionTypeNameList; }
std::span<const std::string_view> PaymentTypeNames() { return PaymentTypeNameList; }

// ---- Derived values ----

base::Time Request::IssueTime() const {
  return DateAndTimeOfIssue.IsZero() ? DateTime : DateAndTimeOfIssue;
}

bool Request::CopyOrRefund() const {
  return InvoiceType == InvoiceType::Copy || TransactionType == TransactionType::Refund;
}

std::string Request::ReferenceNumber() const {
  return Reference.Number.empty() ? ReferentDocumentNumber : Reference.Number;
}

std::optional<base::Time> Request::ReferentDT() const {
  // A zero time counts as not given and falls through to the next source. The date is chosen
  // independently of the number, so a number from Reference can be paired with the date from
  // ReferentDocumentDT.
  if (Reference.DateTime && !Reference.DateTime->IsZero()) return Reference.DateTime;
  if (ReferentDocumentDT && !ReferentDocumentDT->IsZero()) return ReferentDocumentDT;
  return std::nullopt;
}

// ---- Validation ----

base::Result<void> Request::Validate() const {
  // The rules run in a fixed order and stop at the first failure, so a request that breaks several
  // reports only the earliest one.
  auto fail = [](std::string text) { return base::Fail(base::New(std::move(text))); };
  if (ID.size() > MaxRequestIDBytes) return fail("RequestId must be at most 32 characters");
  // Needed because decoding keeps any number from 0 to 255: an invoiceType of 9 is read without
  // error and is refused here.
  if (!Valid(InvoiceType) || !Valid(TransactionType)) {
    return fail("unsupported invoice/transaction type");
  }
  if (Items.empty()) return fail("at least one item is required");
  if (Payments.empty()) return fail("at least one payment is required");
  for (const Payment& p : Payments) {
    if (!Valid(p.Type)) return fail("unsupported payment type");
    // Zero is accepted; only amounts below it are refused.
    if (p.Amount.value < 0) return fail("negative payment amount");
  }
  for (const Item& item : Items) {
    // Quantity must be above zero, which also catches an item sent without one, because DecodeItem
    // reads that as 0. Labels must be present and hold at least one entry; the presence test comes
    // first so that an absent list is not dereferenced.
    if (item.Name.empty() || item.Name.size() > MaxItemNameBytes || item.Quantity.value <= 0 ||
        !item.Labels || item.Labels->empty()) {
      return fail("invalid invoice item");
    }
    // The GTIN is optional. When given, both bounds are inclusive, so 8 and 14 bytes pass while 7
    // and 15 fail.
    if (!item.GTIN.empty() &&
        (item.GTIN.size() < MinGTINBytes || item.GTIN.size() > MaxGTINBytes)) {
      return fail("invalid GTIN");
    }
    if (item.TotalAmount.value > tax::MaxAPDUAmount) {
      return fail("item total exceeds the maximum amount");
    }
  }
  // Asked through ReferenceNumber, so a number from either Reference or the request body satisfies
  // both rules below.
  const bool no_number = ReferenceNumber().empty();
  if (CopyOrRefund() && no_number) {
    const char* noun = InvoiceType == InvoiceType::Copy ? "a copy invoice" : "a refund";
    return fail(fmt::format("{} requires a referent document number", noun));
  }
  // Applies to every invoice, not just copies and refunds: a normal sale may carry a number
  // without a date, but not a date without a number.
  if (ReferentDT() && no_number) {
    return fail("referentDocumentDT requires referentDocumentNumber");
  }
  return base::Ok();
}

// ---- Member readers ----

base::Result<Text> DecodeText(const json::Value& v) {
  if (v.IsString()) return v.Str();
  // Must come before the Raw fallback below, which would otherwise store the whole JSON text of an
  // object or array as the member's value.
  if (v.IsObject() || v.IsArray()) return base::Fail(base::New("expected a scalar value"));
  if (v.IsNull()) return Text();
  // Numbers and booleans keep the spelling they were sent with: 12.50 becomes "12.50", not "12.5",
  // and true becomes "true".
  return Text(base::TrimSpace(v.Raw()));
}

// The result is the index of the matching name, so "refund" read against the transaction names
// gives 1. A string is looked up only as a name: "1" in quotes is an unknown value, while a bare 1
// is a number.
base::Result<uint8_t> EnumFromJSON(const json::Value& v, std::span<const std::string_view> names) {
  if (v.IsString()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (base::EqualFold(v.Str(), names[i])) return static_cast<uint8_t>(i);
    }
    return base::Fail(base::Errorf("unknown enum value {}", base::Quote(v.Str())));
  }
  // Starts at 0 because that is the result for a null or absent value; the 8-bit target is what
  // limits numbers to 255.
  uint8_t n = 0;
  MIZO_TRY_VOID(json::Decode(v, &n));
  return n;
}

base::Result<InvoiceType> DecodeInvoiceType(const json::Value& v) {
  return static_cast<InvoiceType>(MIZO_TRY(EnumFromJSON(v, InvoiceTypeNameList)));
}

base::Result<TransactionType> DecodeTransactionType(const json::Value& v) {
  return static_cast<TransactionType>(MIZO_TRY(EnumFromJSON(v, TransactionTypeNameList)));
}

base::Result<PaymentType> DecodePaymentType(const json::Value& v) {
  return static_cast<PaymentType>(MIZO_TRY(EnumFromJSON(v, PaymentTypeNameList)));
}

base::Result<Payment> DecodePayment(const json::Value& v) {
  std::string amount;
  Payment p;
  MIZO_TRY_VOID(json::ObjectReader("Payment")
                    .Number("amount", &amount)
                    .Field("paymentType",
                           [&p](const json::Value& t) -> base::Result<void> {
                             p.Type = MIZO_TRY(DecodePaymentType(t));
                             return base::Ok();
                           })
                    .Read(v));
  p.Amount = MIZO_TRY(tax::ParseAmount(amount));
  return p;
}

base::Result<Item> DecodeItem(const json::Value& v) {
  Item item;
  // Held as literal text until the object is read, so that no digits are lost on the way to the
  // decimal parsers.
  std::string quantity, unit_price, total;
  MIZO_TRY_VOID(json::ObjectReader("Item")
                    .Field("gtin", &item.GTIN)
                    .Field("name", &item.Name)
                    .Number("quantity", &quantity)
                    .Field("labels",
                           [&item](const json::Value& l) {
                             return json::DecodeArray(
                                 l, &item.Labels,
                                 [](const json::Value& s, std::string* out) {
                                   return json::Decode(s, out);
                                 },
                                 "[]string");
                           })
                    .Number("unitPrice", &unit_price)
                    .Number("totalAmount", &total)
                    .Read(v));
  // A member that was not sent leaves its text empty, and this turns it into 0. A missing
  // unitPrice or totalAmount thus passes as zero, while a missing quantity decodes but is later
  // refused by Validate.
  auto zero_if_empty = [](std::string& s) {
    if (s.empty()) s = "0";
  };
  zero_if_empty(quantity);
  zero_if_empty(unit_price);
  zero_if_empty(total);
  item.Quantity = MIZO_TRY(tax::ParseQuantity(quantity));
  item.UnitPrice = MIZO_TRY(tax::ParseAmount(unit_price));
  item.TotalAmount = MIZO_TRY(tax::ParseAmount(total));
  // Labels are upper-cased here, so "a" and "A" give equal items and the same written bytes. An
  // absent list stays absent.
  if (item.Labels) {
    for (std::string& label : *item.Labels) label = base::ToUpper(label);
  }
  return item;
}

base::Result<Options> DecodeOptions(const json::Value& v) {
  Options o;
  // Both stay absent values when their member is missing, and OptionFlag reads that as off.
  json::Value qr, text;
  MIZO_TRY_VOID(json::ObjectReader("Options")
                    .Field("omitQRCodeGen",
                           [&qr](const json::Value& x) {
                             qr = x;
                             return base::Ok();
                           })
                    .Field("omitTextualRepresentation",
                           [&text](const json::Value& x) {
                             text = x;
                             return base::Ok();
                           })
                    .Read(v));
  o.OmitQRCode = MIZO_TRY(OptionFlag(qr));
  o.OmitTextualRepresentation = MIZO_TRY(OptionFlag(text));
  return o;
}

// ---- Dates ----

base::Result<base::Time> ParseOfficialTime(std::string_view raw) {
  // The argument is JSON text, so a date arrives with its quotes and has to be decoded before it
  // can be parsed.
  json::Value v = MIZO_TRY(ParseRaw(raw));
  std::string s;
  MIZO_TRY_VOID(json::Decode(v, &s));
  if (s.empty()) return base::Time();
  const base::Location local = base::Location::Local();
  // The form with a zone is tried first: "2024-05-01T10:00:00Z" matches here, whereas
  // "2024-05-01T10:00:00" fails for lack of a zone and is matched by the next line in local time.
  if (auto t = base::ParseInLocation(base::RFC3339, s, local)) return *t;
  if (auto t = base::ParseInLocation(LocalDateTime, s, local)) return *t;
  return base::Fail(base::Errorf("invalid datetime {}", base::Quote(s)));
}

std::string NormalizeReferentTime(std::string_view raw) {
  if (raw.empty()) return std::string(raw);
  auto v = json::Parse(raw);
  std::string s;
  // Text that cannot be parsed or is not a string goes back untouched, leaving ParseOfficialTime
  // to judge it and report the error.
  if (!v || !json::Decode(*v, &s)) return std::string(raw);
  std::string t(base::TrimSpace(s));
  // Index 10 is the place right after a ten-character date, so "2024-05-01 10:00:00" becomes
  // "2024-05-01T10:00:00". Trimming has to come first, since a leading blank would shift that
  // position; the length test guards the index.
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  // Quoted again because ParseOfficialTime expects JSON text, not the bare date.
  return json::Quote(t);
}

// ---- Request ----

base::Result<Request> DecodeRequest(std::string_view body) {
  const json::Value doc = MIZO_TRY(json::Parse(body));
  return DecodeRequest(doc);
}

base::Result<Request> DecodeRequest(const json::Value& doc) {
  Request r;
  std::string date_time, issued, referent_dt;
  // Builds a member reader for one Text field. The inner lambda captures the pointer by value, as
  // a reference to the parameter would dangle once text_field returns; the pointer aims into r,
  // which outlives the read.
  auto text_field = [](Text* out) {
    return [out](const json::Value& v) -> base::Result<void> {
      *out = MIZO_TRY(DecodeText(v));
      return base::Ok();
    };
  };
  MIZO_TRY_VOID(
      json::ObjectReader("Request")
          .Raw("dateTime", &date_time)
          .Raw("dateAndTimeOfIssue", &issued)
          .Field("tin", &r.TIN)
          .Field("buyerId", text_field(&r.BuyerID))
          .Field("buyerCostCenterId", text_field(&r.BuyerCostCenterID))
          .Field("cashier", text_field(&r.Cashier))
          .Field("invoiceNumber", text_field(&r.InvoiceNumber))
          .Field("invoiceType",
                 [&r](const json::Value& v) -> base::Result<void> {
                   r.InvoiceType = MIZO_TRY(DecodeInvoiceType(v));
                   return base::Ok();
                 })
          .Field("transactionType",
                 [&r](const json::Value& v) -> base::Result<void> {
                   r.TransactionType = MIZO_TRY(DecodeTransactionType(v));
                   return base::Ok();
                 })
          .Field("payment",
                 [&r](const json::Value& v) {
                   return json::DecodeArray(v, &r.Payments, ReadPaymentInto,
                                            "[]fiscalization.Payment");
                 })
          .Field("items",
                 [&r](const json::Value& v) {
                   return json::DecodeArray(v, &r.Items, ReadItemInto, "[]fiscalization.Item");
                 })
          .Field("referentDocumentNumber", &r.ReferentDocumentNumber)
          .Raw("referentDocumentDT", &referent_dt)
          .Field("options",
                 [&r](const json::Value& v) -> base::Result<void> {
                   r.Options = MIZO_TRY(DecodeOptions(v));
                   return base::Ok();
                 })
          .Read(doc));
  r.DateTime = MIZO_TRY(ParseOfficialTime(date_time));
  r.DateAndTimeOfIssue = MIZO_TRY(ParseOfficialTime(issued));
  // Only this date goes through NormalizeReferentTime, so a blank in place of the "T" is accepted
  // here but not in the two dates above.
  base::Time referent = MIZO_TRY(ParseOfficialTime(NormalizeReferentTime(referent_dt)));
  // Left unset when absent, null or empty, so EncodeRequest omits the member and ReferentDT finds
  // nothing.
  if (!referent.IsZero()) r.ReferentDocumentDT = referent;
  return r;
}

void WritePayment(json::Writer& w, const Payment& p) {
  w.BeginObject();
  w.Key("amount").Number(p.Amount.String());
  w.Key("paymentType").Uint(static_cast<uint8_t>(p.Type));
  w.EndObject();
}

void WriteItem(json::Writer& w, const Item& item) {
  w.BeginObject();
  // Raw checks the quoted form and applies the writer's escaping (a "<"
  // becomes \u003c).
  w.Key("gtin").Raw(base::Quote(item.GTIN));
  w.Key("name").String(item.Name);
  w.Key("quantity").Number(item.Quantity.String());
  w.Key("labels").Strings(item.Labels);
  w.Key("unitPrice").Number(item.UnitPrice.String());
  w.Key("totalAmount").Number(item.TotalAmount.String());
  w.EndObject();
}

// The order of the keys is part of the canonical form. Moving, adding or renaming one changes the
// bytes, and with them everything derived from those bytes, such as the request digest.
base::Result<std::string> EncodeRequest(const Request& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("dateTime").Time(r.DateTime);
  w.Key("dateAndTimeOfIssue").Time(r.DateAndTimeOfIssue);
  w.Key("tin").String(r.TIN);
  w.OptString("buyerId", r.BuyerID);
  w.OptString("buyerCostCenterId", r.BuyerCostCenterID);
  w.OptString("cashier", r.Cashier);
  w.OptString("invoiceNumber", r.InvoiceNumber);
  w.Key("invoiceType").Uint(static_cast<uint8_t>(r.InvoiceType));
  w.Key("transactionType").Uint(static_cast<uint8_t>(r.TransactionType));
  // An empty list is left out rather than written as []; decoding a body without the member gives
  // the empty list again.
  if (!r.Payments.empty()) w.Key("payment").Array(r.Payments, WritePayment);
  if (!r.Items.empty()) w.Key("items").Array(r.Items, WriteItem);
  // The request's own field is written, not the result of ReferenceNumber, so a number set in
  // Reference never reaches the output.
  w.OptString("referentDocumentNumber", r.ReferentDocumentNumber);
  if (r.ReferentDocumentDT) {
    w.Key("referentDocumentDT").Time(*r.ReferentDocumentDT);
  }
  // The options object is written even when no flag is set, as {}. A flag appears only when true,
  // because a missing one decodes as false.
  w.Key("options").BeginObject();
  if (r.Options.OmitQRCode) w.Key("omitQRCodeGen").Bool(true);
  if (r.Options.OmitTextualRepresentation) w.Key("omitTextualRepresentation").Bool(true);
  w.EndObject();
  w.EndObject();
  // WriteItem returns nothing, so a GTIN that the writer rejected shows up as an error only here.
  return w.Finish();
}

}  // namespace mizo::fiscalization
