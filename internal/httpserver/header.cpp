/*
 * Keeps fields in one list in the order added and finds them by scanning it with letter case
 * ignored. Set and Add canonicalise the name on the way in, while SetExact stores it as given;
 * lookups and Del still reach both spellings. HasToken builds on Values to search comma-separated
 * lists.
 */
#include "internal/httpserver/header.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace mizo::httpserver {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after a hyphen starts a new word: "x-foo-BAR" becomes "X-Foo-Bar".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view key, std::string_view value) {
  // The new field goes to the end of the list, not to the old one's place. value must not point
  // into a field removed here.
  Del(key);
  Add(key, value);
}

void Header::SetExact(std::string_view key, std::string_view value) {
  Del(key);
  fields_.emplace_back(std::string(key), std::string(value));
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalKey(key), std::string(value));
}

std::string Header::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.first, key)) return f.second;
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFoldASCII(f.first, key); });
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.first, key)) out.push_back(f.second);
  }
  return out;
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, key); });
}

bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t c = rest.find(',');
      // Without a comma c is npos and substr takes the remainder. "keep-alive, Close" gives
      // "keep-alive", then " Close", which is trimmed and matches "close".
      std::string_view t = rest.substr(0, c);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (base::EqualFoldASCII(t, token)) return true;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  return false;
}

}  // namespace mizo::httpserver
