#include "internal/base/textcase.h"

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

TEST(TextCase, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Sale", "sale", true},
      {"WireTransfer", "WIRETRANSFER", true},
      {"Sale", "\u017Fale", true},   // long s folds to s
      {"kg", "\u212Ag", true},       // Kelvin sign folds to k
      {"Ђак", "ђАК", true},
      {"Sale", "Sales", false},
      {"Sale", "", false},
      {"", "", true},
      {"\xff", "\xfe", true},        // both invalid: U+FFFD each
      {"\xff", "\uFFFD", true},
      {"i", "\u0130", false},        // dotted capital I has no simple fold to i
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(TextCase, ToUpperFullMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a", "A"},      {"ж", "Ж"},   {"Ђђ", "ЂЂ"}, {"ß", "SS"},
      {"\u01C6", "\u01C4"},          {"1a-b", "1A-B"}, {"", ""},
      {"a\xff" "b", "A\uFFFD" "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUpper(c.in), c.want) << c.in;
}

TEST(TextCase, ToLowerSimpleMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"TaxCoreAuthenticationToken", "taxcoreauthenticationtoken"},
      {"Ж", "ж"},
      {"TO\u212AEN", "token"},  // Kelvin sign
      {"\u0130", "i"},          // one rune to one rune, as Go maps it
      {"SS", "ss"},
      {"", ""},
      {"A\xff" "B", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mizo::base
