/*
 * Compares and converts letter case on UTF-8 text. Comparison and lower-casing go rune by rune,
 * whereas upper-casing hands ICU the whole string because one letter may become several.
 */
#include "internal/base/textcase.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/base/format.h"

namespace mizo::base {

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes aren't compared first: "k" has one byte and the matching Kelvin sign three.
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    a.remove_prefix(static_cast<size_t>(ra.width));
    b.remove_prefix(static_cast<size_t>(rb.width));
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // A rest on either side means one string is merely a prefix of the other.
  return a.empty() && b.empty();
}

std::string ToUpper(std::string_view s) {
  // Invalid bytes become U+FFFD first, as Go's strings.ToUpper reads them.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(ToValidUTF8(s, "\uFFFD"));
  // The root locale keeps the result independent of the machine's language settings.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.width));
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
  }
  return out;
}

}  // namespace mizo::base
