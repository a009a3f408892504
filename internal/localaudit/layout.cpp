/*
 * Decides by name alone whether a folder can be a card's: exactly eight ASCII letters or digits,
 * in either case.
 */
#include "internal/localaudit/layout.h"

#include <algorithm>

namespace mizo::localaudit {

bool IsCardFolderName(std::string_view name) {
  return name.size() == 8 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

}  // namespace mizo::localaudit
