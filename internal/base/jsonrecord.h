// One field list per stored record, read and written from the same place.
//
// A record's codec is one function template, fields(codec, record), that
// names each member once, in file order. Given a RecordWriter and a const
// record it writes the members (Go's Marshal); given a RecordReader and a
// mutable record it registers them with an ObjectReader (Go's Unmarshal).
// So the two directions cannot drift apart:
//
//   constexpr auto kFields = [](auto& c, auto& r) {
//     c.Field("uid", r.UID);
//     c.Opt("reason", r.Reason);
//   };
//   json::EncodeRecord(rec, kFields);
//   json::ParseRecord(text, "Metadata", &rec, kFields);
//
// Reading is the same for every member kind: ObjectReader's rules (null
// leaves the field as it is, names match exactly first, then by case).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace mizo::base::json {

template <typename R, typename F>
void WriteRecord(Writer& w, const R& record, F&& fields);
template <typename R, typename F>
Result<void> DecodeRecord(const Value& v, std::string type_name, R* out, F&& fields);

// Writes members into an open object of w.
class RecordWriter {
 public:
  explicit RecordWriter(Writer& w) : w_(w) {}

  // Always written: a string, a bool, an integer, a time (Writer::Time, in
  // its own zone).
  void Field(std::string_view name, const std::string& v) { w_.Key(name).String(v); }
  void Field(std::string_view name, const base::Time& v) { w_.Key(name).Time(v); }
  template <typename T>
    requires std::integral<T>
  void Field(std::string_view name, const T& v) {
    if constexpr (std::same_as<T, bool>) w_.Key(name).Bool(v);
    else if constexpr (std::is_signed_v<T>) w_.Key(name).Int(v);
    else w_.Key(name).Uint(v);
  }
  // A time written in UTC whatever its zone.
  void UTCTime(std::string_view name, const base::Time& v) { w_.Key(name).Time(v.UTC()); }

  // Go's omitempty: left out for "", 0 or false; an optional only when
  // absent (Go's pointer).
  void Opt(std::string_view name, const std::string& v) { w_.OptString(name, v); }
  template <typename T>
    requires std::integral<T>
  void Opt(std::string_view name, const T& v) {
    if constexpr (std::same_as<T, bool>) w_.OptBool(name, v);
    else if constexpr (std::is_signed_v<T>) w_.OptInt(name, v);
    else w_.OptUint(name, v);
  }
  template <typename T>
  void Opt(std::string_view name, const std::optional<T>& v) {
    if (v) Field(name, *v);
  }

  // Raw JSON (Writer::Raw), always or omitempty.
  void Raw(std::string_view name, const std::string& json) { w_.Key(name).Raw(json); }
  void OptRaw(std::string_view name, const std::string& json) { w_.OptRaw(name, json); }
  // A value already written by a Writer, appended as it is (Writer::Encoded).
  void Encoded(std::string_view name, const std::string& json) { w_.Key(name).Encoded(json); }
  // A number from its literal (Writer::Number).
  void Number(std::string_view name, const std::string& literal) { w_.Key(name).Number(literal); }
  // A list of records, each an object of the members fields names.
  template <typename T, typename F>
  void Records(std::string_view name, const std::vector<T>& items, std::string_view /*item_type*/,
               std::string_view /*list_type*/, F&& fields) {
    w_.Key(name).Array(items, [&fields](Writer& w, const T& item) { WriteRecord(w, item, fields); });
  }

 private:
  Writer& w_;
};

// Registers members with r; r keeps pointers into the record.
class RecordReader {
 public:
  explicit RecordReader(ObjectReader& r) : r_(r) {}

  template <typename T>
  void Field(std::string_view name, T& v) {
    if constexpr (std::same_as<T, base::Time>) r_.Time(std::string(name), &v);
    else r_.Field(std::string(name), &v);
  }
  void UTCTime(std::string_view name, base::Time& v) { r_.Time(std::string(name), &v); }
  template <typename T>
  void Opt(std::string_view name, T& v) {
    Field(name, v);
  }
  void Raw(std::string_view name, std::string& json) { r_.Raw(std::string(name), &json); }
  void OptRaw(std::string_view name, std::string& json) { r_.Raw(std::string(name), &json); }
  void Encoded(std::string_view name, std::string& json) { r_.Raw(std::string(name), &json); }
  void Number(std::string_view name, std::string& literal) { r_.Number(std::string(name), &literal); }
  // item_type and list_type name the element record and the list in error
  // texts (Go's struct and slice types).
  template <typename T, typename F>
  void Records(std::string_view name, std::vector<T>& items, std::string_view item_type, std::string_view list_type,
               F&& fields) {
    r_.Field(std::string(name), [&items, item_type = std::string(item_type), list_type = std::string(list_type),
                                 fields](const Value& v) {
      return DecodeArray(
          v, &items, [&](const Value& item, T* out) { return DecodeRecord(item, item_type, out, fields); },
          list_type);
    });
  }

 private:
  ObjectReader& r_;
};

// The record as one JSON object, its members written by fields.
template <typename R, typename F>
void WriteRecord(Writer& w, const R& record, F&& fields) {
  RecordWriter c(w);
  w.BeginObject();
  fields(c, record);
  w.EndObject();
}
template <typename R, typename F>
Result<std::string> EncodeRecord(const R& record, F&& fields) {
  Writer w;
  WriteRecord(w, record, fields);
  return w.Finish();
}

// Reads v into *out through fields; type_name names the record in error
// texts. Members read before an error stay in *out.
template <typename R, typename F>
Result<void> DecodeRecord(const Value& v, std::string type_name, R* out, F&& fields) {
  ObjectReader r(std::move(type_name));
  RecordReader c(r);
  fields(c, *out);
  return r.Read(v);
}

// DecodeRecord of the JSON text; Parse's error for a text that is not JSON.
template <typename R, typename F>
Result<void> ParseRecord(std::string_view text, std::string type_name, R* out, F&& fields) {
  const Value v = MIZO_TRY(Parse(text));
  return DecodeRecord(v, std::move(type_name), out, fields);
}

}  // namespace mizo::base::json
