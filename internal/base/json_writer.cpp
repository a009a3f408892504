/*
 * Renders strings, numbers, existing JSON text and parsed trees as JSON in the form Go's encoder
 * gives. Compact and Indent feed their input to the Scanner byte by byte and use its result to
 * tell white space and punctuation from content. Writer builds one document in out_, with stack_
 * holding the open containers: a value method asks BeforeValue for permission and a comma, appends
 * its text, and sets done_ once no container is open. Inside an object, Key must come before each
 * value. The first error stays in err_ and stops further output, so calls can be chained and
 * checked once, at Finish.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/format.h"
#include "internal/base/json_scanner.h"

namespace mizo::base::json {

using internal::Op;
using internal::Scanner;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What AppendString does with each byte of a string: kCopy bytes are copied
// in runs; kHexForm bytes (controls, and <, > and & for HTML) become
// \u00XX; a byte with a short escape holds its letter (\" \\ \b \f \n \r
// \t); kSequence bytes start a UTF-8 sequence, copied when it is valid and
// not U+2028 or U+2029.
constexpr unsigned char kCopy = 0, kHexForm = 1, kSequence = 2;
// Built at compile time. The values 0, 1 and 2 are free to act as classes because the escape
// letters stored beside them are all printable characters.
constexpr std::array<unsigned char, 256> kStringBytes = [] {
  std::array<unsigned char, 256> t{};
  // Must run before the short escapes below, which overwrite five of these entries. 0x7F is not in
  // the range and is copied as it is.
  for (int b = 0; b < 0x20; ++b) t[b] = kHexForm;
  t['<'] = t['>'] = t['&'] = kHexForm;
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  for (int b = 0x80; b < 0x100; ++b) t[b] = kSequence;
  return t;
}();

// Go's appendCompact: drops white space outside strings; with escape, also
// escapes <, >, & and U+2028/U+2029. On error returns the scanner's error.
Result<void> AppendCompact(std::string& out, std::string_view src, bool escape) {
  // The length to return to on error, since out may already hold the caller's text.
  std::size_t orig = out.size();
  Scanner sc;
  // First byte of src not yet copied. Bytes are appended in runs, and start moves past whatever
  // was dropped or replaced.
  std::size_t start = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    auto c = static_cast<unsigned char>(src[i]);
    // No check for being inside a string is needed: outside one these bytes are a syntax error,
    // and the output is then cut back.
    if (escape && (c == '<' || c == '>' || c == '&')) {
      if (start < i) out.append(src.substr(start, i - start));
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      start = i + 1;
    }
    // U+2028 is E2 80 A8, U+2029 is E2 80 A9.
    if (escape && c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
      if (start < i) out.append(src.substr(start, i - start));
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      // Skips all three bytes for copying, yet the loop still feeds the last two to the scanner,
      // so error offsets count every input byte.
      start = i + 3;
    }
    sc.Count();
    Op v = sc.Step(c);
    // Relies on the order of Op: kSkipSpace, kEnd and kError come last. kEnd here is white space
    // after the top-level value, dropped like the rest.
    if (v >= internal::kSkipSpace) {
      if (v == internal::kError) break;
      if (start < i) out.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  // Also reached after the break above, in which case the scanner still holds the error that Step
  // found.
  if (sc.Eof() == internal::kError) {
    out.resize(orig);
    return Fail(Make<SyntaxError>(sc.error_text(), sc.error_offset()));
  }
  if (start < src.size()) out.append(src.substr(start));
  return Ok();
}

// Starts a line: with prefix ">", indent of one tab and depth 2 it appends a newline, ">" and two
// tabs. At depth 0 only the prefix follows the newline.
void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

// Shortest round-trip digits of |f| (f finite, not zero) and the decimal
// exponent of the first digit: f = 0.d1d2... x 10^(exp+1).
void ShortestDigits(double f, std::string* digits, int* exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  int x = 0;
  // from_chars rejects a leading plus sign, so '+' is stepped over, while '-' is left for it to
  // read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), x);
  *exp = x;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // of the run of bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Plain text (the QR image's base64, most of a journal) four bytes a
    // step: the lookups are independent, so they overlap.
    while (i + 4 <= n &&
           (kStringBytes[p[i]] | kStringBytes[p[i + 1]] | kStringBytes[p[i + 2]] | kStringBytes[p[i + 3]]) == 0) {
      i += 4;
    }
    if (i == n) break;
    const unsigned char what = kStringBytes[p[i]];
    // A plain byte that the block step could not take: one of the last three, or one with a
    // special byte close behind it.
    if (what == kCopy) {
      ++i;
      continue;
    }
    DecodedRune r{};
    if (what == kSequence) {
      r = DecodeRune(s.substr(i));
      // Width tells a bad byte (1) from a genuine U+FFFD in the text (3), which is valid and stays
      // in the run.
      if (r.width > 1 && r.rune != 0x2028 && r.rune != 0x2029) {
        i += static_cast<std::size_t>(r.width);
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    if (what == kSequence) {
      // An invalid byte, or a line or paragraph separator that a
      // JavaScript string may not hold.
      if (r.width == 1) {
        out.append("\\ufffd", 6);
      } else {
        const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[r.rune & 0xF]};
        out.append(esc, sizeof esc);
      }
      i += static_cast<std::size_t>(r.width);
    } else if (what == kHexForm) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[p[i] >> 4], kHex[p[i] & 0xF]};
      out.append(esc, sizeof esc);
      ++i;
    } else {
      const char esc[2] = {'\\', static_cast<char>(what)};
      out.append(esc, sizeof esc);
      ++i;
    }
    // The next run begins after the escaped bytes; without this they would be copied as well.
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Uses the plain form from 1e-6 up to but not including 1e21, and the exponent form elsewhere. NaN
// and the infinities have no JSON form and return an error.
Result<std::string> FormatFloat64(double f) {
  if (std::isnan(f)) return Fail(New("json: unsupported value: NaN"));
  if (std::isinf(f)) return Fail(New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  std::string out;
  // signbit rather than f < 0, so that negative zero is written as -0.
  if (std::signbit(f)) out += '-';
  if (f == 0) return out + "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(f, &digits, &exp);
  double abs = std::fabs(f);
  if (abs < 1e-6 || abs >= 1e21) {
    // Go's 'e' form with the exponent of at least two digits, then
    // "e-07" cleaned to "e-7" (positive exponents keep theirs: "1e+21").
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10 && exp >= 0) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Plain form with the shortest digits, padded with zeros.
  int n = static_cast<int>(digits.size());
  if (exp < 0) {
    // 0.000001 has digits "1" and exponent -6, so five zeros go between the point and the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    // 1e20 has one digit and exponent 20, so 20 zeros are added. An integer gets no decimal point.
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    // 12345.678 has eight digits and exponent 4, so the first five go before the point.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
  return out;
}

Result<std::string> Compact(std::string_view src, bool escape_html) {
  std::string out;
  MIZO_TRY_VOID(AppendCompact(out, src, escape_html));
  return out;
}

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  Scanner sc;
  // Set by an opening bracket whose first element has not been seen yet; depth is raised only when
  // that element arrives.
  bool need_indent = false;
  int depth = 0;
  for (char ch : src) {
    auto c = static_cast<unsigned char>(ch);
    sc.Count();
    Op v = sc.Step(c);
    // White space after the top-level value comes back as kEnd instead, so it passes this test and
    // is kept.
    if (v == internal::kSkipSpace) continue;
    if (v == internal::kError) break;
    if (need_indent && v != internal::kEndObject && v != internal::kEndArray) {
      need_indent = false;
      ++depth;
      AppendNewline(out, prefix, indent, depth);
    }
    // Covers the inside of strings and literals, so a brace, comma or colon within a string does
    // not reach the switch below.
    if (v == internal::kContinue) {
      out += ch;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed, so that empty objects and arrays stay {} and [].
        need_indent = true;
        out += ch;
        break;
      case ',':
        out += ch;
        AppendNewline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          // The container was empty: depth was not raised for it, so it must not be lowered
          // either.
          need_indent = false;
        } else {
          --depth;
          AppendNewline(out, prefix, indent, depth);
        }
        out += ch;
        break;
      default:
        out += ch;
    }
  }
  if (sc.Eof() == internal::kError) return Fail(Make<SyntaxError>(sc.error_text(), sc.error_offset()));
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::SetError(Error err) {
  // Keeps the first error, which is the cause; later calls often fail only because of it.
  if (!err_) err_ = std::move(err);
}

// Writes the separator before a value and checks that a value may come.
bool Writer::BeforeValue() {
  // Clears have_key or counts the element as a side effect, so a value method must call it exactly
  // once and append its value right after.
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      SetError(New("json: writer: second top-level value"));
      return false;
    }
    return true;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.have_key) {
      SetError(New("json: writer: object member without a key"));
      return false;
    }
    // The comma and the name were already written by Key, so an object member needs no separator
    // here.
    top.have_key = false;
    return true;
  }
  if (top.count++ > 0) out_ += ',';
  return true;
}

// Needs an open object with no name still waiting for its value. The comma between members is
// written here, not by the value.
Writer& Writer::Key(std::string_view name) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    SetError(New("json: writer: key outside an object or without a value"));
    return *this;
  }
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  AppendString(out_, name);
  out_ += ':';
  top.have_key = true;
  return *this;
}

Writer& Writer::BeginObject() {
  if (!BeforeValue()) return *this;
  // BeforeValue has to see the outer level, so the new one is pushed only afterwards.
  out_ += '{';
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_ += '[';
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  // A waiting key also fails here, which keeps {"a":} from being written.
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    SetError(New("json: writer: unbalanced end of object"));
    return *this;
  }
  stack_.pop_back();
  out_ += '}';
  // Closing an inner container leaves done_ unset; only the outermost one completes the document.
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back().object) {
    SetError(New("json: writer: unbalanced end of array"));
    return *this;
  }
  stack_.pop_back();
  out_ += ']';
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  out_ += "null";
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  if (!BeforeValue()) return *this;
  out_ += b ? "true" : "false";
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  if (!BeforeValue()) return *this;
  out_ += std::to_string(n);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  if (!BeforeValue()) return *this;
  out_ += std::to_string(n);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Float64(double f) {
  // Formatted before BeforeValue, so a NaN leaves neither a comma nor a changed level behind.
  auto text = FormatFloat64(f);
  if (!text) {
    SetError(text.error());
    return *this;
  }
  if (!BeforeValue()) return *this;
  out_ += *text;
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!BeforeValue()) return *this;
  AppendString(out_, s);
  if (stack_.empty()) done_ = true;
  return *this;
}

// Writes the literal unchanged, so 98.7600 keeps its zeros. An empty literal counts as 0, and
// anything outside the JSON grammar, even a trailing space, is an error.
Writer& Writer::Number(std::string_view literal) {
  if (literal.empty()) literal = "0";
  if (!internal::IsValidNumber(literal)) {
    SetError(Errorf("json: invalid number literal {}", Quote(literal)));
    return *this;
  }
  if (!BeforeValue()) return *this;
  out_ += literal;
  if (stack_.empty()) done_ = true;
  return *this;
}

// Compacts into a separate string first, so out_ is untouched when the text is not JSON. HTML
// characters are escaped, and empty text is written as null. The wrapped error still gives access
// to the SyntaxError.
Writer& Writer::Raw(std::string_view json) {
  if (json.empty()) return Null();
  std::string compact;
  auto r = AppendCompact(compact, json, true);
  if (!r) {
    SetError(Wrapf("json: error calling MarshalJSON for type json.RawMessage: {}", r.error()));
    return *this;
  }
  if (!BeforeValue()) return *this;
  out_ += compact;
  if (stack_.empty()) done_ = true;
  return *this;
}

// Appends the text with no scan or escaping, so the caller must pass exactly one complete JSON
// value.
Writer& Writer::Encoded(std::string_view json) {
  if (!BeforeValue()) return *this;
  out_ += json;
  if (stack_.empty()) done_ = true;
  return *this;
}

// Recurses once per nesting level. Numbers keep their source literal and members their order,
// duplicates included, while strings are escaped afresh.
Writer& Writer::Tree(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return Null();
    case Kind::kBool: return Bool(v.Bool());
    case Kind::kNumber: return Number(v.Raw());
    case Kind::kString: return String(v.Str());
    case Kind::kArray:
      BeginArray();
      for (const Value& item : v.Items()) Tree(item);
      return EndArray();
    case Kind::kObject:
      BeginObject();
      for (const Member& m : v.Members()) Key(m.name).Tree(m.value);
      return EndObject();
  }
  return *this;
}

Writer& Writer::OptString(std::string_view key, std::string_view s) {
  if (s.empty()) return *this;
  return Key(key).String(s);
}

Writer& Writer::OptInt(std::string_view key, std::int64_t n) {
  if (n == 0) return *this;
  return Key(key).Int(n);
}

Writer& Writer::OptUint(std::string_view key, std::uint64_t n) {
  if (n == 0) return *this;
  return Key(key).Uint(n);
}

Writer& Writer::OptFloat64(std::string_view key, double f) {
  // Negative zero equals 0 and is left out too; NaN does not, so it goes on to Float64 and sets
  // the error.
  if (f == 0) return *this;
  return Key(key).Float64(f);
}

Writer& Writer::OptBool(std::string_view key, bool b) {
  if (!b) return *this;
  return Key(key).Bool(b);
}

Writer& Writer::OptNumber(std::string_view key, std::string_view literal) {
  // Only an empty literal is left out: "0" is written, unlike a zero given to OptInt.
  if (literal.empty()) return *this;
  return Key(key).Number(literal);
}

Writer& Writer::OptRaw(std::string_view key, std::string_view json) {
  if (json.empty()) return *this;
  return Key(key).Raw(json);
}

Writer& Writer::Strings(const std::vector<std::string>& items) {
  return Array(items, [](Writer& w, const std::string& s) { w.String(s); });
}

// An absent list is null, while a present but empty one is [].
Writer& Writer::Strings(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Null();
  return Strings(*items);
}

// Returns a copy and changes nothing, so it may be called again. A stored error takes precedence
// over an incomplete document.
Result<std::string> Writer::Finish() const {
  if (err_) return Fail(err_);
  if (!done_ || !stack_.empty()) return Fail(New("json: writer: document not complete"));
  return out_;
}

Result<std::string> Writer::FinishIndented() const {
  std::string compact = MIZO_TRY(Finish());
  return Indent(compact, "", "  ");
}

}  // namespace mizo::base::json
