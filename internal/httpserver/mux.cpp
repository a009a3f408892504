/*
 * Routes requests by path through one tree of segments for each method, with "" for patterns that
 * name none. Handle parses a pattern into segments and hangs the route at the node they lead to.
 * ServeHTTP cleans the path, has Lookup walk the trees, and then redirects, answers 404, or fills
 * in the path values and calls the handler. routes_ owns the routes and the nodes merely point at
 * them. Registration changes the trees without a lock, so it must be finished before serving
 * starts.
 */
#include "internal/httpserver/mux.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/url.h"

namespace mizo::httpserver {

namespace {

// kMulti takes the rest of the path, with an empty name when it comes from a trailing slash. kEnd
// is "{$}".
enum class SegKind { kLiteral, kSingle, kMulti, kEnd };

struct Segment {
  SegKind kind;
  std::string s;  // literal text or wildcard name
};

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded. A digit may
    // follow but not lead: "x1" is valid, "1x" is not.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string Unescaped(std::string_view s) {
  auto r = base::PathUnescape(s);
  // Text with a broken escape is used as it stands instead of failing the match.
  return r ? *r : std::string(s);
}

// Go's firstSegment: ("/", "") for "/"; segments are unescaped.
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  // "/a/b" gives "a" and "/b", "/a/" gives "a" and "/", "/a" gives "a" and an empty rest.
  // Splitting comes before unescaping, so "/a%2Fb" is the single segment "a/b".
  const std::size_t i = std::min(path.find('/'), path.size());
  return {Unescaped(path.substr(0, i)), path.substr(i)};
}

}  // namespace

struct ServeMux::Route {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;
};

struct ServeMux::Node {
  const Route* route = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> single;
  std::unique_ptr<Node> multi;

  // Depth-first search with backtracking: literal child, then single wildcard, then multi. With
  // "/a/b/d" and "/a/{x}/c" registered, "/a/b/c" first goes down the literal "b", fails at "c",
  // and comes back to bind x=b. matches gathers wildcard values in pattern order.
  const Node* MatchPath(std::string_view path, std::vector<std::string>& matches) const {
    if (path.empty()) return route ? this : nullptr;
    auto [seg, rest] = FirstSegment(path);
    if (auto it = literal.find(seg); it != literal.end()) {
      const std::size_t mark = matches.size();
      if (const Node* n = it->second->MatchPath(rest, matches)) return n;
      // Drops the values that deeper wildcards pushed on the failed branch, which would otherwise
      // shift the pairing with names in ServeHTTP.
      matches.resize(mark);
    }
    // A single wildcard never matches a trailing slash.
    if (single && seg != "/") {
      const std::size_t mark = matches.size();
      matches.push_back(seg);
      if (const Node* n = single->MatchPath(rest, matches)) return n;
      matches.resize(mark);
    }
    if (multi && multi->route) {
      // An unnamed multi pushes nothing. A named one gets the rest without its leading slash:
      // "/a/b/c" is stored as "a/b/c".
      if (!multi->route->segments.back().s.empty()) matches.push_back(Unescaped(path.substr(1)));
      return multi.get();
    }
    return nullptr;
  }
};

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = base::CleanPath(rooted);
  // Cleaning strips the final slash, which matters for matching: "/x/./" becomes "/x" and then
  // "/x/".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// The pattern is parsed completely before a tree is touched, so a malformed one leaves the mux as
// it was. A conflict changes nothing either, since the node it meets exists already.
base::Result<void> ServeMux::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("parsing {}: {}", base::Quote(pattern), why));
  };
  auto route = std::make_unique<Route>();
  route->text = std::string(pattern);
  route->handler = std::move(handler);
  route->options = options;

  std::string_view rest = pattern;
  if (std::size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    route->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (route->method.empty()) return bad("leading blanks");
  }
  if (rest.empty() || rest.front() != '/') return bad("host-qualified or empty patterns are not supported");

  std::vector<std::string> names;
  if (rest == "/") {
    route->segments.push_back({SegKind::kMulti, ""});
  } else {
    rest.remove_prefix(1);
    while (true) {
      const std::size_t i = std::min(rest.find('/'), rest.size());
      std::string_view seg = rest.substr(0, i);
      const bool last = i == rest.size();
      if (seg.empty()) {
        if (!last) return bad("empty segment");
        route->segments.push_back({SegKind::kMulti, ""});  // trailing slash
        break;
      }
      if (seg.front() == '{') {
        // A lone "{" fails here too, so the subtraction of 2 below cannot wrap.
        if (seg.back() != '}') return bad("bad wildcard segment");
        std::string_view name = seg.substr(1, seg.size() - 2);
        if (name == "$") {
          if (!last) return bad("{$} not at end");
          route->segments.push_back({SegKind::kEnd, "/"});
          break;
        }
        SegKind kind = SegKind::kSingle;
        // "{...}" has no name before the dots; it keeps them and is turned down by
        // ValidWildcardName.
        if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
          if (!last) return bad("{...} wildcard not at end");
          name.remove_suffix(3);
          kind = SegKind::kMulti;
        }
        if (!ValidWildcardName(name)) return bad("bad wildcard name");
        if (std::find(names.begin(), names.end(), name) != names.end()) return bad("duplicate wildcard name");
        names.emplace_back(name);
        route->segments.push_back({kind, std::string(name)});
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) return bad("bad wildcard segment");
        route->segments.push_back({SegKind::kLiteral, Unescaped(seg)});
      }
      if (last) break;
      rest = rest.substr(i + 1);
    }
  }
  // "/a/{$}" is stored as the literal trailing slash after "a".
  auto& root = trees_[route->method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const Segment& s : route->segments) {
    // next points at the child's slot, so a missing node is created in place. Wildcard names play
    // no part: "/a/{id}" and "/a/{other}" end at the same node and conflict.
    std::unique_ptr<Node>* next = nullptr;
    switch (s.kind) {
      case SegKind::kLiteral: next = &n->literal[s.s]; break;
      case SegKind::kEnd: next = &n->literal["/"]; break;
      case SegKind::kSingle: next = &n->single; break;
      case SegKind::kMulti: next = &n->multi; break;
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  if (n->route) {
    return base::Fail(base::Errorf("pattern {} conflicts with pattern {}", base::Quote(pattern),
                                   base::Quote(n->route->text)));
  }
  // The pointer stays good after the move below, which hands over ownership without moving the
  // Route.
  n->route = route.get();
  routes_.push_back(std::move(route));
  return base::Ok();
}

ServeMux::Found ServeMux::Lookup(std::string_view method, std::string_view path) const {
  Found f;
  auto try_tree = [&](std::string_view m) {
    auto it = trees_.find(m);
    if (it == trees_.end()) return false;
    f.matches.clear();
    if (const Node* n = it->second->MatchPath(path, f.matches)) {
      f.route = n->route;
      return true;
    }
    return false;
  };
  // The method's own tree wins even with a broad pattern: with "GET /" and "/health" registered,
  // GET "/health" goes to "GET /".
  if (!method.empty() && try_tree(method)) return f;
  if (method == "HEAD" && try_tree("GET")) return f;
  if (try_tree("")) return f;
  f.matches.clear();
  return f;
}

namespace {
// Go's exactMatch: the match is not through a multi wildcard, or that
// wildcard matched nothing.
bool ExactMatch(const std::vector<Segment>* segs, std::string_view path) {
  if (!segs) return false;
  if (segs->back().kind != SegKind::kMulti) return true;
  if (!path.empty() && path.back() != '/') return false;
  // "/tree/" has two segments, the literal and the multi, and its path two slashes, so it is
  // exact. "/tree/x/" has three slashes and is not.
  return segs->size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}
}  // namespace

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.request_uri == "*") {
    if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1)) w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = r.EscapedPath();
  const std::string path = CleanRequestPath(escaped);
  Found f = Lookup(r.method, path);
  // A catch-all match is not exact, so "/tree" is tried again as "/tree/" even when "/" would take
  // it. Running before the clean-path check lets one redirect do both: "/./tree" goes straight to
  // "/tree/".
  if (!ExactMatch(f.route ? &f.route->segments : nullptr, path) && path.back() != '/') {
    const std::string with_slash = path + "/";
    Found f2 = Lookup(r.method, with_slash);
    if (ExactMatch(f2.route ? &f2.route->segments : nullptr, with_slash)) {
      std::string to = base::EscapePath(CleanRequestPath(r.path) + "/");
      if (!r.raw_query.empty()) to += "?" + r.raw_query;
      Redirect(w, r, to, 301);
      return;
    }
  }
  // Both sides are in escaped form, so a difference comes from cleaning and not from the escapes.
  if (path != escaped) {
    std::string to = path;
    if (!r.raw_query.empty()) to += "?" + r.raw_query;
    Redirect(w, r, to, 301);
    return;
  }
  if (!f.route) {
    NotFound(w, r);
    return;
  }
  r.pattern = f.route->text;
  r.path_values.clear();
  std::size_t i = 0;
  for (const Segment& s : f.route->segments) {
    if ((s.kind == SegKind::kSingle || s.kind == SegKind::kMulti) && !s.s.empty() && i < f.matches.size()) {
      r.SetPathValue(s.s, f.matches[i]);
    }
    // i moves on just for segments that pushed a value in MatchPath; literals, "{$}" and a
    // trailing slash did not.
    if (s.kind == SegKind::kSingle || (s.kind == SegKind::kMulti && !s.s.empty())) ++i;
  }
  // Set before the handler can read the body. Zero is a real limit; a negative value leaves the
  // present one.
  if (f.route->options.max_body >= 0 && r.body) r.body->SetLimit(f.route->options.max_body);
  f.route->handler(w, r);
}

Handler Serve(std::shared_ptr<const ServeMux> mux) {
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

Handler Chain(Handler h, const std::vector<Middleware>& layers) {
  // Wrapping starts from the last layer: for {1, 2, 3} it builds 3(h), then 2(3(h)), then
  // 1(2(3(h))).
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace mizo::httpserver
