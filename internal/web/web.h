// The operator console: static pages, scripts and the style sheet built
// into the program from the folder "static" (see embed.cmake), served by
// the local API.
//
// Everything here reads constant data: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "internal/httpserver/response.h"

namespace mizo::web {

// The built-in file with this name relative to "static" ("index.html"),
// or none. The text lives as long as the program.
std::optional<std::string_view> Lookup(std::string_view name);

// The Content-Type of a file by its extension: "text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "text/css; charset=utf-8", ...;
// "application/octet-stream" for an extension not listed.
std::string_view ContentType(std::string_view name);

// A file server over the built-in files, as Go's http.FileServer serves a
// file system: a folder request serves its "index.html"; a path ending in
// "/index.html" is redirected (301) to "./"; a file asked for with a
// trailing slash is redirected to its name; a path holding ".." is 400;
// anything else missing is 404 "404 page not found" as plain text. Serves
// any method, the body for all but HEAD. Range and conditional requests are
// answered with the whole file.
httpserver::Handler Handler();

}  // namespace mizo::web
