// Go's text forms that fmt does not give: %q (strconv.Quote), %v of values
// and lists, hexadecimal dumps, and the UTF-8 rules of Go's unicode/utf8.
//
// Strings are byte strings that usually, but not always, hold UTF-8; every
// function here accepts invalid UTF-8 and treats it as Go does: a byte that
// does not start a valid encoding is one rune U+FFFD of width 1.
//
// All functions are pure and safe from several threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "internal/base/errors.h"

namespace mizo::base {

// The bytes of a text, for the functions that take bytes.
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- UTF-8 (Go's unicode/utf8) ----

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int width;  // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// Go's utf8.DecodeRuneInString: the first rune of s. Invalid encodings
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences)
// give {U+FFFD, 1}; an empty s gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s);
// Go's utf8.ValidString.
bool ValidUTF8(std::string_view s);
// Go's utf8.RuneCountInString: Unicode characters, each invalid byte counting
// as one.
std::size_t RuneCount(std::string_view s);
// Go's strings.ToValidUTF8: every run of invalid bytes replaced by replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// Go's utf8.AppendRune: surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's strconv.IsPrint (= unicode.IsPrint): letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// ---- Quoting ----

// Go's strconv.Quote (%q of a string): double-quoted; printable runes kept;
// \a \b \f \n \r \t \v \\ \" escaped; other non-printable runes as \x.. (below
// U+0080), \u.... or \U........; each invalid UTF-8 byte as \x.. .
std::string Quote(std::string_view s);

// ---- Hexadecimal ----

// Go's %x / %X of bytes: "9f000a" / "9F000A".
std::string HexLower(std::string_view bytes);
std::string HexLower(std::span<const std::uint8_t> bytes);
std::string HexUpper(std::string_view bytes);
std::string HexUpper(std::span<const std::uint8_t> bytes);
// Go's "% X" of bytes: "9F 00 0A"; empty for no bytes.
std::string HexSpacedUpper(std::string_view bytes);
std::string HexSpacedUpper(std::span<const std::uint8_t> bytes);

// ---- %v ----

// Go's %v of a float64 (strconv.FormatFloat(v, 'g', -1, 64)): the shortest
// text that reads back as v, in exponent form when the exponent is below -4
// or at least 6 ("1e+06", "123456", "1.5e-05"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Go's %v of one value: bool as "true"/"false", integers in decimal, floats
// by FormatFloat, texts as they are, an Error as its message ("<nil>" for
// nil), a value with a String() member through it (Go's Stringer), anything
// else through its fmt formatter.
template <typename T>
std::string FormatValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::floating_point<U>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (std::integral<U> && !std::same_as<U, char>) {
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<U>, long long,
                                                            unsigned long long>>(v));
  } else if constexpr (std::convertible_to<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::same_as<U, Error>) {
    return v.Message();
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return std::string(v.String());
  } else {
    return fmt::format("{}", v);
  }
}

// Go's %v of a slice: elements by FormatValue, separated by blanks, in
// brackets: "[2 18]", "[a b]", "[]".
template <std::ranges::input_range R>
std::string FormatList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += FormatValue(item);
  }
  out += ']';
  return out;
}

}  // namespace mizo::base
