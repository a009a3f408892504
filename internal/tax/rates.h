// Tax rate groups: which tax labels exist from an instant on, their
// categories and rates, as TaxCore assigns them to a card.
//
// JSON form (the stored file and every exchange of groups): an array of
//   {"validFrom":"2024-01-01T00:00:00+01:00","groupId":7,"taxCategories":[
//     {"name":"VAT","categoryType":0,"taxRates":[{"rate":20,"label":"A"}],
//      "orderId":1}]}
// "validFrom" keeps the zone offset it arrived with. A rate is written by
// TrimRateDecimal as a bare number and read only from a JSON number whose
// literal text parses exactly with 4 fraction digits (20, 20.0 and 20.0000
// read; 2e1, -5 and 20.00005 do not). Member names are matched in any letter
// case and unknown members are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/storage/memo.h"
#include "internal/tax/decimal.h"

namespace mizo::tax {

// Only TaxOnNet, TaxOnTotal and AmountPerQuantity are valid; other values
// can arrive in JSON and are refused by ValidateGroup.
using CategoryType = int64_t;
// A percentage of the amount net of all percentage taxes.
inline constexpr CategoryType TaxOnNet = 0;
// A percentage of the amount that already includes the TaxOnNet taxes.
inline constexpr CategoryType TaxOnTotal = 1;
// A currency amount per unit of quantity, taken off the item total first.
inline constexpr CategoryType AmountPerQuantity = 2;

struct TaxRate {
  std::string Label;  // unique within its group
  tax::Rate Rate;

  friend bool operator==(const TaxRate&, const TaxRate&) = default;
};

struct Category {
  std::string Name;
  CategoryType Type = 0;
  std::vector<TaxRate> Rates;
  // 1..255. Categories sharing an id have their amounts merged.
  uint8_t OrderID = 0;

  friend bool operator==(const Category&, const Category&) = default;
};

struct Group {
  base::Time ValidFrom;  // required; zero when "validFrom" was missing
  uint64_t GroupID = 0;
  std::vector<Category> Categories;

  friend bool operator==(const Group&, const Group&) = default;
};

// The rules of a well-formed group, checked in order; the first failure is
// returned.
base::Result<void> ValidateGroup(const Group& group);

// JSON of a list of groups, in the form above. Fails only for a validFrom
// whose year JSON cannot carry (outside 0..9999).
base::Result<std::string> EncodeGroups(const std::vector<Group>& groups);
// One group in that form, into a document being written.
void WriteJSON(base::json::Writer& w, const Group& group);
base::Result<std::vector<Group>> DecodeGroups(std::string_view json);

// The groups of each card and environment in ROOT/state/UID/tax-rates-ENV.json.
// Usable from any thread. Copies of a store share the groups last decoded
// from each file, used only while the file is still the one they were read
// from (storage::FileMemo), so a save through any store or process is seen
// by the next Load. Writes are atomic, so readers always see a whole file;
// of two concurrent saves the last rename wins.
struct Store {
  std::string Root;  // the data directory
  // Shared by the copies of this store; never null. A rates file holds a
  // few groups; 4 MiB is far above any TaxCore sends.
  std::shared_ptr<storage::FileMemo<std::vector<Group>>> Memory =
      std::make_shared<storage::FileMemo<std::vector<Group>>>(4 << 20);

  // Validates every group, sorts them stably by ValidFrom and then GroupID,
  // and replaces the file (mode 0600). Nothing is written on error.
  base::Result<void> Save(std::string_view uid, std::string_view environment,
                          std::vector<Group> groups) const;
  // The stored groups, unvalidated; none and no error when there is no file.
  base::Result<std::vector<Group>> Load(std::string_view uid, std::string_view environment) const;
  // Load's groups without a copy; never null on success.
  base::Result<std::shared_ptr<const std::vector<Group>>> Shared(std::string_view uid,
                                                                 std::string_view environment) const;
  // Where the groups of that card and environment are kept.
  std::string Path(std::string_view uid, std::string_view environment) const;
};

// The group in force at `at`: the latest ValidFrom not after `at` (compared
// as instants), a tie going to the larger GroupID and then to the earlier in
// the list. None when every group starts later.
std::optional<Group> Active(const std::vector<Group>& groups, const base::Time& at);

}  // namespace mizo::tax
