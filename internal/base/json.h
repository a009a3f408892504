// JSON with Go's encoding/json rules, the one reader and writer of the system.
//
// Reading gives a small document tree (Value) that keeps what Go's decoder
// keeps and more: member order, every member (duplicates too), the exact
// source text of every value (a number is its literal; no floating point is
// involved unless a caller asks for a double), and strings decoded with
// invalid UTF-8 and lone surrogates read as U+FFFD. Syntax errors have Go's
// texts ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input") and byte offsets.
//
// Typed reads (Decode, ObjectReader) follow Go's Unmarshal into struct
// fields: a JSON null leaves the target as it is; integers are range-checked
// and never wrap ("-1" into an unsigned field, "1.0" or "1e2" into an integer
// field are errors); member names match exactly first, then without regard
// to ASCII letter case; a later duplicate wins.
//
// Writing (Writer) gives Go's Marshal output: compact, members in the order
// written, Go's string escaping and float text, sorted map keys, raw values
// compacted and re-escaped; Indent gives Go's MarshalIndent form.
//
// Values and writers are plain objects without shared mutable state; a
// Value may be read from several threads at once.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::base {
class Time;  // defined in time.h; json.h stays below it
}  // namespace mizo::base

namespace mizo::base::json {

// ---------------------------------------------------------------------------
// Errors

// Malformed JSON (Go's *json.SyntaxError). The message is Go's; offset is
// the number of input bytes read when the error was found.
class SyntaxError : public ErrorRecord {
 public:
  SyntaxError(std::string msg, std::size_t offset) : msg(std::move(msg)), offset(offset) {}
  std::string Message() const override { return msg; }
  std::string msg;
  std::size_t offset;
};

// A value of the wrong kind or out of range for its target (Go's
// *json.UnmarshalTypeError): "json: cannot unmarshal number -1 into Go value
// of type uint64", or with a field: "... into Go struct field
// fileConfig.logRetentionDays of type int64".
class UnmarshalTypeError : public ErrorRecord {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::size_t offset,
                     std::string struct_name = {}, std::string field = {})
      : value(std::move(value)), type(std::move(type)), offset(offset),
        struct_name(std::move(struct_name)), field(std::move(field)) {}
  std::string Message() const override;
  std::string value;        // "string", "number", "number -1", "bool", "array", "object"
  std::string type;         // the target type, e.g. "uint64"
  std::size_t offset;       // end of the offending value in the input
  std::string struct_name;  // innermost record being read, if known
  std::string field;        // dotted member path from the outermost reader
};

// Input cut at the reader's size limit before the first value was complete
// (Go's decoder over an io.LimitReader): "unexpected EOF".
class TruncatedError : public ErrorRecord {
 public:
  explicit TruncatedError(std::size_t limit) : limit(limit) {}
  std::string Message() const override { return "unexpected EOF"; }
  std::size_t limit;
};

// Go's io.EOF ("EOF"): first-value reading found nothing but white space.
const Error& ErrEOF();
// Go's io.ErrUnexpectedEOF ("unexpected EOF"): first-value reading met the
// end of the input inside the value (without a size limit cutting it).
const Error& ErrUnexpectedEOF();

// ---------------------------------------------------------------------------
// Document tree

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// Go's word for a kind in UnmarshalTypeError texts: "null", "bool",
// "number", "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

// One JSON value. A default-constructed Value is an absent value: kind null
// with empty Raw(), which callers use for "member not given". All values of
// one read share one copy of the input, which lives as long as any of them.
class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  // True for a value that was read (Raw() not empty), null included.
  bool present() const { return end_ > begin_; }

  // The exact source text of the value, without surrounding white space
  // (inside objects and arrays the white space of the source is kept). For
  // a number this is its literal, e.g. "2.50" or "1e2". Empty when absent.
  std::string_view Raw() const;
  // Byte offsets of Raw() in the input that was read.
  std::size_t Offset() const { return begin_; }
  std::size_t End() const { return end_; }

  bool Bool() const { return bool_; }                   // kBool
  const std::string& Str() const { return str_; }       // kString: decoded text
  const std::vector<Value>& Items() const { return items_; }      // kArray
  const std::vector<Member>& Members() const { return members_; }  // kObject

  // Member lookup as Go's decoder fills a record field: the last member
  // whose name equals `name` under ASCII letter-case folding, however it is
  // spelled ({"pin":"1","PIN":"2"} gives "2"; a member given twice counts
  // with its later value). Null when the value is not an object or has no
  // such member.
  //
  // ASCII folding is enough: member names of this system are ASCII. Go also
  // folds a few non-ASCII letters onto ASCII ones (the Kelvin sign onto k,
  // the long s onto s); such names are not matched here.
  const Value* Find(std::string_view name) const;

 private:
  friend class Builder;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::shared_ptr<const std::string> src_;  // the input; shared by all values of one read
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;  // decoded, as sent
  Value value;
};

// ---------------------------------------------------------------------------
// Reading

struct ReadOptions {
  // false: the whole input is one value, white space around it allowed and
  // anything else after it an error (Go's json.Unmarshal).
  // true: read the first value and ignore what follows (Go's
  // Decoder.Decode); Value::End() tells how many bytes it took. Input
  // holding only white space gives ErrEOF(), input ending inside the value
  // ErrUnexpectedEOF().
  bool first_value = false;
  // When not 0, read at most this many bytes (Go's io.LimitReader). With
  // first_value, a value that the limit cuts fails with TruncatedError; a
  // first value that ends within the limit is read whatever follows. Without
  // first_value, a longer input fails with TruncatedError.
  std::size_t limit = 0;
};

Result<Value> Parse(std::string_view text, const ReadOptions& options = {});

// Go's json.Valid.
bool Valid(std::string_view text);

// Two members of one object whose names are equal or differ only in ASCII
// letter case; indexes into Members(), first < second.
struct Collision {
  std::size_t first;
  std::size_t second;
  bool exact;  // the names are byte-for-byte equal
};

// The collisions among the members of one object (not of nested objects),
// in member order; empty for other kinds.
std::vector<Collision> Collisions(const Value& object);

// Whether any object within the first JSON value of `text` has two members
// whose names are equal or differ only in ASCII letter case. The input is
// walked as a token stream: a collision met before a syntax error counts, a
// syntax error before any collision gives false, and what follows the first
// value is not looked at.
bool HasCaseCollision(std::string_view text);

// ---------------------------------------------------------------------------
// Typed reads (Go's Unmarshal into a field). Every one leaves *out as it is
// for a JSON null (and for an absent Value), except where noted.

// A JSON string.
Result<void> Decode(const Value& v, std::string* out);
// true or false.
Result<void> Decode(const Value& v, bool* out);
// A JSON number as a 64-bit float, correctly rounded; out of range is an
// error, an underflow reads as zero (Go's strconv.ParseFloat).
Result<void> Decode(const Value& v, double* out);

namespace detail {
Result<void> DecodeSigned(const Value& v, std::int64_t min, std::int64_t max, std::string_view type,
                          std::int64_t* out);
Result<void> DecodeUnsigned(const Value& v, std::uint64_t max, std::string_view type,
                            std::uint64_t* out);
template <typename T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}
}  // namespace detail

// A JSON number that is an integer literal within T's range: no fraction,
// no exponent, no sign for unsigned T. Otherwise "json: cannot unmarshal
// number 1.5 into Go value of type int64"; another kind gives "... string
// into ...".
template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<void> Decode(const Value& v, T* out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t n = 0;
    auto r = detail::DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  detail::IntTypeName<T>(), &n);
    if (r && v.IsNumber()) *out = static_cast<T>(n);
    return r;
  } else {
    std::uint64_t n = 0;
    auto r = detail::DecodeUnsigned(v, std::numeric_limits<T>::max(), detail::IntTypeName<T>(), &n);
    if (r && v.IsNumber()) *out = static_cast<T>(n);
    return r;
  }
}

// Go's pointer fields: null resets *out, any other value is decoded into
// *out (created when empty).
template <typename T>
Result<void> Decode(const Value& v, std::optional<T>* out) {
  if (v.IsNull()) {
    if (v.present()) out->reset();
    return Ok();
  }
  T value = out->has_value() ? **out : T{};
  MIZO_TRY_VOID(Decode(v, &value));
  *out = std::move(value);
  return Ok();
}

// Go's json.Number: the exact literal of a JSON number, or the text of a
// JSON string that holds a valid JSON number ("12.50"). Any other string is
// "json: invalid number literal, trying to unmarshal "\"x\"" into Number".
Result<void> DecodeNumber(const Value& v, std::string* literal);

// Go's decoding into a slice: null empties *out (an optional becomes
// absent); an array replaces the contents, each element decoded by
// decode_item(const Value&, T*) into a fresh T; another kind is an
// UnmarshalTypeError naming type_name (e.g. "[]string").
template <typename T, typename F>
Result<void> DecodeArray(const Value& v, std::vector<T>* out, F&& decode_item,
                         std::string_view type_name = "slice") {
  if (v.IsNull()) {
    if (v.present()) out->clear();
    return Ok();
  }
  if (!v.IsArray()) {
    return Fail(Make<UnmarshalTypeError>(std::string(KindName(v.kind())), std::string(type_name), v.End()));
  }
  std::vector<T> items;
  items.reserve(v.Items().size());
  for (const Value& item : v.Items()) {
    T t{};
    MIZO_TRY_VOID(decode_item(item, &t));
    items.push_back(std::move(t));
  }
  *out = std::move(items);
  return Ok();
}
template <typename T, typename F>
Result<void> DecodeArray(const Value& v, std::optional<std::vector<T>>* out, F&& decode_item,
                         std::string_view type_name = "slice") {
  if (v.IsNull()) {
    if (v.present()) out->reset();
    return Ok();
  }
  std::vector<T> items;
  MIZO_TRY_VOID(DecodeArray(v, &items, std::forward<F>(decode_item), type_name));
  *out = std::move(items);
  return Ok();
}
// An array of strings.
Result<void> DecodeStrings(const Value& v, std::vector<std::string>* out);
inline Result<void> Decode(const Value& v, std::vector<std::string>* out) { return DecodeStrings(v, out); }

// Reads the members of a JSON object into fields, as Go's Unmarshal fills a
// struct. A member goes to the field named exactly as it, else to the first
// field whose name equals it under ASCII letter-case folding (exact first
// only chooses between fields). A field takes the last member that went to
// it, whatever its spelling, as Value::Find does; the earlier ones are
// skipped. Members are handled in document order and the first error ends
// the read. A JSON null leaves all fields as they are; another non-object
// is an UnmarshalTypeError.
//
// A reader holds pointers to its targets; they must outlive Read.
class ObjectReader {
 public:
  using Handler = std::function<Result<void>(const Value&)>;

  // type_name names the record in error texts (Go's struct name).
  explicit ObjectReader(std::string type_name = {}) : type_name_(std::move(type_name)) {}

  // Go's Decoder.DisallowUnknownFields: a member that matches no field is
  // the error `json: unknown field "name"`.
  ObjectReader& DisallowUnknownFields() {
    disallow_unknown_ = true;
    return *this;
  }

  // A field read by `handler`, which gets every value, null included.
  ObjectReader& Field(std::string name, Handler handler);
  // A field read with Decode (null leaves *out unchanged).
  template <typename T>
  ObjectReader& Field(std::string name, T* out) {
    return Field(std::move(name), [out](const Value& v) { return Decode(v, out); });
  }
  // A field read with DecodeNumber.
  ObjectReader& Number(std::string name, std::string* literal);
  // A field kept as raw JSON text, Go's json.RawMessage: null reads as the
  // text "null"; a member not given leaves *raw unchanged.
  ObjectReader& Raw(std::string name, std::string* raw);
  // A field read with DecodeTime (defined in jsontime.cpp).
  ObjectReader& Time(std::string name, base::Time* out);

  Result<void> Read(const Value& v) const;

 private:
  struct Entry {
    std::string name;
    Handler handler;
  };
  std::string type_name_;
  bool disallow_unknown_ = false;
  std::vector<Entry> fields_;
};

// ---------------------------------------------------------------------------
// Writing

// Appends s as a JSON string escaped as Go's Marshal does: " and \ with a
// backslash; \b \f \n \r \t short; other control characters as \u00XX;
// <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each invalid UTF-8 byte as \ufffd; everything else as it is.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Go's text of a float64: the shortest form that reads back as the same
// value, in exponent form below 1e-6 and from 1e21 on (with Go's exponent
// of at least one digit, "1e-7", "1e+21"), otherwise plain ("100",
// "0.000001"). Not-a-number and infinities have no JSON form and fail with
// Go's "json: unsupported value: NaN".
Result<std::string> FormatFloat64(double f);

// Go's json.Compact: white space outside strings removed. With escape_html
// (what Go's Marshal does with an embedded json.RawMessage), <, >, & and
// U+2028/U+2029 inside strings are escaped as well; nothing else changes.
Result<std::string> Compact(std::string_view src, bool escape_html = true);

// Go's json.Indent (and so MarshalIndent given a compact text): each element
// on its own line, `prefix` then `indent` per level, ": " after names, empty
// objects and arrays kept as {} and []; strings and number literals stay as
// they are; no final line feed.
Result<std::string> Indent(std::string_view src, std::string_view prefix = "",
                           std::string_view indent = "  ");

// Builds one JSON text the way Go's Marshal writes a record: the caller
// writes members in field order. Misuse (a key outside an object, a value
// without a key, a second top-level value, unbalanced ends) and invalid
// content (a NaN, an invalid raw value or number literal) make the writer
// fail: the first error is kept and returned by Finish.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member; a value must follow.
  Writer& Key(std::string_view name);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Float64(double f);
  Writer& String(std::string_view s);
  // A number written from its literal, as Go writes json.Number: the empty
  // literal as 0; a literal that is not a JSON number fails the writer with
  // "json: invalid number literal "x"".
  Writer& Number(std::string_view literal);
  // An embedded raw JSON value (Go's json.RawMessage): compacted and
  // re-escaped (<, >, &, U+2028, U+2029) so that the same payload always
  // gives the same bytes; numbers and other string bytes are kept. The empty
  // text is written as null (Go's nil RawMessage); invalid JSON fails the
  // writer with "json: error calling MarshalJSON for type json.RawMessage:
  // <syntax error>".
  Writer& Raw(std::string_view json);
  // A value already written by a Writer (Finish's text), appended as it is:
  // unlike Raw, nothing is checked, compacted or escaped again, so it must
  // come from this writer's rules and nowhere else.
  Writer& Encoded(std::string_view json);
  // A parsed value written back: strings from their decoded text with Go's
  // escaping, numbers as their literal, members in order (duplicates kept).
  Writer& Tree(const Value& v);
  // An instant as Go's time.Time writes itself (defined in jsontime.cpp):
  // Time::FormatRFC3339Nano in the value's own zone as a string. A year
  // outside 0..9999 has no such form and fails the writer with "json: error
  // calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside
  // of range [0,9999]".
  Writer& Time(const base::Time& t);

  // Go's omitempty: the member is left out for "", 0, false or an empty raw
  // value. Never use these for a time or a nested record: Go writes those
  // always.
  Writer& OptString(std::string_view key, std::string_view s);
  Writer& OptInt(std::string_view key, std::int64_t n);
  Writer& OptUint(std::string_view key, std::uint64_t n);
  Writer& OptFloat64(std::string_view key, double f);
  Writer& OptBool(std::string_view key, bool b);
  Writer& OptNumber(std::string_view key, std::string_view literal);
  Writer& OptRaw(std::string_view key, std::string_view json);

  // Lists: [] for an empty range; null for an absent optional (Go's nil
  // slice). write_item(Writer&, const Item&) writes one element.
  template <typename R, typename F>
  Writer& Array(const R& items, F&& write_item) {
    BeginArray();
    for (const auto& item : items) write_item(*this, item);
    return EndArray();
  }
  template <typename R, typename F>
  Writer& Array(const std::optional<R>& items, F&& write_item) {
    if (!items) return Null();
    return Array(*items, std::forward<F>(write_item));
  }
  Writer& Strings(const std::vector<std::string>& items);
  Writer& Strings(const std::optional<std::vector<std::string>>& items);

  // A map as an object with its keys in byte order (Go sorts map keys);
  // write_value(Writer&, const Mapped&) writes one value. Keys must be
  // strings. An absent optional map is null, an empty one {}.
  template <typename M, typename F>
  Writer& SortedObject(const M& map, F&& write_value) {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* e : entries) {
      Key(e->first);
      write_value(*this, e->second);
    }
    return EndObject();
  }
  template <typename M, typename F>
  Writer& SortedObject(const std::optional<M>& map, F&& write_value) {
    if (!map) return Null();
    return SortedObject(*map, std::forward<F>(write_value));
  }

  // The first error so far, or nil.
  const Error& error() const { return err_; }
  // The compact text, or the first error (also for an unfinished document).
  Result<std::string> Finish() const;
  // Go's MarshalIndent with prefix "" and two blanks.
  Result<std::string> FinishIndented() const;

 private:
  struct Level {
    bool object;
    std::size_t count = 0;
    bool have_key = false;
  };
  bool BeforeValue();
  void SetError(Error err);

  std::string out_;
  std::vector<Level> stack_;
  bool done_ = false;  // a complete top-level value was written
  Error err_;
};

// ---------------------------------------------------------------------------
// Payload texts (defined in json_payload.cpp)

// The content of text when it is one JSON string, as a payload that carries
// JSON inside a string arrives ("{\"a\":1}" gives {"a":1}); text unchanged
// when it is empty, does not begin with a double quote or does not
// decode as one string.
std::string UnwrapString(std::string_view text);

// Whether a and b are the same JSON once white space outside strings is
// removed (Go's json.Compact, without escaping); when either is not valid
// JSON, whether they are equal byte for byte.
bool EqualCompact(std::string_view a, std::string_view b);

}  // namespace mizo::base::json
