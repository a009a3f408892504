/*
 * Checks the JSON writer and its helpers against exact expected bytes, since key order, number
 * literals and escapes all have to match Go's output. Most tests run a table of inputs through a
 * fresh Writer or a free function and compare the result through TextOf, which turns failures into
 * text so that error messages are compared the same way. Further tests embed JSON written earlier,
 * or parse output and write it again, to show that a second pass changes nothing.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace mizo::base::json {
namespace {

// The "error: " prefix lets one string comparison cover both outcomes; a success where an error is
// expected shows the text that was produced.
std::string TextOf(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// Covers each byte class of the string writer, and the places where a run of plain bytes meets an
// escape or the end of the input.
TEST(JsonWrite, EscapesStringsAsGo) {
  // The inputs are std::string because some hold zero bytes, which need an explicit length to
  // survive.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"", R"("")"},
      // Escapes at each place of a run of plain bytes, and plain runs of
      // every length around them.
      {"<abcdefgh", R"("\u003cabcdefgh")"},
      {"a<bcdefgh", R"("a\u003cbcdefgh")"},
      {"abc\"defgh", R"("abc\"defgh")"},
      {"abcd\\efgh", R"("abcd\\efgh")"},
      {"abcdefg\n", R"("abcdefg\n")"},
      {"abcdefgh&", R"("abcdefgh\u0026")"},
      {"ab\tcd\x1f" " ef>", R"("ab\tcd\u001f ef\u003e")"},
      {std::string("0123456789abcdef\x00", 17), R"("0123456789abcdef\u0000")"},
      // Multi-byte sequences across a step of four, cut at the end, and the
      // neighbours of U+2028/U+2029 (not escaped).
      {"abc\xd0\x9f\xd0\x9f", "\"abc\xd0\x9f\xd0\x9f\""},
      {"ab\xf0\x9f\x98\x80" "cd", "\"ab\xf0\x9f\x98\x80" "cd\""},
      {"abcd\xe2\x80", R"("abcd\ufffd\ufffd")"},
      {"abcd\xe2\x80\xa8", R"("abcd\u2028")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Invalid: stray continuation, overlong forms, above U+10FFFF, bytes
      // never used in UTF-8; each byte becomes one U+FFFD.
      {"a\x80" "b", R"("a\ufffdb")"},
      {"\xc0\xaf\xc1\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\xfe", R"("\ufffd\ufffd")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // The same input goes through Writer too, so that Quote and String are held to one result.
    Writer w;
    w.String(c.in);
    EXPECT_EQ(TextOf(w.Finish()), c.want);
  }
}

// The values sit on both sides of the two limits between plain and exponent form: 0.000001 and
// 1e-7, 1e20 and 1e21. 123456789012345678901 shows the padding: its shortest form has 17 digits,
// followed by four zeros.
TEST(JsonWrite, FloatsAsGo) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {12345.678, "12345.678"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(FormatFloat64(c.in)), c.want) << c.want;

  // Values with no JSON form. The sign of the infinity must show in the message.
  struct Bad {
    double in;
    std::string msg;
  } bad[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Bad& b : bad) {
    Writer w;
    // The array is still closed after the failure, to show that later calls neither hide nor
    // replace the first error.
    w.BeginArray().Float64(b.in).EndArray();
    EXPECT_EQ(TextOf(w.Finish()), "error: " + b.msg);
  }
}

// Writes one object with every kind of member, checking that names stay in call order, that empty
// Opt members leave no stray comma, and that only SortedObject reorders its keys.
TEST(JsonWrite, RecordInWrittenOrderWithGoOmitEmpty) {
  std::map<std::string, std::int64_t> per_uid = {{"B", 2}, {"A", 1}};
  // An unordered map has no order to rely on, so the sorted result must come from SortedObject
  // itself.
  std::unordered_map<std::string, std::string> tags = {{"z", "1"}, {"a", "2"}, {"m", "3"}};
  // An absent list and an empty one are kept apart: the first must give null, the second [].
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  Writer w;
  w.BeginObject()
      .Key("zeta").Int(-1)
      .Key("alpha").Uint(18446744073709551615u)
      .OptString("skipText", "")
      .OptString("text", "t")
      .OptInt("skipInt", 0)
      .OptUint("skipUint", 0)
      .OptFloat64("skipFloat", 0)
      .OptBool("skipBool", false)
      .OptBool("flag", true)
      .OptRaw("skipRaw", "")
      .OptNumber("skipNumber", "")
      .Key("amount").Number("98.7600")
      .Key("zeroNumber").Number("")
      .Key("absentList").Strings(absent)
      .Key("emptyList").Strings(empty)
      .Key("list").Strings(std::vector<std::string>{"x", "<y>"})
      .Key("ints").Array(std::vector<int>{1, 2}, [](Writer& iw, int n) { iw.Int(n); })
      .Key("perUid").SortedObject(per_uid, [](Writer& mw, std::int64_t n) { mw.Int(n); })
      .Key("tags").SortedObject(tags, [](Writer& mw, const std::string& s) { mw.String(s); })
      .Key("noMap").SortedObject(std::optional<std::map<std::string, int>>(), [](Writer& mw, int n) { mw.Int(n); })
      .Key("payload").Raw(" {\"b\" : \"<x>\", \"a\":[1, 2.50]} ")
      .Key("none").Raw("")
      .Key("f").Float64(0.5)
      .Key("n").Null()
      .EndObject();
  // The payload keeps b before a and 2.50 with its zero, since Raw drops white space and escapes
  // but does not sort or reformat. Number turns an empty literal into 0, and Raw turns empty text
  // into null.
  EXPECT_EQ(TextOf(w.Finish()),
            R"({"zeta":-1,"alpha":18446744073709551615,"text":"t","flag":true,"amount":98.7600,"zeroNumber":0,)"
            R"("absentList":null,"emptyList":[],"list":["x","\u003cy\u003e"],"ints":[1,2],"perUid":{"A":1,"B":2},)"
            R"("tags":{"a":"2","m":"3","z":"1"},"noMap":null,"payload":{"b":"\u003cx\u003e","a":[1,2.50]},)"
            R"("none":null,"f":0.5,"n":null})");
}

// Text finished by one Writer goes into another as a member and as a list element. The outer
// writer adds only the commas and names; the escapes and 1.50 stay as first written.
TEST(JsonWrite, EncodedValueEmbeddedAsWritten) {
  Writer inner;
  inner.BeginObject().Key("note").String("a<b\n").Key("n").Number("1.50").EndObject();
  const std::string once = inner.Finish().value();
  Writer w;
  w.BeginObject().Key("first").Encoded(once).Key("list").BeginArray().Encoded(once).Encoded("2").EndArray().EndObject();
  EXPECT_EQ(TextOf(w.Finish()),
            R"({"first":{"note":"a\u003cb\n","n":1.50},"list":[{"note":"a\u003cb\n","n":1.50},2]})");
  // Encoded may also be the whole document, which it completes without a container.
  Writer top;
  top.Encoded(once);
  EXPECT_EQ(TextOf(top.Finish()), once);
}

TEST(JsonWrite, RawPayloadResentComparesEqual) {
  // A payload as received, stored, read back and stored again gives the
  // same bytes each time.
  std::string received = "{ \"rates\" : [ {\"rate\": 20.00, \"label\":\"\xd0\x82&\"} ],\n \"at\":\"x\xe2\x80\xa8y\" }";
  Writer first;
  first.BeginObject().Key("payload").Raw(received).EndObject();
  auto stored = first.Finish();
  ASSERT_TRUE(stored);
  // White space between tokens is gone and 20.00 keeps its zeros. The ampersand and U+2028 are now
  // escapes, while the other non-ASCII letter stays as UTF-8.
  EXPECT_EQ(*stored, "{\"payload\":{\"rates\":[{\"rate\":20.00,\"label\":\"\xd0\x82\\u0026\"}],\"at\":\"x\\u2028y\"}}");

  auto parsed = Parse(*stored);
  ASSERT_TRUE(parsed);
  Writer second;
  // Takes the payload's text from the parsed document and sends it through Raw again. The escapes
  // are plain ASCII with nothing left to escape, so the bytes must not change.
  second.BeginObject().Key("payload").Raw(parsed->Find("payload")->Raw()).EndObject();
  EXPECT_EQ(TextOf(second.Finish()), *stored);

  // Compaction keeps string bytes Go's scanner accepts, invalid UTF-8 too.
  Writer kept;
  kept.Raw("[\"\xff\"]");
  EXPECT_EQ(TextOf(kept.Finish()), "[\"\xff\"]");
}

// Each case makes one mistake, in call order or in content, and expects the exact message from
// Finish.
TEST(JsonWrite, FailsOnMisuseAndInvalidContent) {
  struct Case {
    std::string name;
    // Takes the writer by reference, so a case can leave it half finished, or untouched as in
    // "empty".
    std::function<void(Writer&)> write;
    std::string msg;
  } cases[] = {
      {"raw", [](Writer& w) { w.BeginObject().Key("p").Raw("{x}").EndObject(); },
       "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking for beginning of object key string"},
      {"raw cut", [](Writer& w) { w.Raw("[1,"); },
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
      {"number", [](Writer& w) { w.Number("1."); }, "json: invalid number literal \"1.\""},
      {"number blank", [](Writer& w) { w.Number("1 "); }, "json: invalid number literal \"1 \""},
      {"key at top", [](Writer& w) { w.Key("a"); }, "json: writer: key outside an object or without a value"},
      {"no key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }, "json: writer: object member without a key"},
      {"two keys", [](Writer& w) { w.BeginObject().Key("a").Key("b"); },
       "json: writer: key outside an object or without a value"},
      {"second value", [](Writer& w) { w.Int(1).Int(2); }, "json: writer: second top-level value"},
      {"unclosed", [](Writer& w) { w.BeginArray(); }, "json: writer: document not complete"},
      {"empty", [](Writer&) {}, "json: writer: document not complete"},
      {"wrong end", [](Writer& w) { w.BeginArray().EndObject(); }, "json: writer: unbalanced end of object"},
  };
  for (const Case& c : cases) {
    Writer w;
    c.write(w);
    // Several cases also leave the document incomplete, yet the earlier and more exact error must
    // be the one reported.
    EXPECT_EQ(TextOf(w.Finish()), "error: " + c.msg) << c.name;
  }
  Writer w;
  w.Raw("{x}");
  // Raw wraps the scanner's error in its own message; a caller must still be able to find the
  // SyntaxError inside it.
  EXPECT_NE(As<SyntaxError>(w.error()), nullptr);
}

TEST(JsonWrite, TreeWritesParsedValueBack) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"( {"b" : "\u00e9\ud83d\ude00<" , "a" : [ 1.50 , true , null, {} ] } )",
       "{\"b\":\"\xc3\xa9\xf0\x9f\x98\x80\\u003c\",\"a\":[1.50,true,null,{}]}"},
      {"\"\xff\\ud800\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"-0.0e-0", "-0.0e-0"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    // Stops here if the input does not parse, because the value is dereferenced next.
    ASSERT_TRUE(v) << c.in;
    Writer w;
    w.Tree(*v);
    EXPECT_EQ(TextOf(w.Finish()), c.want) << c.in;
  }
}

// ---------------------------------------------------------------------------

TEST(JsonIndent, GoIndentedForm) {
  // Brackets, commas and colons inside a string must be left alone, and empty containers must stay
  // on one line even when the input has a space inside them.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":2.50})", "{\n  \"b\": 1,\n  \"a\": 2.50\n}"},
      {"{}", "{}"},
      {"[]", "[]"},
      // As in Go, leading white space is dropped and trailing white space kept.
      {R"( { "a" : [ ] , "b" : { } } )", "{\n  \"a\": [],\n  \"b\": {}\n} "},
      {R"([1,[2,{"k":"v, w: {x}"}]])", "[\n  1,\n  [\n    2,\n    {\n      \"k\": \"v, w: {x}\"\n    }\n  ]\n]"},
      {"1e+2", "1e+2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(Indent(c.in)), c.want) << c.in;
    // Indenting is stable and compacts back to the same text.
    EXPECT_EQ(TextOf(Indent(TextOf(Indent(c.in)))), c.want) << c.in;
  }
  // The prefix starts every line but the first, ahead of the indent. The closing bracket is back
  // at depth 0 and so gets the prefix alone.
  EXPECT_EQ(TextOf(Indent("[1]", ">", "\t")), "[\n>\t1\n>]");
  EXPECT_EQ(TextOf(Indent("{\"a\":}")), "error: invalid character '}' looking for beginning of value");
}

// Raw compacts its text first and FinishIndented then lays out the whole document, so the embedded
// object is indented from its own depth. The space inside its empty list disappears, and 1.50e3 is
// not rewritten.
TEST(JsonIndent, WriterIndentsEmbeddedRawKeepingNumbers) {
  Writer w;
  w.BeginObject()
      .Key("b").Int(1)
      .Key("a").Number("2.50")
      .Key("state").Raw("{\"n\":1.50e3, \"list\":[ ], \"s\":\"<\"}")
      .Key("intents").Array(std::vector<int>{}, [](Writer&, int) {})
      .EndObject();
  EXPECT_EQ(TextOf(w.FinishIndented()),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": 2.50,\n"
            "  \"state\": {\n"
            "    \"n\": 1.50e3,\n"
            "    \"list\": [],\n"
            "    \"s\": \"\\u003c\"\n"
            "  },\n"
            "  \"intents\": []\n"
            "}");
}

TEST(JsonCompact, DropsSpaceAndOptionallyEscapes) {
  // Has white space both between tokens and inside the string; only the former may go.
  std::string in = " { \"a\" : [ 1 , \"<b> \xe2\x80\xa8\" ] } ";
  EXPECT_EQ(TextOf(Compact(in, false)), "{\"a\":[1,\"<b> \xe2\x80\xa8\"]}");
  // With escaping on, U+2028 is replaced along with the angle brackets; with it off, all three
  // stay as they were.
  EXPECT_EQ(TextOf(Compact(in, true)), R"({"a":[1,"\u003cb\u003e \u2028"]})");
  EXPECT_EQ(TextOf(Compact("[1,]")), "error: invalid character ']' looking for beginning of value");
}

}  // namespace
}  // namespace mizo::base::json
