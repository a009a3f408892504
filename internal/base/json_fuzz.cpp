// libFuzzer target for the JSON reader and writer (built and run by
// scripts/fuzz). Besides memory safety it checks the properties the rest of
// the system relies on:
// - every read mode agrees with Valid and with the others;
// - write(read(x)) is a fixpoint: reading and writing it again gives the
//   same text;
// - Compact and Indent are stable, and a raw value embedded by the writer is
//   its compact form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace json = mizo::base::json;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

std::string WriteTree(const json::Value& v) {
  json::Writer w;
  w.Tree(v);
  auto text = w.Finish();
  Check(text.has_value(), "a parsed value can be written");
  return *text;
}

// Typed reads never crash, whatever the kinds.
void ReadEverything(const json::Value& v) {
  std::string s;
  bool b = false;
  double d = 0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::uint8_t u8 = 0;
  (void)json::Decode(v, &s);
  (void)json::Decode(v, &b);
  (void)json::Decode(v, &d);
  (void)json::Decode(v, &i);
  (void)json::Decode(v, &u);
  (void)json::Decode(v, &u8);
  (void)json::DecodeNumber(v, &s);
  json::ObjectReader reader("fuzz");
  reader.DisallowUnknownFields().Field("a", &s).Field("A", &i).Number("n", &s).Raw("r", &s);
  (void)reader.Read(v);
  if (v.IsObject()) {
    (void)json::Collisions(v);
    for (const json::Member& m : v.Members()) {
      Check(v.Find(m.name) != nullptr, "every member can be found by its name");
      ReadEverything(m.value);
    }
  }
  for (const json::Value& item : v.Items()) ReadEverything(item);
}

void RoundTrip(const json::Value& v) {
  std::string once = WriteTree(v);
  auto again = json::Parse(once);
  Check(again.has_value(), "written text reads back");
  Check(WriteTree(*again) == once, "write(read(x)) is a fixpoint");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = json::Parse(in);
  auto first = json::Parse(in, {.first_value = true});
  auto limited = json::Parse(in, {.first_value = true, .limit = size / 2 + 1});
  bool valid = json::Valid(in);
  (void)json::HasCaseCollision(in);

  Check(valid == whole.has_value(), "Valid agrees with whole-input reading");
  if (first) {
    Check(first->End() <= size, "first value lies within the input");
    ReadEverything(*first);
    RoundTrip(*first);
  }
  if (limited) {
    Check(limited->End() <= size / 2 + 1, "limited value lies within the limit");
    RoundTrip(*limited);
  }

  auto compact = json::Compact(in, true);
  auto indented = json::Indent(in);
  Check(compact.has_value() == valid && indented.has_value() == valid, "Compact and Indent accept valid JSON only");
  if (!whole) return 0;

  Check(first.has_value() && first->Raw() == whole->Raw(), "first value of valid input is the whole value");
  RoundTrip(*whole);

  auto compact2 = json::Compact(*compact, true);
  Check(compact2 && *compact2 == *compact, "Compact is stable");
  auto reindented = json::Indent(*compact);
  Check(reindented.has_value(), "compact text indents");
  auto back = json::Compact(*reindented, false);
  Check(back && *back == *compact, "Indent only adds white space");
  auto twice = json::Indent(*reindented);
  Check(twice && *twice == *reindented, "Indent is stable");

  json::Writer w;
  w.Raw(in);
  auto raw = w.Finish();
  Check(raw && *raw == *compact, "an embedded raw value is its compact form");
  auto from_compact = json::Parse(*compact);
  Check(from_compact && WriteTree(*from_compact) == WriteTree(*whole), "compacting keeps the decoded content");
  return 0;
}
