// Unicode letter case through ICU: Go's case-insensitive comparison,
// upper-casing with the full mapping and Go's lower-casing.
//
// Strings are UTF-8; an invalid byte counts as U+FFFD, as in Go. Pure
// functions, safe from several threads.
#pragma once

#include <string>
#include <string_view>

namespace mizo::base {

// Go's strings.EqualFold: equal under Unicode simple case folding, rune by
// rune ("sale", "SALE" and "\u017Fale" with the long s all match "Sale").
bool EqualFold(std::string_view a, std::string_view b);

// Upper case with the full Unicode mapping of the root locale, Latin and
// Cyrillic alike: "ж" is "Ж", and "ß" becomes "SS" (Go's strings.ToUpper
// maps rune by rune and would keep "ß").
std::string ToUpper(std::string_view s);

// Go's strings.ToLower: each rune through the simple lower-case mapping
// (the Kelvin sign becomes "k", "İ" becomes "i"); invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace mizo::base
