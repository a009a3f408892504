/*
 * Helpers for JSON held as text: each works from the parsed or compacted form and falls back to
 * the raw bytes when that fails.
 */
#include "internal/base/json.h"

namespace mizo::base::json {

std::string UnwrapString(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  auto v = Parse(text);
  if (!v || !v->IsString()) return std::string(text);
  return v->Str();
}

bool EqualCompact(std::string_view a, std::string_view b) {
  auto ca = Compact(a, false);
  auto cb = Compact(b, false);
  if (!ca || !cb) return a == b;
  return *ca == *cb;
}

}  // namespace mizo::base::json
