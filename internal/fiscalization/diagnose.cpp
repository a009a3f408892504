/*
 * Turns an invoice body into a description plus a list of findings, in stages: request id length,
 * JSON syntax, decoding, then checks on the decoded request. A syntax or decoding failure ends the
 * run with one finding of its own, so the type names stay empty and the counts stay 0. After a
 * successful decode the remaining checks run to the end and append to the same list, which
 * therefore keeps the order of the checks. The limits are compared inclusively and count bytes.
 */
#include "internal/fiscalization/diagnose.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/textcase.h"
#include "internal/fiscalization/request.h"

namespace mizo::fiscalization {

namespace {

constexpr size_t MaxRequestIDBytes = 32;
constexpr size_t MaxItemNameBytes = 2048;
constexpr size_t MinGTINBytes = 8;
constexpr size_t MaxGTINBytes = 14;
// Longest decoding message kept in a finding, in bytes.
constexpr size_t MaxMessageBytes = 160;

// An issue with the fields not given left empty.
FieldIssue Issue(std::string field, std::string reason, std::string value = {},
                 std::string actual = {}, std::string max = {}) {
  return FieldIssue{std::move(field), std::move(reason), std::move(value), std::move(actual),
                    std::move(max)};
}

template <typename Enum>
std::string TypeName(Enum value, std::span<const std::string_view> names) {
  // A negative value would turn into a huge size_t, so this one bound covers both ends of the
  // table.
  const auto n = static_cast<size_t>(value);
  return n < names.size() ? std::string(names[n]) : std::string("Unknown");
}

// A decoding failure, classified by the words of its message: the decoder's
// date messages say "datetime" and its number messages "decimal" or
// "number", and type errors name the field after "field ".
FieldIssue DecodingIssue(const std::string& message) {
  // The lower-case copy serves the word search alone; the finding keeps the message in its
  // original case.
  const std::string lower = base::ToLower(message);
  const auto has = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  FieldIssue issue;
  issue.Value = message.substr(0, MaxMessageBytes);
  // The date test comes first because a message quotes the rejected text: a date given as "number"
  // yields a message with both words and must still count as a date.
  if (has("datetime")) {
    issue.Field = "dateAndTimeOfIssue";
    issue.Reason = "invalid_datetime";
  } else if (has("amount") || has("number") || has("decimal") || has("precision")) {
    // A message such as invalid decimal "1e3" names no field, so the finding names the group of
    // fields instead.
    issue.Field = "(amount/quantity)";
    issue.Reason = "invalid_number_format";
  } else {
    // The original message is passed, not the lower-case copy, so that "Request.tin" keeps its
    // capitals.
    issue.Field = FieldFromUnmarshalError(message);
    issue.Reason = "invalid_type_or_format";
  }
  return issue;
}

// The checks do not exclude each other, so one item can add several findings, in the order name,
// quantity, GTIN, labels. The path, such as "items[3]", is the prefix of each.
void CheckItem(const Item& item, const std::string& path,
               const std::optional<std::set<std::string>>& known_labels,
               std::vector<FieldIssue>& issues) {
  if (item.Name.empty()) {
    issues.push_back(Issue(path + ".name", "required"));
  } else if (item.Name.size() > MaxItemNameBytes) {
    issues.push_back(Issue(path + ".name", "max_length", {}, std::to_string(item.Name.size()),
                           std::to_string(MaxItemNameBytes)));
  }
  if (item.Quantity.value <= 0) {
    issues.push_back(Issue(path + ".quantity", "invalid_quantity"));
  }
  // The GTIN is optional, and its length alone is looked at: 8 to 14 bytes pass, 7 and 15 are
  // reported with the measured length.
  if (!item.GTIN.empty() && (item.GTIN.size() < MinGTINBytes || item.GTIN.size() > MaxGTINBytes)) {
    issues.push_back(Issue(path + ".gtin", "invalid_gtin", {}, std::to_string(item.GTIN.size())));
  }
  if (!item.Labels || item.Labels->empty()) {
    issues.push_back(Issue(path + ".labels", "required"));
  }
  // Must stand before the loop, which dereferences both. Absent labels have already been reported
  // as required.
  if (!known_labels || !item.Labels) return;
  for (size_t j = 0; j < item.Labels->size(); ++j) {
    const std::string& label = (*item.Labels)[j];
    if (!known_labels->contains(label)) {
      issues.push_back(Issue(fmt::format("{}.labels[{}]", path, j), "unknown_tax_label", label));
    }
  }
}

}  // namespace

std::string FieldFromUnmarshalError(std::string_view message) {
  constexpr std::string_view marker = "field ";
  const size_t at = message.find(marker);
  if (at == std::string_view::npos) return "(body)";
  std::string_view field = message.substr(at + marker.size());
  // A blank directly after the marker does not end the name, otherwise the result would be cut to
  // nothing.
  if (size_t space = field.find(' '); space != std::string_view::npos && space > 0) {
    field = field.substr(0, space);
  }
  while (!field.empty() && field.front() == '"') field.remove_prefix(1);
  while (!field.empty() && field.back() == '"') field.remove_suffix(1);
  return std::string(field);
}

InvoiceDiagnosis DiagnoseInvoice(std::string_view body,
                                 const std::optional<std::set<std::string>>& known_labels,
                                 std::string_view request_id) {
  InvoiceDiagnosis d;
  d.RequestID = std::string(request_id);
  // A long id does not stop the diagnosis, and it is kept whole in the result.
  if (request_id.size() > MaxRequestIDBytes) {
    d.FieldIssues.push_back(Issue("requestId", "max_length", {}, std::to_string(request_id.size()),
                                  std::to_string(MaxRequestIDBytes)));
  }
  // Syntax is tested apart from decoding so that a malformed body and a well-formed one with wrong
  // types give different findings.
  if (!base::json::Valid(body)) {
    d.FieldIssues.push_back(Issue("(body)", "invalid_json"));
    return d;
  }
  d.JSONSyntaxValid = true;

  auto decoded = DecodeRequest(body);
  if (!decoded) {
    d.FieldIssues.push_back(DecodingIssue(decoded.error().Message()));
    return d;
  }
  const Request& r = *decoded;
  d.InvoiceType = TypeName(r.InvoiceType, InvoiceTypeNames());
  d.TransactionType = TypeName(r.TransactionType, TransactionTypeNames());
  d.ItemsCount = static_cast<int64_t>(r.Items.size());
  d.PaymentsCount = static_cast<int64_t>(r.Payments.size());
  d.HasBuyerID = !r.BuyerID.empty();
  d.HasReferentDocument = !r.ReferenceNumber().empty();

  // An undefined number can decode without error, so it is caught here; its name was already set
  // to "Unknown" above.
  if (!Valid(r.InvoiceType)) d.FieldIssues.push_back(Issue("invoiceType", "unknown_enum"));
  if (!Valid(r.TransactionType)) {
    d.FieldIssues.push_back(Issue("transactionType", "unknown_enum"));
  }
  if (r.Items.empty()) d.FieldIssues.push_back(Issue("items", "empty"));
  if (r.Payments.empty()) d.FieldIssues.push_back(Issue("payment", "empty"));
  for (size_t i = 0; i < r.Items.size(); ++i) {
    CheckItem(r.Items[i], fmt::format("items[{}]", i), known_labels, d.FieldIssues);
  }
  return d;
}

}  // namespace mizo::fiscalization
