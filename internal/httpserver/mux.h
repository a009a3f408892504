// A request router with the matching rules of Go's http.ServeMux (Go 1.22
// patterns), host-less:
//   - a pattern is "[METHOD ]/path"; a segment "{name}" matches one path
//     segment (not a trailing slash), "{name...}" the rest of the path, a
//     trailing "/" every path below it, and "/{$}" only the path ending there;
//   - the most specific pattern wins: literal segments before wildcards,
//     a pattern with the request's method before one without; a GET pattern
//     also answers HEAD;
//   - the path is cleaned first ("." and ".." resolved, "//" folded) and a
//     request whose path was not clean is redirected (301) to the clean one;
//     a request for "/tree" where only "/tree/" exists is redirected to it;
//   - nothing matching is 404 "404 page not found". A method that only other
//     patterns accept is 404 too, never 405: the API keeps a catch-all.
// Register every route before serving; serving is then safe from any number
// of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace mizo::httpserver {

struct RouteOptions {
  // Limit of the request body for this route (Body::SetLimit); negative
  // keeps the server's default.
  int64_t max_body = -1;
};

// Go's cleanPath of net/http: rooted, Clean, trailing slash kept.
std::string CleanRequestPath(std::string_view p);

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern. Fails for a malformed pattern and for one
  // that another registration already has (same method and path).
  base::Result<void> Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route;
  struct Node;
  struct Found {
    const Route* route = nullptr;
    std::vector<std::string> matches;
  };
  Found Lookup(std::string_view method, std::string_view path) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method; "" any
};

// A Handler that serves through mux, which it keeps alive.
Handler Serve(std::shared_ptr<const ServeMux> mux);

// Wraps h in layers; the first layer given is the outermost.
Handler Chain(Handler h, const std::vector<Middleware>& layers);

}  // namespace mizo::httpserver
