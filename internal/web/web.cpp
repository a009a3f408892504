/*
 * Answers requests from a table of files compiled into the program, so no request touches the
 * disk. The handler first turns away paths with a ".." segment, then redirects index page URLs,
 * then cleans the path and looks the result up by binary search. A hit is sent with a type derived
 * from its extension, and a miss becomes a 404. File contents are passed along as views into
 * static storage and are not copied on the way to the writer.
 */
#include "internal/web/web.h"

#include <algorithm>
#include <string>

#include "internal/base/path.h"
#include "internal/web/embedded.h"

namespace mizo::web {

namespace hs = httpserver;

namespace {

// Go's containsDotDot: a ".." segment anywhere in the path.
bool ContainsDotDot(std::string_view path) {
  // Quick exit for the common path. "/a..b" gets past it, but none of its segments equals "..", so
  // the loop still answers false.
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes size(), so a path ending in a separator has its empty last segment
  // examined; start then becomes size() + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A redirect relative to the request's own URL, the query kept (Go's
// localRedirect): no body, and no Content-Type.
void LocalRedirect(hs::ResponseWriter& w, const hs::Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

void ServeFile(hs::ResponseWriter& w, const hs::Request& r, std::string_view name, std::string_view data) {
  hs::Header& h = w.Headers();
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentType(name));
  // Set for HEAD as well, where it gives the size of the body that is left out.
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(data);
}

}  // namespace

std::optional<std::string_view> Lookup(std::string_view name) {
  const EmbeddedFile* end = kEmbeddedFiles + kEmbeddedFileCount;
  // The search finds the first name not less than the one asked for, which may be a longer one:
  // "index" can land on "index.html". Hence the equality check below. The table must be sorted by
  // this same comparison.
  const EmbeddedFile* it =
      std::lower_bound(kEmbeddedFiles, end, name, [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->data;
}

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  // The types Go's mime package gives these extensions.
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},    {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Lowers A to Z without consulting the locale, so "A.HTML" matches ".html".
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

hs::Handler Handler() {
  return [](hs::ResponseWriter& w, hs::Request& r) {
    std::string path = r.path;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // Must look at the path before CleanPath, which may resolve such segments away.
    if (ContainsDotDot(r.path)) {
      hs::Error(w, "invalid URL path", 400);
      return;
    }
    // Decided by the ending alone, before the lookup, so "/x/index.html" is redirected whether or
    // not such a file exists.
    if (path.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    const std::string name = base::CleanPath(path);
    if (name == "/") {
      // The one folder: its index page.
      if (auto index = Lookup("index.html")) {
        ServeFile(w, r, "index.html", *index);
        return;
      }
      hs::NotFound(w, r);
      return;
    }
    const std::string_view rel = std::string_view(name).substr(1);
    auto data = Lookup(rel);
    if (!data) {
      hs::NotFound(w, r);
      return;
    }
    // Tests the uncleaned path for the slash. From "/app.js/" the relative "../app.js" leads to
    // "/app.js". A missing name was already answered with 404 above.
    if (path.back() == '/') {
      LocalRedirect(w, r, "../" + std::string(rel));
      return;
    }
    ServeFile(w, r, rel, *data);
  };
}

}  // namespace mizo::web
