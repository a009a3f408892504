// The table of the built-in console files that the build generates from
// the folder "static" (embed.cmake). Private to the package: use Lookup.
#pragma once

#include <cstddef>
#include <string_view>

namespace mizo::web {

struct EmbeddedFile {
  std::string_view name;  // relative to "static", no folder: "index.html"
  std::string_view data;
};

// Sorted by name; static storage.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace mizo::web
