// The invoice request that a POS application posts, its JSON decoding and
// its canonical written form.
//
// Decoding is lenient where POS applications differ (member names in any
// letter case, enumerations by name or number, amounts as numbers or numeric
// strings, dates with or without a zone offset) and exact where money is
// concerned: amounts and quantities are read from the JSON literal text,
// never through a floating-point number.
//
// The written form (EncodeRequest) is canonical: the request digest, the
// sign intent and the audit package are made from it, and it decodes back
// into an equal request (apart from ID and Reference), whose written form is
// the same bytes again.
//
// All records are plain values; every function here is pure and may run in
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/tax/decimal.h"

namespace mizo::fiscalization {

// Enumerations are read from a name in any letter case or from a number
// 0..255, and written as the number. Numbers outside the named values are
// kept; Valid tells them apart (Validate refuses them).
enum class InvoiceType : uint8_t { Normal, ProForma, Copy, Training, Advance };
enum class TransactionType : uint8_t { Sale, Refund };
enum class PaymentType : uint8_t { Other, Cash, Card, Check, WireTransfer, Voucher, MobileMoney };

bool Valid(InvoiceType t);
bool Valid(TransactionType t);
bool Valid(PaymentType t);

// The names in number order: "Normal", "ProForma", ...
std::span<const std::string_view> InvoiceTypeNames();
std::span<const std::string_view> TransactionTypeNames();
std::span<const std::string_view> PaymentTypeNames();

// A lenient text member (buyer id, cost center, cashier, POS invoice
// number): read from any JSON scalar, written as a JSON string.
using Text = std::string;

struct Payment {
  tax::Amount Amount;
  PaymentType Type = PaymentType::Other;

  friend bool operator==(const Payment&, const Payment&) = default;
};

struct Item {
  std::string GTIN;
  std::string Name;
  tax::Quantity Quantity;
  // Upper case after decoding. Absent (not given or null) is kept apart from
  // empty because it is written differently (null against []).
  std::optional<std::vector<std::string>> Labels;
  tax::Amount UnitPrice;
  tax::Amount TotalAmount;  // including taxes

  friend bool operator==(const Item&, const Item&) = default;
};

struct Options {
  bool OmitQRCode = false;                 // "omitQRCodeGen"
  bool OmitTextualRepresentation = false;  // "omitTextualRepresentation"

  friend bool operator==(const Options&, const Options&) = default;
};

// Never read from or written to JSON; where set it takes precedence over the
// referent fields of the request.
struct ReferenceDocument {
  std::string Number;
  std::optional<base::Time> DateTime;

  friend bool operator==(const ReferenceDocument&, const ReferenceDocument&) = default;
};

// Instants keep the zone offset they were given in; one given without an
// offset is in the service's local zone. An instant not given is the zero
// time.
struct Request {
  std::string ID;  // the HTTP RequestId header, set after decoding
  base::Time DateTime;
  base::Time DateAndTimeOfIssue;
  std::string TIN;
  Text BuyerID;
  Text BuyerCostCenterID;
  Text Cashier;
  Text InvoiceNumber;  // the POS's own document number
  fiscalization::InvoiceType InvoiceType = InvoiceType::Normal;
  fiscalization::TransactionType TransactionType = TransactionType::Sale;
  std::vector<Payment> Payments;
  std::vector<Item> Items;
  ReferenceDocument Reference;
  std::string ReferentDocumentNumber;
  std::optional<base::Time> ReferentDocumentDT;
  fiscalization::Options Options;

  // DateAndTimeOfIssue unless it is zero, else DateTime.
  base::Time IssueTime() const;
  // A copy invoice or a refund: both need a referent document.
  bool CopyOrRefund() const;
  // Reference.Number when set, else ReferentDocumentNumber.
  std::string ReferenceNumber() const;
  // Reference.DateTime, else ReferentDocumentDT, each only when not zero.
  std::optional<base::Time> ReferentDT() const;

  // The structural check before signing: nil when the request may be
  // signed, else the first rule that fails, in English. Lengths are bytes.
  base::Result<void> Validate() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// A whole request from its JSON body. ID and Reference come out empty.
base::Result<Request> DecodeRequest(std::string_view body);
// The same from the body already parsed.
base::Result<Request> DecodeRequest(const base::json::Value& doc);

// The canonical written form. Fails only for an item whose GTIN quoting is
// not valid JSON (see WriteItem).
base::Result<std::string> EncodeRequest(const Request& request);

// Member readers, as the request reader applies them to one member value; a
// JSON null and an absent Value are handled as the member's rules say.
base::Result<Text> DecodeText(const base::json::Value& v);
base::Result<InvoiceType> DecodeInvoiceType(const base::json::Value& v);
base::Result<TransactionType> DecodeTransactionType(const base::json::Value& v);
base::Result<PaymentType> DecodePaymentType(const base::json::Value& v);
base::Result<Payment> DecodePayment(const base::json::Value& v);
base::Result<Item> DecodeItem(const base::json::Value& v);
base::Result<Options> DecodeOptions(const base::json::Value& v);

// The common enumeration reader: a JSON string is a name (Unicode simple case
// folding; "unknown enum value %q" when none matches), anything else a JSON
// integer 0..255; null and absent give 0.
base::Result<uint8_t> EnumFromJSON(const base::json::Value& v,
                                   std::span<const std::string_view> names);

// The reader of "dateTime", "dateAndTimeOfIssue" and "referentDocumentDT",
// given the member's raw JSON text (empty when absent): RFC 3339 with "Z" or
// an offset, or the same without zone read in local time; absent, null and
// "" give the zero time.
base::Result<base::Time> ParseOfficialTime(std::string_view raw);
// Prepares a raw "referentDocumentDT": a JSON string is trimmed and a blank
// between date and time becomes "T"; other values pass unchanged.
std::string NormalizeReferentTime(std::string_view raw);

// {"amount":12.5000,"paymentType":1}
void WritePayment(base::json::Writer& w, const Payment& p);
// {"gtin":G,"name":S,"quantity":1.500,"labels":["A"],"unitPrice":U,"totalAmount":T}
// G is the GTIN in Go's %q quoting; a GTIN with a character that quoting
// escapes as \a, \v, \x.. or \U........ is not valid JSON and fails the
// writer, so the request that holds it cannot be written.
void WriteItem(base::json::Writer& w, const Item& item);

}  // namespace mizo::fiscalization
