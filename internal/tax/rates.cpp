/*
 * Converts tax rate groups to and from JSON, checks them, keeps them in one file per card and
 * environment, and picks the group in force at an instant. Save validates, sorts, encodes and then
 * replaces the file; Shared reads it back through the memo, and Load copies what Shared returns.
 * Decoding checks only shape and syntax, so loaded groups may still break the rules of
 * ValidateGroup. Rates pass between text and integer without floating point.
 */
#include "internal/tax/rates.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"
#include "internal/storage/layout.h"

namespace mizo::tax {

namespace json = base::json;

namespace {

void WriteRate(json::Writer& w, const TaxRate& r) {
  w.BeginObject();
  w.Key("rate").Number(TrimRateDecimal(r.Rate));
  w.Key("label").String(r.Label);
  w.EndObject();
}

void WriteCategory(json::Writer& w, const Category& c) {
  w.BeginObject();
  w.Key("name").String(c.Name);
  w.Key("categoryType").Int(c.Type);
  w.Key("taxRates").Array(c.Rates, WriteRate);
  w.Key("orderId").Uint(c.OrderID);
  w.EndObject();
}

// A rate is only ever read from the exact literal of a JSON number.
base::Result<void> ReadRateValue(const json::Value& v, Rate* out) {
  // A quoted "20" is refused as the wrong type, although its text would parse.
  if (v.present() && !v.IsNull() && !v.IsNumber()) {
    return base::Fail(base::Make<json::UnmarshalTypeError>(
        std::string(json::KindName(v.kind())), "tax.Rate", v.End(), "TaxRate", "rate"));
  }
  // A missing or null rate fails here as the empty text.
  *out = MIZO_TRY(ParseRate(v.IsNumber() ? v.Raw() : std::string_view()));
  return base::Ok();
}

// A null rate entry has no rate either, and fails as a missing one.
base::Result<void> ReadRate(const json::Value& v, TaxRate* out) {
  json::Value absent;
  // The rate is looked up here rather than registered as a Field, so that a missing one still
  // reaches ReadRateValue and is refused. A bad label is reported before a bad rate.
  const json::Value* rate = v.IsObject() ? v.Find("rate") : nullptr;
  MIZO_TRY_VOID(json::ObjectReader("TaxRate").Field("label", &out->Label).Read(v));
  return ReadRateValue(rate ? *rate : absent, &out->Rate);
}

base::Result<void> ReadCategory(const json::Value& v, Category* out) {
  return json::ObjectReader("Category")
      .Field("name", &out->Name)
      .Field("categoryType", &out->Type)
      .Field("taxRates",
             [out](const json::Value& rates) {
               return json::DecodeArray(rates, &out->Rates, ReadRate, "[]tax.TaxRate");
             })
      .Field("orderId", &out->OrderID)
      .Read(v);
}

// A null leaves the time as it was, without an error; if that is the zero time, ValidateGroup
// refuses the group later.
base::Result<void> ReadValidFrom(const json::Value& v, base::Time* out) {
  if (v.IsNull()) return base::Ok();
  if (!v.IsString()) {
    return base::Fail(base::New("Time.UnmarshalJSON: input is not a JSON string"));
  }
  *out = MIZO_TRY(base::ParseRFC3339(v.Str()));
  return base::Ok();
}

base::Result<void> ReadGroup(const json::Value& v, Group* out) {
  return json::ObjectReader("Group")
      .Field("validFrom", [out](const json::Value& t) { return ReadValidFrom(t, &out->ValidFrom); })
      .Field("groupId", &out->GroupID)
      .Field("taxCategories",
             [out](const json::Value& cats) {
               return json::DecodeArray(cats, &out->Categories, ReadCategory, "[]tax.Category");
             })
      .Read(v);
}

}  // namespace

base::Result<void> ValidateGroup(const Group& g) {
  if (g.ValidFrom.IsZero() || g.Categories.empty()) {
    return base::Fail(base::Errorf(
        "invalid tax group {}: validFrom and taxCategories are required", g.GroupID));
  }
  // One set spans all categories of the group, so a label leads to a single category: "A" under
  // two categories fails at the second.
  std::unordered_set<std::string> labels;
  for (const Category& c : g.Categories) {
    if (c.Name.empty() || c.Type < TaxOnNet || c.Type > AmountPerQuantity || c.OrderID == 0 ||
        c.Rates.empty()) {
      return base::Fail(
          base::Errorf("invalid tax category {} in group {}", base::Quote(c.Name), g.GroupID));
    }
    for (const TaxRate& r : c.Rates) {
      if (r.Label.empty() || r.Rate.value < 0 || !labels.insert(r.Label).second) {
        return base::Fail(base::Errorf("invalid or duplicate tax label {} in group {}",
                                       base::Quote(r.Label), g.GroupID));
      }
    }
  }
  return base::Ok();
}

void WriteJSON(json::Writer& w, const Group& g) {
  w.BeginObject();
  w.Key("validFrom").Time(g.ValidFrom);
  w.Key("groupId").Uint(g.GroupID);
  w.Key("taxCategories").Array(g.Categories, WriteCategory);
  w.EndObject();
}

base::Result<std::string> EncodeGroups(const std::vector<Group>& groups) {
  json::Writer w;
  w.Array(groups, [](json::Writer& jw, const Group& g) { WriteJSON(jw, g); });
  return w.Finish();
}

base::Result<std::vector<Group>> DecodeGroups(std::string_view text) {
  json::Value doc = MIZO_TRY(json::Parse(text));
  std::vector<Group> groups;
  MIZO_TRY_VOID(json::DecodeArray(doc, &groups, ReadGroup, "[]tax.Group"));
  return groups;
}

std::string Store::Path(std::string_view uid, std::string_view environment) const {
  const std::string name = "tax-rates-" + std::string(environment) + ".json";
  return base::JoinPath({storage::Layout{Root}.State(uid), name});
}

base::Result<void> Store::Save(std::string_view uid, std::string_view environment,
                               std::vector<Group> groups) const {
  if (uid.empty() || environment.empty()) {
    return base::Fail(base::New("tax rates require UID and environment"));
  }
  for (const Group& g : groups) MIZO_TRY_VOID(ValidateGroup(g));
  // Sorting compares instants, not zone offsets. Stability matters for groups equal in both keys,
  // since Active then picks the earlier one in the list.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (!a.ValidFrom.Equal(b.ValidFrom)) return a.ValidFrom.Before(b.ValidFrom);
    return a.GroupID < b.GroupID;
  });
  const std::string text = MIZO_TRY(EncodeGroups(groups));
  const std::string path = Path(uid, environment);
  // Drops the decoded copy before the file is replaced. A reader may decode the old file again
  // before the rename, but the memo uses that copy only while the file is still the same one.
  Memory->Forget(path);
  return storage::WriteAtomic(path, text, 0600);
}

base::Result<std::shared_ptr<const std::vector<Group>>> Store::Shared(std::string_view uid,
                                                                     std::string_view environment) const {
  auto groups = Memory->Get(Path(uid, environment), DecodeGroups);
  if (!groups) {
    // A file that does not exist yields an empty list, not null and not an error; other failures,
    // bad JSON included, reach the caller.
    if (base::IsNotExist(groups.error())) return std::make_shared<const std::vector<Group>>();
    return base::Fail(groups.error());
  }
  return std::move(*groups);
}

base::Result<std::vector<Group>> Store::Load(std::string_view uid,
                                             std::string_view environment) const {
  // The copy lets the caller change its list without touching the one shared through the memo.
  auto groups = MIZO_TRY(Shared(uid, environment));
  return *groups;
}

// Scans the whole list, so it needs no sorted input. With groups from January and March and an
// instant in February, March is skipped and January returned. The strict comparisons keep the
// first of two groups equal in date and id.
std::optional<Group> Active(const std::vector<Group>& groups, const base::Time& at) {
  const Group* best = nullptr;
  for (const Group& g : groups) {
    if (g.ValidFrom.After(at)) continue;
    if (best == nullptr || g.ValidFrom.After(best->ValidFrom) ||
        (g.ValidFrom.Equal(best->ValidFrom) && g.GroupID > best->GroupID)) {
      best = &g;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace mizo::tax
