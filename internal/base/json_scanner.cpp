/*
 * Checks JSON syntax one byte at a time and reports through an Op what each byte means, so that a
 * caller can build values or merely validate. Step chooses by state_, which says what may come
 * next, while the parse_ stack records the open objects and arrays and whether an object is at a
 * key or a value. The caller feeds the bytes in order and then calls Eof, because a number at top
 * level has no closing byte of its own. The first error sticks: state_ becomes kError and later
 * steps return it unchanged. IsValidNumber and Unquote work on a complete piece of text and use no
 * scanner state.
 */
#include "internal/base/json_scanner.h"

#include "internal/base/format.h"

namespace mizo::base::json::internal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the offending byte taken as the rune U+00XX.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  base::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's getu4: the value of \uXXXX at s[i], or -1.
std::int32_t GetU4(std::string_view s, std::size_t i) {
  // The length test also covers an index at or past the end, so Unquote can look for a second
  // escape without checking whether any text is left.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  std::int32_t r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (!IsHex(c)) return -1;
    r = r * 16 + HexValue(c);
  }
  return r;
}

}  // namespace

Op Scanner::Fail(unsigned char c, std::string_view context) {
  state_ = State::kError;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  // bytes_ must already include the offending byte at this point: the tests expect offset 1 for
  // the input "x".
  err_offset_ = bytes_;
  return kError;
}

Op Scanner::Push(unsigned char c, Parse p, Op success) {
  parse_.push_back(p);
  // The new level is counted before the check, so the error falls on the bracket that goes one
  // level too deep. Callers set state_ before calling Push; setting it afterwards would overwrite
  // the kError from Fail.
  if (parse_.size() <= kMaxDepth) return success;
  return Fail(c, "exceeded max depth");
}

void Scanner::Pop() {
  parse_.pop_back();
  // When the outermost container closes, the document is complete at this very byte, so end_top_
  // is set without waiting for another one.
  if (parse_.empty()) {
    state_ = State::kEndTop;
    end_top_ = true;
  } else {
    state_ = State::kEndValue;
  }
}

Op Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      state_ = State::kBeginStringOrEmpty;
      return Push(c, kParseObjectKey, kBeginObject);
    case '[':
      state_ = State::kBeginValueOrEmpty;
      return Push(c, kParseArrayValue, kBeginArray);
    case '"': state_ = State::kInString; return kBeginLiteral;
    case '-': state_ = State::kNeg; return kBeginLiteral;
    // A leading zero has its own state, which accepts no further digits.
    case '0': state_ = State::k0; return kBeginLiteral;
    case 't': state_ = State::kT; return kBeginLiteral;
    case 'f': state_ = State::kF; return kBeginLiteral;
    case 'n': state_ = State::kN; return kBeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::k1;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of value");
}

Op Scanner::BeginString(unsigned char c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '"') {
    state_ = State::kInString;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of object key string");
}

Op Scanner::EndValue(unsigned char c) {
  // Reached when a string, number or word is the whole document: no container was open, and the
  // byte after it shows that it has ended. Objects and arrays get here through Pop instead.
  if (parse_.empty()) {
    state_ = State::kEndTop;
    end_top_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    state_ = State::kEndValue;
    return kSkipSpace;
  }
  switch (parse_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // The same stack entry switches between key and value, so an object takes one level
        // however many members it has.
        parse_.back() = kParseObjectValue;
        state_ = State::kBeginValue;
        return kObjectKey;
      }
      return Fail(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        parse_.back() = kParseObjectKey;
        // After a comma a key is required. kBeginStringOrEmpty would accept a closing brace here
        // and let {"a":1,} pass.
        state_ = State::kBeginString;
        return kObjectValue;
      }
      if (c == '}') {
        Pop();
        return kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case kParseArrayValue:
      if (c == ',') {
        // For the same reason this isn't kBeginValueOrEmpty: in [1,] the closing bracket is an
        // error.
        state_ = State::kBeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        Pop();
        return kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

Op Scanner::EndTop(unsigned char c) {
  // Go reports a non-space byte after the value on the next call.
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return kEnd;
}

// Shared by k0 and k1 once the whole-number part is over. A byte that starts neither a fraction
// nor an exponent ends the number and is itself handled by EndValue, so the comma in [1,2] does
// both jobs.
Op Scanner::State0(unsigned char c) {
  if (c == '.') {
    state_ = State::kDot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    state_ = State::kE;
    return kContinue;
  }
  return EndValue(c);
}

// Called right after the e and also after its sign, since at least one digit must follow in both
// cases.
Op Scanner::ESign(unsigned char c) {
  if (IsDigit(c)) {
    state_ = State::kE0;
    return kContinue;
  }
  return Fail(c, "in exponent of numeric literal");
}

Op Scanner::Literal(unsigned char c, char want, State next, std::string_view context) {
  if (c == static_cast<unsigned char>(want)) {
    state_ = next;
    return kContinue;
  }
  return Fail(c, context);
}

Op Scanner::Step(unsigned char c) {
  switch (state_) {
    case State::kBeginValue: return BeginValue(c);
    case State::kBeginValueOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::kBeginStringOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == '}') {
        // An empty object is closed while its entry still says "key", where EndValue would refuse
        // the brace. Switching the entry to "value" lets the usual closing code run. An empty
        // array needs no such step.
        parse_.back() = kParseObjectValue;
        return EndValue(c);
      }
      return BeginString(c);
    case State::kBeginString: return BeginString(c);
    case State::kEndValue: return EndValue(c);
    case State::kEndTop: return EndTop(c);
    case State::kInString:
      if (c == '"') {
        state_ = State::kEndValue;
        return kContinue;
      }
      if (c == '\\') {
        state_ = State::kInStringEsc;
        return kContinue;
      }
      // Raw control characters are refused, but bytes from 0x80 up pass without a UTF-8 check;
      // Unquote deals with invalid sequences later.
      if (c < 0x20) return Fail(c, "in string literal");
      return kContinue;
    case State::kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = State::kInString;
          return kContinue;
        case 'u':
          state_ = State::kInStringEscU;
          return kContinue;
        default:
          return Fail(c, "in string escape code");
      }
    case State::kInStringEscU:
    case State::kInStringEscU1:
    case State::kInStringEscU12:
    case State::kInStringEscU123:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      // Moves one digit further each time and returns to the string after the fourth.
      state_ = state_ == State::kInStringEscU     ? State::kInStringEscU1
               : state_ == State::kInStringEscU1  ? State::kInStringEscU12
               : state_ == State::kInStringEscU12 ? State::kInStringEscU123
                                                  : State::kInString;
      return kContinue;
    case State::kNeg:
      if (c == '0') {
        state_ = State::k0;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::k1;
        return kContinue;
      }
      return Fail(c, "in numeric literal");
    case State::k1:
      if (IsDigit(c)) return kContinue;
      return State0(c);
    case State::k0: return State0(c);
    case State::kDot:
      if (IsDigit(c)) {
        state_ = State::kDot0;
        return kContinue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case State::kDot0:
      if (IsDigit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return kContinue;
      }
      return EndValue(c);
    case State::kE:
      if (c == '+' || c == '-') {
        state_ = State::kESign;
        return kContinue;
      }
      return ESign(c);
    case State::kESign: return ESign(c);
    case State::kE0:
      if (IsDigit(c)) return kContinue;
      return EndValue(c);
    case State::kT: return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
    case State::kTr: return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
    case State::kTru: return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
    case State::kF: return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
    case State::kFa: return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
    case State::kFal: return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
    case State::kFals: return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
    case State::kN: return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
    case State::kNu: return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
    case State::kNul: return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
    case State::kError: return kError;
  }
  return kError;
}

Op Scanner::Eof() {
  // Comes before the end_top_ test because both can be true: in "7x" the x completes the value and
  // also raises the error.
  if (failed()) return kError;
  if (end_top_) return kEnd;
  // A space ends a number that is still open, so "7" becomes complete, while "-" and "tru" fail
  // with a message about ' '. Inside a string or an open container the space changes nothing, and
  // the input is then reported as ending too early.
  Step(' ');
  if (end_top_) return kEnd;
  if (!failed()) {
    err_ = "unexpected end of JSON input";
    err_offset_ = bytes_;
  }
  return kError;
}

// Accepts exactly one JSON number with nothing around it. An empty text, "+1", "01" and "1." are
// all refused; for "01" the index stops at 1 while the length is 2.
bool IsValidNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

std::string Unquote(std::string_view literal) {
  std::string_view s = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(s.size());
  std::size_t r = 0;
  while (r < s.size()) {
    auto c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      char e = s[r + 1];
      switch (e) {
        case 'b': out += '\b'; r += 2; continue;
        case 'f': out += '\f'; r += 2; continue;
        case 'n': out += '\n'; r += 2; continue;
        case 'r': out += '\r'; r += 2; continue;
        case 't': out += '\t'; r += 2; continue;
        case 'u': break;
        default: out += e; r += 2; continue;  // " \ /
      }
      std::int32_t rr = GetU4(s, r);
      r += 6;
      if (rr >= 0xD800 && rr <= 0xDFFF) {
        std::int32_t rr1 = GetU4(s, r);
        if (rr < 0xDC00 && rr1 >= 0xDC00 && rr1 <= 0xDFFF) {
          r += 6;
          base::AppendRune(out, static_cast<char32_t>(0x10000 + ((rr - 0xD800) << 10) + (rr1 - 0xDC00)));
          continue;
        }
        rr = 0xFFFD;  // lone surrogate
      }
      base::AppendRune(out, static_cast<char32_t>(rr));
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++r;
      continue;
    }
    DecodedRune d = base::DecodeRune(s.substr(r));
    // ASCII was handled above, so a width of 1 can only mean an invalid byte. Moving on by one
    // byte gives a cut sequence such as e2 82 two replacement characters.
    if (d.width == 1) {
      base::AppendRune(out, kRuneError);  // each invalid byte on its own
    } else {
      out.append(s.substr(r, d.width));
    }
    r += d.width;
  }
  return out;
}

}  // namespace mizo::base::json::internal
