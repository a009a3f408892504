// Model validation of a raw invoice body with the official four-digit codes.
//
// ValidateModel judges the JSON body of an invoice request member by member,
// before it is decoded, and collects every finding as a property path and an
// official code, the way the TaxCore SDC API reports a bad request model. It
// is the first thing a POS body meets, so it never fails and never trusts
// the body: anything that is wrong becomes a finding.
//
// Property paths use the member names as the POS spelled them (Payment,
// items[2].unitPrice, options.omitQRCodeGen), or the field's own name when
// the member is absent; the empty path stands for the body as a whole.
// Lengths are counted in Unicode characters here (the structural check of
// Request::Validate counts bytes).
//
// Codes produced: 2310 unknown tax label, 2800 required member missing,
// 2801 buyer cost center too long, 2803 wrong length, 2804 no tax rate group
// at the referent date, 2805 invalid value, 2806 body not an object or
// referent number of the wrong form, 2807 no items.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/tax/rates.h"

namespace mizo::fiscalization {

// One finding: the member concerned and its official codes (exactly one
// code for every finding made here).
struct ModelError {
  std::string Property;             // "property"
  std::vector<std::string> Errors;  // "errors"

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// The answer body of a refused invoice request:
//   {"message":"Bad request","modelState":[{"property":"items","errors":["2800"]}]}
// Both members are always written; findings keep the order they were made.
struct ModelErrors {
  std::string Message;                 // "message": "Bad request" once a finding was added
  std::vector<ModelError> ModelState;  // "modelState"

  // Appends the finding (property, [code]) and sets Message.
  void Add(std::string property, std::string code);
  // The first code of the first finding that has one; empty when none.
  std::string FirstCode() const;
  // Writes the JSON form above as one value into `w`.
  void WriteJSON(base::json::Writer& w) const;

  friend bool operator==(const ModelErrors&, const ModelErrors&) = default;
};

// The compact JSON form of `errors`.
std::string EncodeModelErrors(const ModelErrors& errors);

// The record for a body that cannot be taken as a request at all: one
// finding with the empty property and code 2806.
ModelErrors BodyFormatErrors();

// All findings about `body`, or none when the model is valid. `groups` are
// the card's stored tax rate groups: item labels are checked against the one
// in force at `now` (or at the referent date, when one is given); without a
// group in force the labels are not checked. `now` is the fiscalization
// clock's current instant.
std::optional<ModelErrors> ValidateModel(std::string_view body,
                                         const std::vector<tax::Group>& groups,
                                         const base::Time& now);
// The same for a body already parsed.
std::optional<ModelErrors> ValidateModel(const base::json::Value& doc, const std::vector<tax::Group>& groups,
                                         const base::Time& now);

}  // namespace mizo::fiscalization
