// HTTP header fields with Go's net/http rules: names are canonicalised
// ("content-type" is kept as "Content-Type") and looked up without regard to
// letter case; a name may carry several values, kept in the order added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mizo::httpserver {

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a hyphen upper case, the others lower case. A name holding a blank
// or a byte that is not a token character is returned unchanged.
std::string CanonicalKey(std::string_view key);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of key with value.
  void Set(std::string_view key, std::string_view value);
  // Set with key's spelling kept as given (Go's direct assignment to the
  // header map), for a peer that expects that exact spelling.
  void SetExact(std::string_view key, std::string_view value);
  // Adds a value after the existing ones.
  void Add(std::string_view key, std::string_view value);
  // The first value, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  void Del(std::string_view key);

  // Every field in the order added, names canonical.
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether a comma-separated field (Connection) of h holds token, letter case
// aside.
bool HasToken(const Header& h, std::string_view key, std::string_view token);

}  // namespace mizo::httpserver
