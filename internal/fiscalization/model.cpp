#include "internal/fiscalization/model.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <span>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/textcase.h"
#include "internal/fiscalization/request.h"
#include "internal/tax/decimal.h"

namespace mizo::fiscalization {

namespace json = base::json;

namespace {

constexpr std::string_view BadRequest = "Bad request";

// The official codes as this validation uses them.
constexpr std::string_view CodeUnknownLabel = "2310";
constexpr std::string_view CodeRequired = "2800";
constexpr std::string_view CodeCostCenterLength = "2801";
constexpr std::string_view CodeLength = "2803";
constexpr std::string_view CodeNoGroupAtReferent = "2804";
constexpr std::string_view CodeInvalid = "2805";
constexpr std::string_view CodeFormat = "2806";
constexpr std::string_view CodeNoItems = "2807";

// Length limits, in Unicode characters.
constexpr size_t MaxCashier = 50;
constexpr size_t MaxBuyerID = 20;
constexpr size_t MaxCostCenter = 50;
constexpr size_t MaxInvoiceNumber = 60;
constexpr size_t MaxReferentNumber = 50;
constexpr size_t ReferentUIDLength = 8;
constexpr size_t MaxItemName = 2048;
constexpr size_t MinGTIN = 8;
constexpr size_t MaxGTIN = 14;

// A member looked up in an object, with its name as the POS spelled it.
struct Sent {
  std::string_view name;               // as sent; meaningful only when found
  const json::Value* value = nullptr;  // null when the member is absent

  bool found() const { return value != nullptr; }
  // Found and not the literal null.
  bool present() const { return value != nullptr && !value->IsNull(); }
  // The name as sent when found, else the field's own name.
  std::string KeyOr(std::string_view own) const { return std::string(found() ? name : own); }
};

// The member whose name equals `name` without regard to letter case. When
// several do, the one the request decoder reads (Value::Find: the later
// one, whatever its spelling) is taken, so that findings name the value
// that would be decoded; else the first under Unicode case folding. `object`
// is an object or an empty table (null).
Sent FindSent(const json::Value& object, std::string_view name) {
  if (!object.IsObject()) return {};
  if (const json::Value* v = object.Find(name)) {
    for (const json::Member& m : object.Members()) {
      if (&m.value == v) return {m.name, v};
    }
  }
  for (const json::Member& m : object.Members()) {
    if (base::EqualFold(m.name, name)) return {m.name, &m.value};
  }
  return {};
}

// A JSON string as its text, null as the empty text, any other value as its
// JSON spelling (1.50 stays 1.50, true is true).
std::string StringValue(const json::Value& v) {
  if (v.IsString()) return v.Str();
  if (v.IsNull()) return {};
  return std::string(base::TrimSpace(v.Raw()));
}

size_t Chars(std::string_view s) { return base::RuneCount(s); }

// A decimal text (JSON number, or a string holding one) with `digits`
// fraction digits: no sign, no exponent, at most 18 digits in all.
std::optional<int64_t> ParseRaw(const json::Value& v, int digits) {
  std::string literal;
  if (!json::DecodeNumber(v, &literal)) return std::nullopt;
  auto n = tax::ParseScaled(literal, digits);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<int64_t> ParseAmountRaw(const json::Value& v) {
  return ParseRaw(v, tax::Amount::digits);
}
std::optional<int64_t> ParseQuantityRaw(const json::Value& v) {
  return ParseRaw(v, tax::Quantity::digits);
}

bool ZeroOrOne(const json::Value& v) {
  std::string s = StringValue(v);
  return s == "0" || s == "1";
}

std::string Index(std::string_view list, size_t i) { return fmt::format("{}[{}]", list, i); }

// The first character of `label`, as the label check compares it.
char32_t FirstRune(std::string_view label) { return base::DecodeRune(label).rune; }

// Only first characters are compared: the tax calculation compares whole
// labels later and refuses what slips through here.
bool LabelKnown(std::string_view label, const tax::Group& group) {
  if (label.empty()) return false;
  const char32_t first = FirstRune(label);
  for (const tax::Category& c : group.Categories) {
    for (const tax::TaxRate& r : c.Rates) {
      if (!r.Label.empty() && FirstRune(r.Label) == first) return true;
    }
  }
  return false;
}

class Validator {
 public:
  Validator(const std::vector<tax::Group>& groups, const base::Time& now)
      : groups_(groups), now_(now) {}

  std::optional<ModelErrors> Run(const json::Value& table) {
    if (!(table.IsObject() || table.IsNull())) return BodyFormatErrors();

    labels_ = tax::Active(groups_, now_);
    IssueDate(table);
    Payments(table);
    const auto transaction = Enum(table, "transactionType", TransactionTypeNames());
    const auto invoice = Enum(table, "invoiceType", InvoiceTypeNames());
    Cashier(table);
    BuyerAndCostCenter(table);
    OptionFlags(table);
    InvoiceNumber(table);
    const bool copy_or_refund = transaction == static_cast<uint8_t>(TransactionType::Refund) ||
                                invoice == static_cast<uint8_t>(InvoiceType::Copy);
    Referent(table, copy_or_refund);
    Items(table);

    if (errs_.ModelState.empty()) return std::nullopt;
    return std::move(errs_);
  }

 private:
  void Add(std::string property, std::string_view code) {
    errs_.Add(std::move(property), std::string(code));
  }

  // "dateAndTimeOfIssue" when present, else "dateTime"; decoded alone as a
  // request, so the rules are exactly the decoder's.
  void IssueDate(const json::Value& table) {
    Sent date = FindSent(table, "dateAndTimeOfIssue");
    std::string_view own = "dateAndTimeOfIssue";
    if (!date.present()) {
      date = FindSent(table, "dateTime");
      own = "dateTime";
    }
    if (!date.present()) return;
    auto r = DecodeRequest(fmt::format(R"({{"{}":{}}})", own, date.value->Raw()));
    if (!r || r->IssueTime().IsZero()) Add(std::string(date.name), CodeInvalid);
  }

  void Payments(const json::Value& table) {
    const Sent list = FindSent(table, "payment");
    if (!list.present()) return Add(list.KeyOr("payment"), CodeRequired);
    const std::string name(list.name);
    if (!list.value->IsArray()) return Add(name, CodeInvalid);
    const auto& entries = list.value->Items();
    if (entries.empty()) return Add(name, CodeInvalid);
    for (size_t i = 0; i < entries.size(); ++i) PaymentEntry(name, i, entries[i]);
  }

  void PaymentEntry(const std::string& list, size_t i, const json::Value& entry) {
    if (!entry.IsObject() && !entry.IsNull()) return Add(Index(list, i), CodeInvalid);
    const std::string prefix = Index(list, i) + ".";

    const Sent amount = FindSent(entry, "amount");
    if (!amount.present()) {
      Add(prefix + amount.KeyOr("amount"), CodeRequired);
    } else if (!ParseAmountRaw(*amount.value)) {
      Add(prefix + std::string(amount.name), CodeInvalid);
    }

    const Sent type = FindSent(entry, "paymentType");
    if (!type.present()) {
      Add(prefix + type.KeyOr("paymentType"), CodeRequired);
    } else {
      auto t = EnumFromJSON(*type.value, PaymentTypeNames());
      if (!t || *t >= PaymentTypeNames().size()) Add(prefix + std::string(type.name), CodeInvalid);
    }
  }

  // The value when the member holds a valid enumeration value, else none.
  std::optional<uint8_t> Enum(const json::Value& table, std::string_view own,
                              std::span<const std::string_view> names) {
    const Sent m = FindSent(table, own);
    if (!m.present()) {
      Add(m.KeyOr(own), CodeRequired);
      return std::nullopt;
    }
    auto n = EnumFromJSON(*m.value, names);
    if (!n || *n >= names.size()) {
      Add(std::string(m.name), CodeInvalid);
      return std::nullopt;
    }
    return *n;
  }

  void Cashier(const json::Value& table) {
    const Sent m = FindSent(table, "cashier");
    if (m.present() && Chars(StringValue(*m.value)) > MaxCashier) {
      Add(std::string(m.name), CodeLength);
    }
  }

  void BuyerAndCostCenter(const json::Value& table) {
    const Sent buyer = FindSent(table, "buyerId");
    if (buyer.present()) {
      const std::string id = StringValue(*buyer.value);
      if (id.empty()) {
        Add(std::string(buyer.name), CodeInvalid);
      } else if (Chars(id) > MaxBuyerID) {
        Add(std::string(buyer.name), CodeLength);
      }
    }
    const Sent center = FindSent(table, "buyerCostCenterId");
    if (!center.present()) return;
    const std::string text = StringValue(*center.value);
    if (text.empty()) {
      Add(std::string(center.name), CodeInvalid);
    } else if (Chars(text) > MaxCostCenter) {
      Add(std::string(center.name), CodeCostCenterLength);
    } else if (!buyer.present()) {
      // A cost center belongs to a buyer; an invalid buyer ID was reported
      // above already.
      Add(buyer.KeyOr("buyerId"), CodeRequired);
    }
  }

  // Only 0 and 1, as numbers or strings: the decoder's wider reading of
  // the flags (true, 1.0) is refused here.
  void OptionFlags(const json::Value& table) {
    const Sent options = FindSent(table, "options");
    if (!options.present() || !options.value->IsObject()) return;
    for (std::string_view own : {"omitQRCodeGen", "omitTextualRepresentation"}) {
      const Sent flag = FindSent(*options.value, own);
      if (flag.found() && !ZeroOrOne(*flag.value)) {
        Add(fmt::format("{}.{}", options.name, flag.name), CodeInvalid);
      }
    }
  }

  void InvoiceNumber(const json::Value& table) {
    const Sent m = FindSent(table, "invoiceNumber");
    if (!m.present()) return;
    const std::string text = StringValue(*m.value);
    if (text.empty()) {
      Add(std::string(m.name), CodeInvalid);
    } else if (Chars(text) > MaxInvoiceNumber) {
      Add(std::string(m.name), CodeLength);
    }
  }

  void Referent(const json::Value& table, bool copy_or_refund) {
    const Sent number = FindSent(table, "referentDocumentNumber");
    const size_t before = errs_.ModelState.size();
    if (copy_or_refund && !number.present()) {
      Add(number.KeyOr("referentDocumentNumber"), CodeRequired);
    } else if (number.present()) {
      ReferentNumber(std::string(number.name), StringValue(*number.value));
    }
    const bool number_failed = errs_.ModelState.size() != before;
    const bool number_given = number.present() && !StringValue(*number.value).empty();

    const Sent date = FindSent(table, "referentDocumentDT");
    if (!date.present() || number_failed) return;
    if (!number_given) return Add(number.KeyOr("referentDocumentNumber"), CodeRequired);
    ReferentDate(std::string(date.name), *date.value);
  }

  // The form of the invoice numbers this system issues: requesting UID,
  // signing UID and counter joined by "-".
  void ReferentNumber(const std::string& name, std::string_view text) {
    if (text.empty()) return Add(name, CodeRequired);
    if (Chars(text) > MaxReferentNumber) return Add(name, CodeLength);
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      size_t dash = text.find('-', start);
      parts.push_back(text.substr(start, dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (parts.size() != 3 || Chars(parts[0]) != ReferentUIDLength ||
        Chars(parts[1]) != ReferentUIDLength) {
      Add(name, CodeFormat);
    }
  }

  // Labels of a referent invoice are those of the group in force at its
  // date, so that a refund of an old invoice uses the old labels.
  void ReferentDate(const std::string& name, const json::Value& raw) {
    auto r = DecodeRequest(fmt::format(R"({{"referentDocumentDT":{}}})", raw.Raw()));
    std::optional<base::Time> at;
    if (r) at = r->ReferentDT();
    if (!at) return Add(name, CodeInvalid);
    std::optional<tax::Group> group = tax::Active(groups_, *at);
    if (!group) return Add(name, CodeNoGroupAtReferent);
    labels_ = std::move(group);
    if (!at->Before(now_)) Add(name, CodeInvalid);
  }

  void Items(const json::Value& table) {
    const Sent list = FindSent(table, "items");
    if (!list.present()) return Add(list.KeyOr("items"), CodeRequired);
    const std::string name(list.name);
    if (!list.value->IsArray()) return Add(name, CodeInvalid);
    const auto& entries = list.value->Items();
    if (entries.empty()) return Add(name, CodeNoItems);
    for (size_t i = 0; i < entries.size(); ++i) ItemEntry(name, i, entries[i]);
  }

  void ItemEntry(const std::string& list, size_t i, const json::Value& entry) {
    if (!entry.IsObject() && !entry.IsNull()) return Add(Index(list, i), CodeInvalid);
    const std::string prefix = Index(list, i) + ".";

    const Sent name = FindSent(entry, "name");
    const std::string name_text = name.present() ? StringValue(*name.value) : std::string();
    if (name_text.empty()) {
      Add(prefix + name.KeyOr("name"), CodeRequired);
    } else if (Chars(name_text) > MaxItemName) {
      Add(prefix + std::string(name.name), CodeInvalid);
    }

    const Sent gtin = FindSent(entry, "gtin");
    if (gtin.present()) {
      const size_t n = Chars(StringValue(*gtin.value));
      if (n < MinGTIN || n > MaxGTIN) Add(prefix + std::string(gtin.name), CodeLength);
    }

    const Sent quantity = FindSent(entry, "quantity");
    if (!quantity.present()) {
      Add(prefix + quantity.KeyOr("quantity"), CodeRequired);
    } else if (auto q = ParseQuantityRaw(*quantity.value); !q || *q == 0) {
      Add(prefix + std::string(quantity.name), CodeInvalid);
    }

    const Sent price = FindSent(entry, "unitPrice");
    if (!price.present()) {
      Add(prefix + price.KeyOr("unitPrice"), CodeRequired);
    } else if (!ParseAmountRaw(*price.value)) {
      Add(prefix + std::string(price.name), CodeInvalid);
    }

    Labels(prefix, FindSent(entry, "labels"));

    const Sent total = FindSent(entry, "totalAmount");
    if (!total.present()) {
      Add(prefix + total.KeyOr("totalAmount"), CodeRequired);
    } else if (auto t = ParseAmountRaw(*total.value); !t || *t > tax::MaxAPDUAmount) {
      Add(prefix + std::string(total.name), CodeInvalid);
    }
  }

  void Labels(const std::string& prefix, const Sent& labels) {
    if (!labels.present()) return Add(prefix + labels.KeyOr("labels"), CodeRequired);
    const std::string path = prefix + std::string(labels.name);
    if (!labels.value->IsArray()) return Add(path, CodeRequired);
    const auto& list = labels.value->Items();
    if (list.empty()) return Add(path, CodeLength);
    std::set<std::string> seen;
    bool duplicate = false;
    for (size_t j = 0; j < list.size(); ++j) {
      std::string label = base::ToUpper(StringValue(list[j]));
      if (labels_ && !LabelKnown(label, *labels_)) {
        Add(Index(path, j), CodeUnknownLabel);
      } else if (seen.contains(label)) {
        duplicate = true;
      }
      seen.insert(std::move(label));
    }
    if (duplicate) Add(path, CodeInvalid);
  }

  const std::vector<tax::Group>& groups_;
  const base::Time now_;
  // The group whose labels items are checked against; none: not checked.
  std::optional<tax::Group> labels_;
  ModelErrors errs_;
};

}  // namespace

void ModelErrors::Add(std::string property, std::string code) {
  Message = BadRequest;
  ModelState.push_back(ModelError{std::move(property), {std::move(code)}});
}

std::string ModelErrors::FirstCode() const {
  for (const ModelError& e : ModelState) {
    if (!e.Errors.empty()) return e.Errors.front();
  }
  return {};
}

void ModelErrors::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("message").String(Message);
  w.Key("modelState").Array(ModelState, [](json::Writer& w, const ModelError& e) {
    w.BeginObject();
    w.Key("property").String(e.Property);
    w.Key("errors").Strings(e.Errors);
    w.EndObject();
  });
  w.EndObject();
}

std::string EncodeModelErrors(const ModelErrors& errors) {
  json::Writer w;
  errors.WriteJSON(w);
  // Only strings and arrays are written: the writer cannot fail here.
  return w.Finish().value();
}

ModelErrors BodyFormatErrors() {
  ModelErrors errs;
  errs.Add("", std::string(CodeFormat));
  return errs;
}

std::optional<ModelErrors> ValidateModel(std::string_view body,
                                         const std::vector<tax::Group>& groups,
                                         const base::Time& now) {
  auto doc = json::Parse(body);
  if (!doc) return BodyFormatErrors();
  return Validator(groups, now).Run(*doc);
}

std::optional<ModelErrors> ValidateModel(const base::json::Value& doc, const std::vector<tax::Group>& groups,
                                         const base::Time& now) {
  return Validator(groups, now).Run(doc);
}

}  // namespace mizo::fiscalization
