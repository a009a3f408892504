// Slash-separated path text with Go's path/filepath rules on Linux: Clean
// resolves lexically and touches no file.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace mizo::base {

// The shortest equivalent path: duplicate separators and "." elements
// removed, ".." resolved against the element before it (and dropped at the
// root). "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// All but the last element, cleaned ("." for a bare name, "/" for the root).
std::string DirPath(std::string_view path);

// The last element, trailing slashes ignored; "." for "", "/" for a path of
// slashes only.
std::string BaseName(std::string_view path);

}  // namespace mizo::base
