/*
 * Turns JSON text into a tree of values and reads that tree into typed C++ variables. Parse hands
 * the text to a Builder, which feeds a Scanner byte by byte and assembles nodes on a stack. The
 * nodes share one copy of the input and remember their byte range, so a number stays as written
 * until a typed read converts it. Valid and HasCaseCollision drive the scanner without building a
 * tree. The typed reads report a wrong kind as UnmarshalTypeError, and ObjectReader adds the field
 * path to it.
 */
#include <charconv>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/format.h"
#include "internal/base/json_scanner.h"
#include "internal/base/strings.h"

namespace mizo::base::json {

using internal::Op;
using internal::Scanner;

const Error& ErrEOF() {
  static const Error err = New("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = New("unexpected EOF");
  return err;
}

std::string UnmarshalTypeError::Message() const {
  if (struct_name.empty() && field.empty()) {
    return "json: cannot unmarshal " + value + " into Go value of type " + type;
  }
  std::string where = struct_name.empty() ? field : struct_name + "." + field;
  return "json: cannot unmarshal " + value + " into Go struct field " + where + " of type " + type;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only when k holds a value outside the enumerators.
  return "value";
}

namespace {

// Bytes outside A to Z pass unchanged, so non-ASCII letters that differ in case stay different.
char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldedASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldASCII(c);
  return out;
}

Error SyntaxErr(const Scanner& sc) { return Make<SyntaxError>(sc.error_text(), sc.error_offset()); }

// The offset reported is the end of the value, not its start.
Error TypeErr(const Value& v, std::string_view type) {
  return Make<UnmarshalTypeError>(std::string(KindName(v.kind())), std::string(type), v.End());
}

Error NumberErr(const Value& v, std::string_view type) {
  return Make<UnmarshalTypeError>("number " + std::string(v.Raw()), std::string(type), v.End());
}

// Digits only, within max; false on anything else or overflow.
bool ParseDigits(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    // A sign, point or exponent fails here, so 1.0 and 1e2 are not integers even though their
    // values are whole.
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot overflow. With max 255 and n 25, digit 5 gives
    // (255-5)/10 = 25 and passes, while digit 6 gives 24 and fails. max must be at least 9, or max
    // - d would wrap.
    if (n > (max - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Whether the magnitude of a valid JSON number literal is below 1, from its
// decimal digits and exponent alone.
bool BelowOne(std::string_view lit) {
  if (lit.front() == '-') lit.remove_prefix(1);
  std::size_t e = lit.find_first_of("eE");
  std::string_view mant = lit.substr(0, e);
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = lit.substr(e + 1);
    bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing; its exact size no longer matters by
    // then.
    for (char c : x) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  std::int64_t mag = 0;  // decimal exponent of the first non-zero digit
  if (std::size_t k = int_part.find_first_not_of('0'); k != std::string_view::npos) {
    // For 120.5 the first non-zero digit is at k = 0 of three, so mag is 2.
    mag = static_cast<std::int64_t>(int_part.size() - 1 - k);
  } else if (std::size_t f = frac.find_first_not_of('0'); f != std::string_view::npos) {
    // For 0.05 the first non-zero fraction digit is at f = 1, so mag is -2.
    mag = -static_cast<std::int64_t>(f + 1);
  } else {
    // All digits are zero, so the value is zero whatever the exponent.
    return true;
  }
  // The leading digit stands at 10^(mag+exp), so the value is below 1 exactly when the sum is
  // negative: 0.05e1 gives -1, 0.05e2 gives 0.
  return mag + exp < 0;
}

}  // namespace

// The view points into the shared input copy, so it stays valid only while some value still holds
// that copy.
std::string_view Value::Raw() const {
  if (!src_) return {};
  return std::string_view(*src_).substr(begin_, end_ - begin_);
}

// Searches from the back so that the last of several matching members wins: in {"a":1,"A":2},
// looking up "a" finds 2.
const Value* Value::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFoldASCII(it->name, name)) return &it->value;
  }
  return nullptr;
}

// Builds the tree from the scanner's results in one pass over the input.
class Builder {
 public:
  Builder(std::string_view in, bool first_value)
      : in_(in), first_value_(first_value), src_(std::make_shared<const std::string>(in)) {}

  Result<Value> Run(bool cut, std::size_t limit) {
    for (std::size_t i = 0; i < in_.size(); ++i) {
      sc_.Count();
      Op op = sc_.Step(static_cast<unsigned char>(in_[i]));
      if (op == internal::kContinue) continue;
      if (op == internal::kError) return Fail(SyntaxErr(sc_));
      // A literal's end shows only at the next byte that is not part of it. It must be finished
      // before that byte is handled, because a closing bracket pops the frame the literal belongs
      // to: in [12] the bracket at index 3 first gives 12 the range 1 to 3, then ends the array.
      if (in_literal_) FinishLiteral(i);
      Handle(op, i);
      // Comes before the failure check below: the byte that completes the first value may also be
      // invalid after it, and in this mode the value still counts.
      if (done_ && first_value_) return std::move(root_);
      if (op == internal::kEnd && sc_.failed()) return Fail(SyntaxErr(sc_));
    }
    // End of input: a number at the very end is complete only now.
    if (!sc_.failed() && !sc_.end_top()) {
      // A space cannot continue a number, so it forces the scanner to close one: 12 gets the range
      // 0 to 2. An unterminated string just continues and stays unfinished.
      Op op = sc_.Step(' ');
      if (op != internal::kError && op != internal::kContinue && in_literal_) FinishLiteral(in_.size());
    }
    if (done_ && (first_value_ || !sc_.failed())) return std::move(root_);
    if (first_value_) {
      bool non_space = false;
      for (char c : in_) non_space = non_space || !internal::IsSpace(static_cast<unsigned char>(c));
      if (!non_space) return Fail(ErrEOF());
      if (cut) return Fail(Make<TruncatedError>(limit));
      return Fail(ErrUnexpectedEOF());
    }
    // Lets the scanner record its own error for the incomplete text, which SyntaxErr then reads.
    sc_.Eof();
    return Fail(SyntaxErr(sc_));
  }

 private:
  // An array or object still open, with the decoded name of the member whose value comes next; key
  // stays empty for arrays.
  struct Frame {
    Value value;
    std::string key;
  };

  void Handle(Op op, std::size_t i) {
    switch (op) {
      case internal::kBeginLiteral:
        in_literal_ = true;
        literal_start_ = i;
        // Decided at the start and remembered, since the literal is finished only after the
        // scanner has stepped past it.
        literal_is_key_ = sc_.depth() > 0 && sc_.top() == internal::kParseObjectKey;
        break;
      case internal::kBeginObject:
      case internal::kBeginArray: {
        Frame f;
        f.value.kind_ = op == internal::kBeginObject ? Kind::kObject : Kind::kArray;
        f.value.begin_ = i;
        f.value.src_ = src_;
        stack_.push_back(std::move(f));
        break;
      }
      case internal::kEndObject:
      case internal::kEndArray: {
        // Moved out before the pop destroys the frame; Attach then sees the enclosing container on
        // top.
        Value v = std::move(stack_.back().value);
        stack_.pop_back();
        v.end_ = i + 1;
        Attach(std::move(v));
        break;
      }
      default:
        break;
    }
  }

  void FinishLiteral(std::size_t end) {
    in_literal_ = false;
    std::string_view raw = in_.substr(literal_start_, end - literal_start_);
    if (literal_is_key_) {
      stack_.back().key = internal::Unquote(raw);
      return;
    }
    Value v;
    v.begin_ = literal_start_;
    v.end_ = end;
    v.src_ = src_;
    // The scanner has already accepted the literal, so its first byte settles the kind. Numbers
    // keep only their range and are converted by the typed reads.
    switch (raw[0]) {
      case '"':
        v.kind_ = Kind::kString;
        v.str_ = internal::Unquote(raw);
        break;
      case 't': v.kind_ = Kind::kBool; v.bool_ = true; break;
      case 'f': v.kind_ = Kind::kBool; break;
      case 'n': v.kind_ = Kind::kNull; break;
      default: v.kind_ = Kind::kNumber; break;
    }
    Attach(std::move(v));
  }

  // Puts a finished value into the innermost open container, or makes it the root when none is
  // open.
  void Attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind_ == Kind::kArray) {
      top.value.items_.push_back(std::move(v));
    } else {
      top.value.members_.push_back(Member{std::move(top.key), std::move(v)});
      // A moved-from string has unspecified content, so it is emptied explicitly.
      top.key.clear();
    }
  }

  // The caller's text, which must outlive Run. Offsets into it equal offsets into src_, the copy
  // the values keep.
  std::string_view in_;
  bool first_value_;
  std::shared_ptr<const std::string> src_;
  Scanner sc_;
  std::vector<Frame> stack_;
  Value root_;
  bool done_ = false;
  bool in_literal_ = false;
  bool literal_is_key_ = false;
  std::size_t literal_start_ = 0;
};

// A limit of 0 means none. Text over the limit is refused when the whole input is wanted, but only
// cut for a first value: with limit 4, "[1] [2]" still yields [1].
Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  bool cut = options.limit != 0 && text.size() > options.limit;
  if (cut && !options.first_value) return Fail(Make<TruncatedError>(options.limit));
  if (cut) text = text.substr(0, options.limit);
  return Builder(text, options.first_value).Run(cut, options.limit);
}

bool Valid(std::string_view text) {
  Scanner sc;
  for (char c : text) {
    sc.Count();
    if (sc.Step(static_cast<unsigned char>(c)) == internal::kError) return false;
  }
  // Unfinished text such as "[1" passes every step and is rejected only here.
  return sc.Eof() != internal::kError;
}

// Pairs each repeated name with an earlier member: the latest one spelled the same, else the first
// one equal after folding. For a, A, a the result is (0, 1, false) and (0, 2, true).
std::vector<Collision> Collisions(const Value& object) {
  std::vector<Collision> out;
  std::unordered_map<std::string_view, std::size_t> last_exact;
  std::unordered_map<std::string, std::size_t> first_folded;
  const auto& members = object.Members();
  for (std::size_t j = 0; j < members.size(); ++j) {
    const std::string& name = members[j].name;
    if (auto it = last_exact.find(name); it != last_exact.end()) {
      out.push_back({it->second, j, true});
    } else if (auto f = first_folded.find(FoldedASCII(name)); f != first_folded.end()) {
      out.push_back({f->second, j, false});
    }
    last_exact[name] = j;
    // emplace leaves an existing entry alone, so the first index is kept, whereas last_exact is
    // overwritten each time.
    first_folded.emplace(FoldedASCII(name), j);
  }
  return out;
}

// Reports whether any object, at any depth, repeats a name after ASCII folding; exact duplicates
// count too. It answers at the first hit, so a syntax error further on does not change a true
// result.
bool HasCaseCollision(std::string_view text) {
  Scanner sc;
  // One set of folded names per open object; arrays hold none.
  std::vector<std::optional<std::unordered_set<std::string>>> open;
  bool in_key = false;
  std::size_t key_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    sc.Count();
    Op op = sc.Step(static_cast<unsigned char>(text[i]));
    switch (op) {
      case internal::kError:
      case internal::kEnd:
        return false;
      case internal::kContinue:
        // True at the closing quote itself, so the slice up to i + 1 includes both quotes, as
        // Unquote gets them elsewhere.
        if (in_key && sc.after_string()) {
          in_key = false;
          std::string name = FoldedASCII(internal::Unquote(text.substr(key_start, i + 1 - key_start)));
          if (!open.back()->insert(std::move(name)).second) return true;
        }
        break;
      case internal::kBeginLiteral:
        in_key = sc.depth() > 0 && sc.top() == internal::kParseObjectKey;
        key_start = i;
        break;
      case internal::kBeginObject:
        open.emplace_back(std::unordered_set<std::string>{});
        break;
      case internal::kBeginArray:
        open.emplace_back(std::nullopt);
        break;
      case internal::kEndObject:
      case internal::kEndArray:
        open.pop_back();
        // The outermost value has closed; text after it is not looked at.
        if (open.empty()) return false;
        break;
      default:
        break;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Typed reads

Result<void> Decode(const Value& v, std::string* out) {
  // Null succeeds and leaves the target as it was, here and in the other Decode functions below.
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Fail(TypeErr(v, "string"));
  *out = v.Str();
  return Ok();
}

Result<void> Decode(const Value& v, bool* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsBool()) return Fail(TypeErr(v, "bool"));
  *out = v.Bool();
  return Ok();
}

Result<void> Decode(const Value& v, double* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(TypeErr(v, "float64"));
  std::string_view lit = v.Raw();
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // from_chars gives this code both for too large and too small values and leaves d unset, so the
  // literal decides: 1e400 fails, -1e-400 becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for a double reads as zero.
    if (!BelowOne(lit)) return Fail(NumberErr(v, "float64"));
    d = lit.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != lit.data() + lit.size()) {
    return Fail(NumberErr(v, "float64"));
  }
  *out = d;
  return Ok();
}

namespace detail {

Result<void> DecodeSigned(const Value& v, std::int64_t min, std::int64_t max, std::string_view type,
                          std::int64_t* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(TypeErr(v, type));
  std::string_view lit = v.Raw();
  bool neg = lit.front() == '-';
  // Adding 1 before negating avoids overflow at the lowest value: for min -128 this is 127 + 1 =
  // 128. The negation of n below is done unsigned for the same reason.
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t n = 0;
  if (!ParseDigits(neg ? lit.substr(1) : lit, limit, &n)) return Fail(NumberErr(v, type));
  *out = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return Ok();
}

Result<void> DecodeUnsigned(const Value& v, std::uint64_t max, std::string_view type,
                            std::uint64_t* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(TypeErr(v, type));
  // A minus sign is not a digit, so even -0 fails. The target is written only on success.
  if (!ParseDigits(v.Raw(), max, out)) return Fail(NumberErr(v, type));
  return Ok();
}

}  // namespace detail

// Keeps the literal as text, so 1.0 stays 1.0. A string is accepted too if its content is a valid
// number.
Result<void> DecodeNumber(const Value& v, std::string* literal) {
  switch (v.kind()) {
    case Kind::kNull: return Ok();
    case Kind::kNumber: *literal = std::string(v.Raw()); return Ok();
    case Kind::kString:
      if (!internal::IsValidNumber(v.Str())) {
        return Fail(Errorf("json: invalid number literal, trying to unmarshal {} into Number",
                           Quote(v.Raw())));
      }
      *literal = v.Str();
      return Ok();
    default:
      return Fail(TypeErr(v, "json.Number"));
  }
}

Result<void> DecodeStrings(const Value& v, std::vector<std::string>* out) {
  return DecodeArray(v, out, [](const Value& item, std::string* s) { return Decode(item, s); }, "[]string");
}

// Handlers run only in Read, so the targets that Number and Raw capture by pointer must live until
// then.
ObjectReader& ObjectReader::Field(std::string name, Handler handler) {
  fields_.push_back(Entry{std::move(name), std::move(handler)});
  return *this;
}

ObjectReader& ObjectReader::Number(std::string name, std::string* literal) {
  return Field(std::move(name), [literal](const Value& v) { return DecodeNumber(v, literal); });
}

// Unlike the typed reads, this stores a null member too, as the text null.
ObjectReader& ObjectReader::Raw(std::string name, std::string* raw) {
  return Field(std::move(name), [raw](const Value& v) -> Result<void> {
    *raw = std::string(v.Raw());
    return Ok();
  });
}

// First matches members to fields, then runs the handlers in member order. A failure stops there,
// and fields handled earlier keep their new values.
Result<void> ObjectReader::Read(const Value& v) const {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Fail(TypeErr(v, type_name_.empty() ? "struct" : type_name_));
  const auto& members = v.Members();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The field of each member: the exactly named one, else the first that
  // matches without regard to ASCII case.
  std::vector<std::size_t> field_of(members.size(), kNone);
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      // An exact match replaces an earlier case-insensitive one: with fields A and a, member a
      // first takes A, then settles on a.
      if (members[m].name == fields_[f].name) {
        field_of[m] = f;
        break;
      }
      if (field_of[m] == kNone && EqualFoldASCII(members[m].name, fields_[f].name)) field_of[m] = f;
    }
  }
  // The member each field takes: the last one that chose it, however it
  // is spelled.
  std::vector<std::size_t> winner(fields_.size(), kNone);
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (field_of[m] != kNone) winner[field_of[m]] = m;
  }
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t f = field_of[m];
    if (f == kNone) {
      if (disallow_unknown_) {
        return Fail(Errorf("json: unknown field {}", Quote(members[m].name)));
      }
      continue;
    }
    // A member overridden by a later one is skipped without decoding, so a wrong kind in it goes
    // unnoticed.
    if (winner[f] != m) continue;
    auto r = fields_[f].handler(members[m].value);
    if (r) continue;
    const Error& err = r.error();
    if (auto* te = dynamic_cast<const UnmarshalTypeError*>(err.Record())) {
      // Nested readers build the path from the inside out: an inner error on b, passed up through
      // field a, becomes a.b. The innermost non-empty struct name is kept.
      std::string field = te->field.empty() ? fields_[f].name : fields_[f].name + "." + te->field;
      return Fail(Make<UnmarshalTypeError>(te->value, te->type, te->offset,
                                           te->struct_name.empty() ? type_name_ : te->struct_name,
                                           std::move(field)));
    }
    return r;
  }
  return Ok();
}

}  // namespace mizo::base::json
