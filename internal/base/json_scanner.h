// Private to the JSON module: Go's byte-at-a-time JSON scanner and the UTF-8
// and quoting helpers that the reader and writer share.
//
// The scanner is a port of the state machine of Go's encoding/json, so that
// syntax errors carry Go's texts and offsets, and so that the reader, the
// validity check, Compact and Indent all agree on what is JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mizo::base::json::internal {

// What a byte means to the caller (Go's scan* codes, same order).
enum Op : std::uint8_t {
  kContinue,      // uninteresting byte
  kBeginLiteral,  // end implied by the next result that is not kContinue
  kBeginObject,
  kObjectKey,     // just finished an object key (the string)
  kObjectValue,   // just finished a non-last object value
  kEndObject,     // end object (implies kObjectValue if possible)
  kBeginArray,
  kArrayValue,    // just finished a non-last array value
  kEndArray,      // end array (implies kArrayValue if possible)
  kSkipSpace,     // space byte; last of the "continue" results
  kEnd,           // top-level value ended before this byte
  kError,         // see Scanner::error_text()
};

enum Parse : std::uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

// Go's maximum nesting depth; deeper input is a syntax error, so hostile
// input cannot exhaust memory or the stack of the tree code.
inline constexpr std::size_t kMaxDepth = 10000;

class Scanner {
 public:
  Scanner() = default;

  // Feeds one byte; the caller counts bytes with Count() first, as Go does.
  Op Step(unsigned char c);
  // Counts one more byte read (the offset reported with errors).
  void Count() { ++bytes_; }
  // End of input (Go's scanner.eof): kEnd when a whole value was read,
  // otherwise kError with "unexpected end of JSON input" unless a sharper
  // error applies (an incomplete number or literal).
  Op Eof();

  bool end_top() const { return end_top_; }
  bool failed() const { return !err_.empty(); }
  const std::string& error_text() const { return err_; }
  std::size_t error_offset() const { return err_offset_; }
  std::size_t depth() const { return parse_.size(); }
  Parse top() const { return parse_.back(); }
  // True right after the closing quote of a string.
  bool after_string() const { return state_ == State::kEndValue; }

 private:
  enum class State : std::uint8_t {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString,
    kEndValue, kEndTop, kInString, kInStringEsc, kInStringEscU,
    kInStringEscU1, kInStringEscU12, kInStringEscU123,
    kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError,
  };

  Op BeginValue(unsigned char c);
  Op EndValue(unsigned char c);
  Op EndTop(unsigned char c);
  Op State0(unsigned char c);
  Op ESign(unsigned char c);
  Op BeginString(unsigned char c);
  Op Push(unsigned char c, Parse p, Op success);
  void Pop();
  Op Fail(unsigned char c, std::string_view context);
  Op Literal(unsigned char c, char want, State next, std::string_view context);

  State state_ = State::kBeginValue;
  std::vector<Parse> parse_;
  bool end_top_ = false;
  std::size_t bytes_ = 0;
  std::string err_;
  std::size_t err_offset_ = 0;
};

// Go's JSON white space.
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's isValidNumber: exactly the JSON number grammar.
bool IsValidNumber(std::string_view s);

// Unquotes the text of a JSON string literal (with its quotes) that the
// scanner accepted: escapes decoded, surrogate pairs joined, a lone
// surrogate and each invalid UTF-8 byte as U+FFFD.
std::string Unquote(std::string_view literal);

}  // namespace mizo::base::json::internal
