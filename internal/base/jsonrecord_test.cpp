/*
 * Checks that one generic field list serves both for writing a record as JSON and for reading it
 * back. Each list is a lambda over a field visitor and a record, and EncodeRecord and ParseRecord
 * are given the same one, so names, order and omission rules are stated once. The first test
 * writes a record, compares the text and reads it again; the second reads bad input and compares
 * the whole error text.
 */
#include "internal/base/jsonrecord.h"

#include <gtest/gtest.h>

namespace mizo::base::json {
namespace {

struct SamplePart {
  std::string Name{};
  // Kept as text but written as a JSON number, so "1.50" goes out as 1.50 with its trailing zero
  // and reads back unchanged.
  std::string Price{};

  friend bool operator==(const SamplePart&, const SamplePart&) = default;
};

// The test cases use designated initializers, which must follow declaration order, so moving a
// member here means moving it there too.
struct SampleRecord {
  std::string ID{};
  std::uint32_t Count = 0;
  std::int64_t Delta = 0;
  bool Done = false;
  Time At{};
  Time Local{};
  std::string Note{};
  std::uint64_t Limit = 0;
  // The optional tells an absent value from zero: an empty one is left out of the JSON, while a
  // held 0 is written as "tries":0.
  std::optional<std::uint8_t> Tries{};
  std::string Payload{};
  std::string Result{};
  std::vector<SamplePart> Parts{};

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// Both parameters are generic references, so the list can be instantiated for a writer with a
// const record and for a reader with a mutable one.
constexpr auto kSamplePartFields = [](auto& c, auto& p) {
  c.Field("name", p.Name);
  c.Number("price", p.Price);
};

constexpr auto kSampleFields = [](auto& c, auto& r) {
  c.Field("id", r.ID);
  c.Field("count", r.Count);
  c.Field("delta", r.Delta);
  c.Field("done", r.Done);
  c.Field("at", r.At);
  c.UTCTime("local", r.Local);
  c.Opt("note", r.Note);
  c.Opt("limit", r.Limit);
  c.Opt("tries", r.Tries);
  c.Raw("payload", r.Payload);
  c.OptRaw("result", r.Result);
  // "Part" and "[]Part" appear in read errors only: the first names the record an element's field
  // belongs to, the second the type of the whole list.
  c.Records("parts", r.Parts, "Part", "[]Part", kSamplePartFields);
};

TEST(JSONRecord, OneFieldListWritesAndReadsBack) {
  const Location plus_one = Location::Fixed("", 3600);
  const Time at = Date(2024, 3, 5, 10, 20, 30, 0, plus_one);
  struct Case {
    std::string_view name;
    SampleRecord record;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty members left out",
       {.ID = "a", .At = at, .Local = at, .Payload = "null"},
       R"({"id":"a","count":0,"delta":0,"done":false,"at":"2024-03-05T10:20:30+01:00",)"
       R"("local":"2024-03-05T09:20:30Z","payload":null,"parts":[]})"},
      {"every member",
       {.ID = "b",
        .Count = 7,
        .Delta = -2,
        .Done = true,
        .At = at,
        .Local = at.UTC(),
        .Note = "<n>",
        .Limit = 9,
        .Tries = 0,
        .Payload = R"({"x":1})",
        .Result = "[1]",
        .Parts = {{.Name = "p", .Price = "1.50"}}},
       R"({"id":"b","count":7,"delta":-2,"done":true,"at":"2024-03-05T10:20:30+01:00",)"
       R"("local":"2024-03-05T09:20:30Z","note":"\u003cn\u003e","limit":9,"tries":0,"payload":{"x":1},)"
       R"("result":[1],"parts":[{"name":"p","price":1.50}]})"},
  };
  for (const Case& c : cases) {
    auto text = EncodeRecord(c.record, kSampleFields);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
    SampleRecord back;
    auto read = ParseRecord(*text, "Record", &back, kSampleFields);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    SampleRecord want = c.record;
    // UTCTime writes 10:20:30+01:00 as 09:20:30Z, so the offset is gone after reading and the
    // expected value must be in UTC too.
    want.Local = want.Local.UTC();
    EXPECT_EQ(back.ID, want.ID) << c.name;
    EXPECT_EQ(back.At.FormatRFC3339Nano(), want.At.FormatRFC3339Nano()) << c.name;
    EXPECT_EQ(back.Local.FormatRFC3339Nano(), want.Local.FormatRFC3339Nano()) << c.name;
    // The times were already compared by their text; copying the expected ones in makes the final
    // comparison rest on the other members.
    back.At = want.At;
    back.Local = want.Local;
    EXPECT_EQ(back, want) << c.name;
  }
}

// A field error names the innermost record and then the path, as in Part.parts.name. Errors from
// the time decoder and from truncated JSON carry no field name.
TEST(JSONRecord, ReadErrorsNameTheRecordAndTheList) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"count":-1})", "json: cannot unmarshal number -1 into Go struct field Record.count of type uint32"},
      {R"({"at":1})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"parts":{}})", "json: cannot unmarshal object into Go struct field Record.parts of type []Part"},
      {R"({"parts":[{"name":1}]})", "json: cannot unmarshal number into Go struct field Part.parts.name of type string"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SampleRecord r;
    auto read = ParseRecord(c.json, "Record", &r, kSampleFields);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().Message(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace mizo::base::json
