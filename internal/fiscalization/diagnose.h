// Invoice diagnosis for the analyzer trace: what a POS body is and what
// looks wrong in it, field by field.
//
// DiagnoseInvoice decides nothing: the model validation and the request
// validation alone refuse requests, and a request can be refused for a
// reason the diagnosis does not look at. It never fails; every problem is a
// FieldIssue. Lengths here are bytes.
//
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mizo::fiscalization {

// One finding; unused fields are empty.
struct FieldIssue {
  std::string Field;   // path in the request: "items[0].labels[1]", "(body)"
  std::string Reason;  // lower-case word: "max_length", "invalid_json", ...
  std::string Value;   // the offending value or decoding message
  std::string Actual;  // a measured length, in decimal
  std::string Max;     // the limit, in decimal

  friend bool operator==(const FieldIssue&, const FieldIssue&) = default;
};

struct InvoiceDiagnosis {
  bool JSONSyntaxValid = false;
  // "Normal" .. "Advance" or "Unknown"; empty when the body did not decode.
  std::string InvoiceType;
  // "Sale", "Refund" or "Unknown"; empty when the body did not decode.
  std::string TransactionType;
  int64_t ItemsCount = 0;
  int64_t PaymentsCount = 0;
  bool HasBuyerID = false;
  // A referent document number is given (a referent date alone does not
  // count).
  bool HasReferentDocument = false;
  std::string RequestID;                // as given by the caller
  std::vector<FieldIssue> FieldIssues;  // in the order they were found

  friend bool operator==(const InvoiceDiagnosis&, const InvoiceDiagnosis&) = default;
};

// Diagnoses `body` as the invoice endpoint would decode it. `known_labels`
// are the tax labels in force; without them labels are not checked.
InvoiceDiagnosis DiagnoseInvoice(std::string_view body,
                                 const std::optional<std::set<std::string>>& known_labels,
                                 std::string_view request_id);

// The field a decoding message names after the word "field ", without
// quotes ("Request.tin" from "... into Go struct field Request.tin of type
// string"); "(body)" when it names none.
std::string FieldFromUnmarshalError(std::string_view message);

}  // namespace mizo::fiscalization
