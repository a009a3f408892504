// libFuzzer target for what an invoice body meets first (built and run by
// scripts/fuzz): the model validation, the request decoding and writing, and
// the invoice diagnosis. Besides memory safety it checks:
// - the model validation gives the body-format record exactly for bodies
//   that are not a JSON object (or null), and otherwise well-formed findings
//   with one known code each, whose JSON form reads back;
// - the diagnosis agrees with the JSON reader on syntax and with the decoder
//   on whether the body decodes;
// - a decoded request's written form is canonical: it decodes and writes
//   back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/fiscalization/diagnose.h"
#include "internal/fiscalization/model.h"
#include "internal/fiscalization/request.h"

namespace fiscalization = mizo::fiscalization;
namespace json = mizo::base::json;
namespace tax = mizo::tax;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "model_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

tax::Group MakeGroup(std::string_view valid_from, uint64_t id, std::vector<std::string> labels) {
  tax::Group g;
  g.ValidFrom = mizo::base::ParseRFC3339(valid_from).value();
  g.GroupID = id;
  tax::Category c{.Name = "VAT", .Type = tax::TaxOnNet, .Rates = {}, .OrderID = 1};
  for (auto& l : labels) c.Rates.push_back({std::move(l), tax::Rate{200000}});
  g.Categories.push_back(std::move(c));
  return g;
}

const std::vector<tax::Group>& Groups() {
  static const auto* groups = new std::vector<tax::Group>{
      MakeGroup("2020-01-01T00:00:00Z", 1, {"A", "Ж"}),
      MakeGroup("2024-01-01T00:00:00+01:00", 2, {"A", "B", ""}),
  };
  return *groups;
}

void CheckModel(std::string_view in) {
  static const mizo::base::Time now = mizo::base::ParseRFC3339("2024-06-01T12:00:00Z").value();
  auto errs = fiscalization::ValidateModel(in, Groups(), now);
  auto doc = json::Parse(in);
  const bool object = doc && (doc->IsObject() || doc->IsNull());
  if (!object) {
    Check(errs && *errs == fiscalization::BodyFormatErrors(), "non-objects give the format record");
    return;
  }
  if (!errs) return;
  static const std::set<std::string> codes = {"2310", "2800", "2801", "2803",
                                              "2804", "2805", "2806", "2807"};
  Check(errs->Message == "Bad request" && !errs->ModelState.empty(), "findings are announced");
  for (const fiscalization::ModelError& e : errs->ModelState) {
    Check(e.Errors.size() == 1 && codes.contains(e.Errors[0]), "one known code per finding");
  }
  Check(errs->FirstCode() == errs->ModelState[0].Errors[0], "FirstCode is the first finding's");
  Check(json::Valid(fiscalization::EncodeModelErrors(*errs)), "model errors write valid JSON");
}

void CheckDecoding(std::string_view in, bool with_labels) {
  auto request = fiscalization::DecodeRequest(in);
  static const std::set<std::string> labels = {"A", "B", "Ж"};
  const std::string id(in.substr(0, in.size() % 40));
  fiscalization::InvoiceDiagnosis d = fiscalization::DiagnoseInvoice(
      in, with_labels ? std::optional(labels) : std::nullopt, id);
  Check(d.JSONSyntaxValid == json::Valid(in), "diagnosis agrees on syntax");
  Check(d.InvoiceType.empty() == !request.has_value(), "diagnosis agrees on decoding");
  for (const fiscalization::FieldIssue& issue : d.FieldIssues) {
    Check(!issue.Field.empty() && !issue.Reason.empty(), "issues name field and reason");
    Check(issue.Value.size() <= 160 || issue.Reason == "unknown_tax_label",
          "decoding messages are cut");
  }
  if (!request) return;

  (void)request->Validate();
  auto written = fiscalization::EncodeRequest(*request);
  if (!written) return;  // a GTIN without a JSON form
  auto again = fiscalization::DecodeRequest(*written);
  Check(again.has_value(), "the written form decodes");
  auto rewritten = fiscalization::EncodeRequest(*again);
  Check(rewritten && *rewritten == *written, "the written form is canonical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckModel(in);
  CheckDecoding(in, size % 2 == 0);
  return 0;
}
