/*
 * Decodes, checks and encodes UTF-8, and writes bytes, strings and doubles as text. DecodeRune is
 * the one decoder: ValidUTF8, RuneCount, ToValidUTF8 and Quote step through their input by the
 * width it returns, and a width of 1 for a non-ASCII first byte marks that byte as invalid. Quote
 * asks IsPrint what may stay as it is and writes it back with AppendRune. The hexadecimal forms
 * share one helper, and no function keeps state between calls.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <unicode/uchar.h>

namespace mizo::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// With spaced set, a blank goes between bytes but not at either end; three characters a byte is
// room enough for both forms.
std::string Hex(std::span<const std::uint8_t> bytes, const char* digits, bool spaced) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i > 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Writes the lowest count hex digits of v, highest first and padded with zeros: 0x7 with count 2
// gives "07".
void AppendHexDigits(std::string& out, std::uint32_t v, int count) {
  for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};

  // Length and the allowed range of the second byte, which is where Go's
  // table rules out overlong forms, surrogates and values above U+10FFFF.
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they end up at kInvalid, as do stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // The length is checked before p[1] and later bytes are read, so a cut-off sequence never reads
  // past the end.
  if (s.size() < static_cast<std::size_t>(len)) return kInvalid;
  // E0 80 80 stops here, because after E0 the second byte must be at least A0.
  if (p[1] < lo || p[1] > hi) return kInvalid;
  for (int i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return kInvalid;
  }
  char32_t r;
  switch (len) {
    case 2:
      // For C3 A9, 0x03 << 6 is 0xC0, and joining 0x29 to it gives U+00E9.
      r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return {r, len};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.width == 1) return false;  // a non-ASCII rune of width 1 is an error
    s.remove_prefix(d.width);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // The width is at least 1 while s is not empty, so the loop ends.
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      out += s[0];
      s.remove_prefix(1);
      in_invalid_run = false;
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.width == 1) {
      // Only the first bad byte of a run adds the replacement: a, FF, FE, b with "?" gives "a?b".
      if (!in_invalid_run) out += replacement;
      in_invalid_run = true;
    } else {
      // A real U+FFFD in the input is three bytes wide, so it comes here and is kept.
      out.append(s.substr(0, d.width));
      in_invalid_run = false;
    }
    s.remove_prefix(d.width);
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced first, so the branches below can encode r without further checks.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  // Latin-1 as Go decides it, without a table lookup.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1) return r != 0xAD;  // soft hyphen is a format character
    return false;
  }
  if (r > kMaxRune) return false;
  // The separator categories are left out, so U+3000 is not printable although it is a space.
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kGraphic) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    DecodedRune d = b0 < 0x80 ? DecodedRune{b0, 1} : DecodeRune(s);
    // Both tests are needed: ASCII also has width 1, and a real U+FFFD is the same rune with width
    // 3.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHexDigits(out, b0, 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    // Tested before IsPrint, which would let both characters through without a backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHexDigits(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHexDigits(out, r, 4);
        } else {
          out += "\\U";
          AppendHexDigits(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string HexLower(std::span<const std::uint8_t> bytes) { return Hex(bytes, kLowerHex, false); }
std::string HexLower(std::string_view bytes) { return HexLower(AsBytes(bytes)); }
std::string HexUpper(std::span<const std::uint8_t> bytes) { return Hex(bytes, kUpperHex, false); }
std::string HexUpper(std::string_view bytes) { return HexUpper(AsBytes(bytes)); }
std::string HexSpacedUpper(std::span<const std::uint8_t> bytes) {
  return Hex(bytes, kUpperHex, true);
}
std::string HexSpacedUpper(std::string_view bytes) { return HexSpacedUpper(AsBytes(bytes)); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits in exponent form tell the decimal
  // exponent; Go then picks %e or %f with those same digits.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  const auto e = text.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped: "1e+06" gives 6 and
  // "1.5e-05" gives -5.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  // text is a view of buf, which the fixed form below overwrites, so it must not be used after
  // this line.
  if (exp < -4 || exp >= 6) return std::string(text);
  // 123456 is 1.23456e+05 in exponent form, so exp is 5 and the result is "123456".
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace mizo::base
