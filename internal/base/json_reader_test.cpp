/*
 * Checks the JSON reader from raw text up to filled structs: parsing and its error texts, member
 * lookup and name collisions, decoding into C++ types, and reading objects field by field. Most
 * tests run a table of cases through one loop, with the input attached to the failure message.
 * MustParse turns text into a Value for the decoding tests, while tests about errors call Parse
 * themselves and look at the error's text, type and offset. Expected messages are compared word
 * for word, so a change of wording in the reader shows up here. Decoding targets start with a
 * recognisable value, which tells a member that was left alone from one that was written.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace mizo::base::json {
namespace {

// Uses EXPECT, not ASSERT, because a function that returns a value can't contain a fatal
// assertion. After a failed parse the test therefore goes on with an absent Value.
Value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : Value();
}

TEST(JsonRead, KeepsKindsOrderAndRawText) {
  Value v = MustParse(R"( {"b" : 1, "a":2.50, "n":-0, "e":1E+2, "s":"x", "t":true, "f":false, "z":null,
                          "l":[ 1 , "two" ], "o":{}} )");
  ASSERT_TRUE(v.IsObject());
  // The document starts with one space, so the object's opening brace is at index 1.
  EXPECT_EQ(v.Offset(), 1u);
  std::vector<std::string> names;
  for (const Member& m : v.Members()) names.push_back(m.name);
  // Members come in document order, not sorted: "b" stays ahead of "a".
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "n", "e", "s", "t", "f", "z", "l", "o"}));
  struct Case {
    std::string name;
    Kind kind;
    // The source text of the value, unchanged: 2.50 keeps its final zero, 1E+2 its capital letter,
    // a string its quotes and an array its inner spaces.
    std::string raw;
  } cases[] = {
      {"b", Kind::kNumber, "1"},        {"a", Kind::kNumber, "2.50"},   {"n", Kind::kNumber, "-0"},
      {"e", Kind::kNumber, "1E+2"},     {"s", Kind::kString, "\"x\""},  {"t", Kind::kBool, "true"},
      {"f", Kind::kBool, "false"},      {"z", Kind::kNull, "null"},     {"l", Kind::kArray, "[ 1 , \"two\" ]"},
      {"o", Kind::kObject, "{}"},
  };
  for (const Case& c : cases) {
    const Value* m = v.Find(c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->kind(), c.kind) << c.name;
    EXPECT_EQ(m->Raw(), c.raw) << c.name;
  }
  EXPECT_TRUE(v.Find("t")->Bool());
  EXPECT_EQ(v.Find("l")->Items()[1].Str(), "two");
  // A default Value means "absent", which is not the same as a JSON null; the decoding tests below
  // rely on that difference.
  EXPECT_FALSE(Value().present());
  EXPECT_EQ(Value().Raw(), "");
}

TEST(JsonRead, SyntaxErrorsAsGo) {
  struct Case {
    std::string in;
    std::string msg;
    // Counts the bytes read up to and including the offending one. In {"a" 1} the digit 1 is the
    // sixth byte, hence 6. When the input simply ends, it is the input's length; the space named
    // in the messages for "tru" or "1." stands for the end and isn't counted, so "tru" gives 3.
    std::size_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  ", "unexpected end of JSON input", 2},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"\"\\'\"", "invalid character '\\'' in string escape code", 3},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"nul!", "invalid character '!' in literal null (expecting 'l')", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"[", "unexpected end of JSON input", 1},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"\"abc", "unexpected end of JSON input", 4},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 1},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 1},
      {std::string(10001, '['), "invalid character '[' exceeded max depth", 10001},
  };
  // The message shows a bad byte as the character with that code, which is why the byte 0xff
  // appears as the two UTF-8 bytes c3 bf. The last case fails on bracket number 10001, the first
  // one past the depth limit.
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.msg) << c.in;
    // The offset is a field of the concrete error type, so the general error has to be narrowed
    // first; a null result means it was some other kind of error.
    auto* se = As<SyntaxError>(v.error());
    ASSERT_NE(se, nullptr) << c.in;
    EXPECT_EQ(se->offset, c.offset) << c.in;
    // Valid has to agree with Parse on each of these inputs.
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
  // The deepest nesting Go allows still reads.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(deep));
  EXPECT_TRUE(Valid(deep));
}

TEST(JsonRead, DecodesStringsLikeGo) {
  struct Case {
    // The JSON literal with its quotes. In the raw-string cases the backslashes reach the parser
    // as written; the other cases put real, partly invalid bytes between the quotes.
    std::string literal;
    std::string text;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u00e9\u0000z")", std::string("a\xc3\xa9\0z", 5)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                 // lone high surrogate
      {R"("\ud83dA")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},       // high surrogate, then no low one
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},                    // invalid UTF-8, byte by byte
      {"\"a\xe2\x82\"", "a\xef\xbf\xbd\xef\xbf\xbd"},  // cut sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},    // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xc3\xa9\xe2\x80\xa8\"", "\xc3\xa9\xe2\x80\xa8"},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.literal);
    ASSERT_TRUE(v.IsString()) << c.literal;
    EXPECT_EQ(v.Str(), c.text) << c.literal;
    // Only the decoded text gets replacement characters; the raw text still holds the original
    // bytes, invalid ones included.
    EXPECT_EQ(v.Raw(), c.literal);
  }
  // Member names are decoded the same way.
  Value o = MustParse("{\"k\xff\":1}");
  EXPECT_EQ(o.Members()[0].name, "k\xef\xbf\xbd");
}

// Each input is read twice: as a whole, where anything but white space after the value is an
// error, and with first_value, where reading stops at the end of the first value and the rest
// doesn't matter.
TEST(JsonRead, TrailingDataRefusedOnlyForWholeInput) {
  struct Case {
    std::string in;
    std::string whole_error;  // empty: whole-input read succeeds
    std::string first_raw;    // raw text of the first value
  } cases[] = {
      {"{\"a\":1} x", "invalid character 'x' after top-level value", "{\"a\":1}"},
      {"{\"a\":1}{\"b\":2}", "invalid character '{' after top-level value", "{\"a\":1}"},
      {"123abc", "invalid character 'a' after top-level value", "123"},
      {"\"s\"\"t\"", "invalid character '\"' after top-level value", "\"s\""},
      {"truex", "invalid character 'x' after top-level value", "true"},
      {" [1]\n\t ", "", "[1]"},
      {"7", "", "7"},
  };
  for (const Case& c : cases) {
    auto whole = Parse(c.in);
    if (c.whole_error.empty()) {
      EXPECT_TRUE(whole) << c.in;
    } else {
      ASSERT_FALSE(whole) << c.in;
      EXPECT_EQ(whole.error().Message(), c.whole_error) << c.in;
    }
    // This must succeed even for 123abc and truex, where no space separates the value from what
    // follows.
    auto first = Parse(c.in, {.first_value = true});
    ASSERT_TRUE(first) << c.in << ": " << first.error().Message();
    EXPECT_EQ(first->Raw(), c.first_raw) << c.in;
    // End() is the index just past the value, without trailing white space. For " [1]\n\t " the
    // value starts at 1 and is 3 bytes long, so End() is 4.
    EXPECT_EQ(first->End(), c.in.find(c.first_raw) + c.first_raw.size()) << c.in;
  }
}

// In first_value mode an input that ends too soon gives one of two sentinels: ErrEOF when there
// was nothing but white space, ErrUnexpectedEOF once a value had begun. Note "-": read as a whole
// it is a syntax error about a space, but here it counts as an early end.
TEST(JsonRead, FirstValueEndOfInput) {
  struct Case {
    std::string in;
    const Error* sentinel;
  } cases[] = {
      {"", &ErrEOF()},
      {" \n ", &ErrEOF()},
      {"{\"a\":", &ErrUnexpectedEOF()},
      {"-", &ErrUnexpectedEOF()},
      {"[1, 2", &ErrUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in, {.first_value = true});
    ASSERT_FALSE(v) << c.in;
    EXPECT_TRUE(Is(v.error(), *c.sentinel)) << c.in << ": " << v.error().Message();
  }
  // A syntax error inside the first value is still a syntax error.
  auto bad = Parse("[1 x] trailing", {.first_value = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character 'x' after array element");
}

// With a limit, three endings must stay apart: the value was cut by the limit, the value fitted,
// or the input itself was too short.
TEST(JsonRead, SizeLimitCutIsTruncation) {
  constexpr std::size_t kLimit = 64 * 1024;
  // The text is 10 + 65536 + 2 = 65548 bytes long, so a limit of 65536 falls inside the token
  // string.
  std::string big = "{\"token\":\"" + std::string(kLimit, 'x') + "\"}";
  auto cut = Parse(big, {.first_value = true, .limit = kLimit});
  ASSERT_FALSE(cut);
  auto* t = As<TruncatedError>(cut.error());
  ASSERT_NE(t, nullptr) << cut.error().Message();
  EXPECT_EQ(t->limit, kLimit);
  // The text is the one used for an ordinary early end, so a caller can recognise a cut only by
  // the error's type.
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");

  // Whole-input reading with a limit refuses any longer input.
  auto whole = Parse(big, {.limit = kLimit});
  ASSERT_FALSE(whole);
  EXPECT_NE(As<TruncatedError>(whole.error()), nullptr);

  // A first value that ends within the limit is read whatever follows.
  std::string small = "{\"token\":\"t\"}" + std::string(kLimit, ' ') + "junk";
  auto ok = Parse(small, {.first_value = true, .limit = kLimit});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Find("token")->Str(), "t");

  // A value of exactly the limit is complete, not cut.
  std::string exact = "\"" + std::string(kLimit - 2, 'y') + "\"";
  EXPECT_TRUE(Parse(exact + "more", {.first_value = true, .limit = kLimit}));

  // Input that ends early within the limit is not a truncation.
  auto early = Parse("{\"token\":", {.first_value = true, .limit = kLimit});
  ASSERT_FALSE(early);
  EXPECT_EQ(As<TruncatedError>(early.error()), nullptr);
  EXPECT_TRUE(Is(early.error(), ErrUnexpectedEOF()));
}

// A member given twice counts with its later value, also when the two
// spellings differ only in letter case.
TEST(JsonRead, FindTakesLaterMemberWhateverItsCase) {
  struct Case {
    std::string doc;
    std::string name;
    // Raw text of the member that Find should pick; nullopt means that Find returns null.
    std::optional<std::string> raw;
  } cases[] = {
      {R"({"BINDADDRESS":"x"})", "bindAddress", "\"x\""},
      {R"({"bindAddress":"a","BINDADDRESS":"b"})", "bindAddress", "\"b\""},
      {R"({"BINDADDRESS":"b","bindAddress":"a"})", "bindAddress", "\"a\""},
      {R"({"BINDADDRESS":"b","bindAddress":"a"})", "BINDADDRESS", "\"a\""},
      {R"({"pin":"8067","PIN":"2222"})", "pin", "\"2222\""},
      {R"({"pin":"1","Pin":"2","pin":"3"})", "PIN", "\"3\""},
      {R"({"a":1,"a":2})", "a", "2"},
      {R"({"A":1,"A":2})", "a", "2"},
      {R"({"a":1})", "b", std::nullopt},
      {"{\"\xe2\x84\xaa\":1}", "k", std::nullopt},  // Kelvin sign: only ASCII folds
      {"[1]", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.doc);
    // An exact spelling has no priority here: looking up BINDADDRESS gives "a" when bindAddress
    // comes later in the document. ObjectReader differs when two of its fields share a name apart
    // from case, as a later test shows.
    const Value* m = v.Find(c.name);
    if (!c.raw) {
      // Null also covers a lookup in something that isn't an object, such as [1].
      EXPECT_EQ(m, nullptr) << c.doc;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.doc;
    EXPECT_EQ(m->Raw(), *c.raw) << c.doc;
  }
}

// Members are identified by position: a=0, A=1, a=2, b=3, aB=4, Ab=5. The third spelling of "a" is
// paired with 0 and not also with 1, so a group of three gives two entries. The exact flag is set
// when both names are spelled the same.
TEST(JsonRead, ListsDuplicatesAndCaseCollisions) {
  Value v = MustParse(R"({"a":1,"A":2,"a":3,"b":4,"aB":5,"Ab":6})");
  auto got = Collisions(v);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::vector<std::size_t>{got[0].first, got[0].second}), (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(got[0].exact);
  EXPECT_EQ((std::vector<std::size_t>{got[1].first, got[1].second}), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(got[1].exact);
  EXPECT_EQ((std::vector<std::size_t>{got[2].first, got[2].second}), (std::vector<std::size_t>{4, 5}));
  // An outer and an inner object may use the same name, since names are compared within one
  // object.
  EXPECT_TRUE(Collisions(MustParse(R"({"a":{"a":1}})")).empty());
}

// This check takes text instead of a parsed Value, so it can answer for documents that don't
// parse. What counts is which comes first, the collision or the syntax error. It looks into nested
// objects and arrays, and a name repeated with the same spelling counts too.
TEST(JsonRead, HasCaseCollisionWalksFirstValue) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {R"({"tin":1,"TIN":2})", true},
      {R"({"a":1,"a":2})", true},
      {R"({"items":[{"name":"x","Name":"y"}]})", true},
      {R"({"o":{"k":1,"K":2}})", true},
      {R"({"a":{"b":1},"c":{"b":2}})", false},
      {R"({"a":1,"b":2})", false},
      {"{\"\xc3\xa9\":1,\"\xc3\x89\":2}", false},  // only ASCII letters fold
      {R"({"a":1,"A":2,)", true},                  // collision before the error counts
      {R"({"a":1 "A":2})", false},                 // error first
      {R"({"a":1}{"a":1,"A":1})", false},          // only the first value
      {R"(["A","a"])", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasCaseCollision(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------

TEST(JsonDecode, IntegersRangeChecked) {
  using Fn = std::function<Result<std::string>(const Value&)>;
  // Builds a decoder for the type of its argument; the argument's value is not used. This lets one
  // table cover several integer types, chosen by name.
  auto into = [](auto zero) -> Fn {
    return [](const Value& v) -> Result<std::string> {
      // The 7 is what the null case expects to find again, as null must not write to the target.
      decltype(zero) n = 7;
      MIZO_TRY_VOID(Decode(v, &n));
      // to_string widens a uint8_t to int, so 255 is printed as a number and not as a character.
      return std::to_string(n);
    };
  };
  std::map<std::string, Fn> types = {
      {"int64", into(std::int64_t{})}, {"uint64", into(std::uint64_t{})}, {"int32", into(std::int32_t{})},
      {"uint8", into(std::uint8_t{})},
  };
  struct Case {
    std::string type;
    std::string literal;
    // The limits are tested in pairs, the last value that fits and the first that doesn't, such as
    // 255 and 256 for uint8. The form of the literal matters as well: 1.0 and 1e2 are refused
    // although they are whole numbers, and -0 is accepted for int64 but not for uint64.
    std::string want;  // the value, or the error text
  } cases[] = {
      {"uint64", "-1", "json: cannot unmarshal number -1 into Go value of type uint64"},
      {"uint64", "-0", "json: cannot unmarshal number -0 into Go value of type uint64"},
      {"int64", "-0", "0"},
      {"int64", "1.0", "json: cannot unmarshal number 1.0 into Go value of type int64"},
      {"int64", "1e2", "json: cannot unmarshal number 1e2 into Go value of type int64"},
      {"int64", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint64", "18446744073709551616", "json: cannot unmarshal number 18446744073709551616 into Go value of type uint64"},
      {"int32", "-2147483648", "-2147483648"},
      {"int32", "2147483648", "json: cannot unmarshal number 2147483648 into Go value of type int32"},
      {"uint8", "255", "255"},
      {"uint8", "256", "json: cannot unmarshal number 256 into Go value of type uint8"},
      {"int64", "\"5\"", "json: cannot unmarshal string into Go value of type int64"},
      {"uint8", "true", "json: cannot unmarshal bool into Go value of type uint8"},
      {"int64", "[1]", "json: cannot unmarshal array into Go value of type int64"},
      {"int64", "null", "7"},  // null leaves the target as it is
  };
  for (const Case& c : cases) {
    auto got = types.at(c.type)(MustParse(c.literal));
    // Result and error share one column, so a case that fails where it should succeed shows its
    // message in the comparison.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.type << " " << c.literal;
  }
}

TEST(JsonDecode, ScalarsAndNumberText) {
  struct Case {
    std::string in;
    std::function<Result<std::string>(const Value&)> read;
    std::string want;
  };
  // The readers below start from "kept", true, "kept" and -1. A null that leaves the target alone
  // then gives a result that differs from an empty string, false or zero.
  auto str = [](const Value& v) -> Result<std::string> {
    std::string s = "kept";
    MIZO_TRY_VOID(Decode(v, &s));
    return s;
  };
  auto boolean = [](const Value& v) -> Result<std::string> {
    bool b = true;
    MIZO_TRY_VOID(Decode(v, &b));
    return b ? "true" : "false";
  };
  // Keeps the number as text, so 12.50 isn't shortened to 12.5. A string is accepted if its
  // content is a number; "abc" and the empty string are refused, and the message quotes the
  // literal together with its own quotes.
  auto number = [](const Value& v) -> Result<std::string> {
    std::string s = "kept";
    MIZO_TRY_VOID(DecodeNumber(v, &s));
    return s;
  };
  // Too large and too small are treated differently: 1e400 is an error, while 1e-400 becomes 0.
  auto real = [](const Value& v) -> Result<std::string> {
    double d = -1;
    MIZO_TRY_VOID(Decode(v, &d));
    return fmt::format("{}", d);
  };
  Case cases[] = {
      {"\"a b \"", str, "a b "},
      {"null", str, "kept"},
      {"1.50", str, "json: cannot unmarshal number into Go value of type string"},
      {"{}", str, "json: cannot unmarshal object into Go value of type string"},
      {"false", boolean, "false"},
      {"null", boolean, "true"},
      {"\"true\"", boolean, "json: cannot unmarshal string into Go value of type bool"},
      {"12.50", number, "12.50"},
      {"1e3", number, "1e3"},
      {"\"12.50\"", number, "12.50"},
      {"null", number, "kept"},
      {"\"abc\"", number, "json: invalid number literal, trying to unmarshal \"\\\"abc\\\"\" into Number"},
      {"\"\"", number, "json: invalid number literal, trying to unmarshal \"\\\"\\\"\" into Number"},
      {"true", number, "json: cannot unmarshal bool into Go value of type json.Number"},
      {"0.5", real, "0.5"},
      {"1e0", real, "1"},
      {"1e400", real, "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"1e-400", real, "0"},
      {"\"1\"", real, "json: cannot unmarshal string into Go value of type float64"},
  };
  for (const Case& c : cases) {
    auto got = c.read(MustParse(c.in));
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
}

TEST(JsonDecode, ArraysAndOptionals) {
  std::vector<std::string> labels = {"old"};
  // Decoding replaces the list and doesn't append, so "old" is gone afterwards.
  ASSERT_TRUE(Decode(MustParse(R"(["a","b"])"), &labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
  // A null empties the list, unlike the scalars above, which null leaves unchanged. The absent
  // Value further down is the case that changes nothing.
  ASSERT_TRUE(DecodeStrings(MustParse("null"), &labels));
  EXPECT_TRUE(labels.empty());
  labels = {"old"};
  ASSERT_TRUE(DecodeStrings(Value(), &labels));  // absent: unchanged
  EXPECT_EQ(labels.size(), 1u);

  auto r = DecodeStrings(MustParse("\"A\""), &labels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal string into Go value of type []string");
  // The error comes from the second item and so names the item type, string, where the call before
  // it names the list type, []string.
  r = DecodeStrings(MustParse("[\"A\",1]"), &labels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(labels.size(), 1u);  // a failed read leaves the list as it was

  // With an optional list, null and [] remain distinct: null clears the optional, while [] gives a
  // list that is present and empty.
  std::optional<std::vector<std::int64_t>> list = std::vector<std::int64_t>{1};
  auto int_item = [](const Value& v, std::int64_t* n) { return Decode(v, n); };
  ASSERT_TRUE(DecodeArray(MustParse("null"), &list, int_item));
  EXPECT_FALSE(list.has_value());
  ASSERT_TRUE(DecodeArray(MustParse("[]"), &list, int_item));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  std::optional<std::string> opt = "x";
  ASSERT_TRUE(Decode(MustParse("\"y\""), &opt));
  EXPECT_EQ(opt, "y");
  // For an optional target null means "no value", so it removes the "y" read before.
  ASSERT_TRUE(Decode(MustParse("null"), &opt));
  EXPECT_FALSE(opt.has_value());
}

// ---------------------------------------------------------------------------

struct FileConfig {
  // The starting text shows whether a read wrote to this field.
  std::string bind_address = "preset";
  std::int64_t log_retention_days = 0;
  double poa_threshold = 0;
  // Optional, so that a false in the document can be told from a member that wasn't there.
  std::optional<bool> enable_test_invoice_ui;
};

// Reads only the first value, so text after the object is ignored, and an empty input gives "EOF"
// before any field is looked at. The name given to ObjectReader is the one that appears in its
// error texts.
Result<void> ReadFileConfig(std::string_view text, FileConfig* fc, bool strict) {
  Value v = MIZO_TRY(Parse(text, {.first_value = true}));
  ObjectReader r("fileConfig");
  // Has to come before Read, which is where members are matched to fields.
  if (strict) r.DisallowUnknownFields();
  // The reader is given pointers into *fc, and the values arrive there when Read runs.
  r.Field("bindAddress", &fc->bind_address)
      .Field("logRetentionDays", &fc->log_retention_days)
      .Field("poaThreshold", &fc->poa_threshold)
      .Field("enableTestInvoiceUI", &fc->enable_test_invoice_ui);
  return r.Read(v);
}

TEST(JsonObjectReader, ReadsFieldsLikeGoStructs) {
  struct Case {
    std::string doc;
    bool strict;
    // An error names the field as it was registered, not as the document spells it: a number under
    // BindAddress is reported for fileConfig.bindAddress. If a wrong type comes before an unknown
    // member, as with logRetentionDays and extra, the wrong type is reported.
    std::string want;  // bind address, or the error text
  } cases[] = {
      {R"({"bindAddress":"x"})", true, "x"},
      {R"({"BINDADDRESS":"x"})", true, "x"},
      {R"({"bindAddress":"a","BINDADDRESS":"b"})", true, "b"},
      {R"({"BINDADDRESS":"b","bindAddress":"a"})", true, "a"},
      {R"({"bindAddress":"a","BindAddress":"b","BINDADDRESS":"c"})", true, "c"},
      {R"({"BINDADDRESS":"c","bindAddress":"a","BindAddress":1})", true,
       "json: cannot unmarshal number into Go struct field fileConfig.bindAddress of type string"},
      {R"({"bindAddress":"a","bindAddress":"b"})", true, "b"},
      {R"({"bindAddress":null})", true, "preset"},
      {"null", true, "preset"},
      {R"({"bindAddress":"x"} trailing)", true, "x"},
      {R"({"extra":1})", false, "preset"},
      {R"({"extra":1})", true, "json: unknown field \"extra\""},
      {R"({"bindAddress":"x","extra":1})", true, "json: unknown field \"extra\""},
      {R"({"logRetentionDays":1.5,"extra":1})", true,
       "json: cannot unmarshal number 1.5 into Go struct field fileConfig.logRetentionDays of type int64"},
      {R"({"bindAddress":1})", true,
       "json: cannot unmarshal number into Go struct field fileConfig.bindAddress of type string"},
      {"[]", true, "json: cannot unmarshal array into Go value of type fileConfig"},
      {"", true, "EOF"},
  };
  for (const Case& c : cases) {
    // A new struct for each case, so that "preset" can't have been overwritten by an earlier one.
    FileConfig fc;
    auto r = ReadFileConfig(c.doc, &fc, c.strict);
    EXPECT_EQ(r ? fc.bind_address : r.error().Message(), c.want) << c.doc;
  }

  FileConfig fc;
  ASSERT_TRUE(ReadFileConfig(R"({"logRetentionDays":3,"poaThreshold":0.5,"enableTestInvoiceUI":false})", &fc, true));
  EXPECT_EQ(fc.log_retention_days, 3);
  EXPECT_EQ(fc.poa_threshold, 0.5);
  // An empty optional doesn't compare equal to false, so this also proves that the member was
  // read.
  EXPECT_EQ(fc.enable_test_invoice_ui, false);
}

// Exact spelling only chooses between fields whose names differ in case;
// each field then takes the later of the members that chose it.
TEST(JsonObjectReader, ExactNameChoosesBetweenCaseFields) {
  struct Case {
    std::string doc;
    // Expected contents of the fields pin and PIN; empty means that no member went there. In the
    // last case Pin matches neither name exactly and goes to pin, the field registered first. pin
    // then overwrites it with "a", and PIN takes "b" and after it "d".
    std::string lower, upper;
  } cases[] = {
      {R"({"pin":"a","PIN":"b"})", "a", "b"},
      {R"({"Pin":"a"})", "a", ""},
      {R"({"PIN":"b","Pin":"a"})", "a", "b"},
      {R"({"pin":"a","Pin":"c"})", "c", ""},
      {R"({"Pin":"c","pin":"a","PIN":"b","PIN":"d"})", "a", "d"},
  };
  for (const Case& c : cases) {
    std::string lower, upper;
    // The reader is a temporary that lives until the end of this expression, so the whole chain up
    // to Read has to stay in one statement.
    ASSERT_TRUE(ObjectReader().Field("pin", &lower).Field("PIN", &upper).Read(MustParse(c.doc))) << c.doc;
    EXPECT_EQ(lower, c.lower) << c.doc;
    EXPECT_EQ(upper, c.upper) << c.doc;
  }
}

TEST(JsonObjectReader, NestedErrorsNameTheFieldPath) {
  struct Item {
    std::vector<std::string> labels;
  };
  std::vector<Item> items;
  std::string payload = "unset";
  ObjectReader request("Request");
  // A field can take a function instead of a pointer. Here it decodes the array and runs a second
  // ObjectReader on each item, so errors have to pass through both readers.
  request.Field("items", [&](const Value& v) {
    return DecodeArray(v, &items, [](const Value& iv, Item* item) {
      // The pointer to the item is captured by value and used at once, because Read runs before
      // this function returns.
      return ObjectReader("Item").Field("labels", [item](const Value& lv) { return DecodeStrings(lv, &item->labels); }).Read(iv);
    });
  });
  request.Raw("payload", &payload);

  auto r = request.Read(MustParse(R"({"items":[{"labels":["A"]},{"labels":[1]}]})"));
  ASSERT_FALSE(r);
  // The path starts with the innermost type name, Item, followed by the fields from the outside
  // in, items and labels. The outer name, Request, doesn't appear.
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number into Go struct field Item.items.labels of type string");

  // The same reader is used again and writes to the same variables. LABELS shows that nested
  // readers ignore letter case too.
  ASSERT_TRUE(request.Read(MustParse(R"({"items":[{"LABELS":["a"]}],"payload":null})")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].labels, (std::vector<std::string>{"a"}));
  EXPECT_EQ(payload, "null");  // a raw member keeps null as its text
  // The space after the colon isn't part of the value, but the spacing inside it, the 1.50 and the
  // unescaped < must come through unchanged.
  ASSERT_TRUE(request.Read(MustParse("{\"payload\": {\"b\" : 1.50, \"a\":\"<\"} }")));
  EXPECT_EQ(payload, "{\"b\" : 1.50, \"a\":\"<\"}");
}

}  // namespace
}  // namespace mizo::base::json
