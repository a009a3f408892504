/*
 * Checks routing, redirects, pattern errors and middleware order, along with body limits and
 * header names. The routing tests build requests with NewRequest, pass them straight to ServeHTTP
 * with a ResponseRecorder and read back the status, body and fields, so no connection is involved.
 * TestMux supplies a shared set of routes whose handlers echo their pattern, which shows in the
 * body which route was picked; tests that need a particular set register their own.
 */
#include "internal/httpserver/mux.h"

#include <gtest/gtest.h>

namespace mizo::httpserver {
namespace {

// Each route answers with its own pattern and its path values.
std::shared_ptr<ServeMux> TestMux() {
  auto mux = std::make_shared<ServeMux>();
  // "GET /" and "/" are both present so that the body tells whether the GET tree or the one
  // without a method took the request.
  for (const char* p : {"GET /", "/", "GET /health", "POST /api/v3/diag/shutdown", "GET /api/v3/invoices",
                        "GET /api/v3/invoices/{requestId}", "GET /files/{rest...}", "GET /tree/",
                        "GET /exact/{$}", "PUT /a/{x}/c"}) {
    std::string pattern = p;
    EXPECT_TRUE(mux->Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
                     std::string body = pattern;
                     for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
                     (void)w.Write(body);
                   }).has_value())
        << p;
  }
  return mux;
}

// Pins down precedence, fallback between method trees, wildcard binding and redirects in one
// table.
TEST(ServeMux, MatchesAsGoServeMux) {
  auto mux = TestMux();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body_or_location;
  };
  // The last column is the body for a 200 and the Location for a 301. POST "/health" ends at "/"
  // because the POST tree has no such path and the GET tree is not tried. "a%2Fb" binds as "a/b"
  // because the path is split before it is unescaped. The two "/tree" rows show the added slash
  // and the kept query.
  const Case cases[] = {
      {"GET", "/health", 200, "GET /health"},
      {"HEAD", "/health", 200, "GET /health"},  // GET answers HEAD
      {"POST", "/health", 200, "/"},            // no 405: the catch-all takes it
      {"GET", "/nope", 200, "GET /"},
      {"DELETE", "/nope", 200, "/"},
      {"GET", "/api/v3/diag/shutdown", 200, "GET /"},
      {"POST", "/api/v3/diag/shutdown", 200, "POST /api/v3/diag/shutdown"},
      {"GET", "/api/v3/invoices", 200, "GET /api/v3/invoices"},
      {"GET", "/api/v3/invoices/AbC", 200, "GET /api/v3/invoices/{requestId} requestId=AbC"},
      {"GET", "/api/v3/invoices/a%2Fb", 200, "GET /api/v3/invoices/{requestId} requestId=a/b"},
      {"GET", "/api/v3/invoices/", 200, "GET /"},  // a wildcard never matches a trailing slash
      {"GET", "/api/v3/invoices/a/b", 200, "GET /"},
      {"GET", "/files/a/b/c", 200, "GET /files/{rest...} rest=a/b/c"},
      {"GET", "/tree/x/y", 200, "GET /tree/"},
      {"GET", "/exact/", 200, "GET /exact/{$}"},
      {"GET", "/exact/x", 200, "GET /"},
      {"PUT", "/a/b/c", 200, "PUT /a/{x}/c x=b"},
      {"GET", "/tree", 301, "/tree/"},
      {"GET", "/tree?q=1", 301, "/tree/?q=1"},
      {"GET", "/api/v3/./x", 301, "/api/v3/x"},
      {"POST", "/api/v3/diag/../diag/shutdown", 301, "/api/v3/diag/shutdown"},
      {"GET", "/a//b?q=1", 301, "/a/b?q=1"},
      {"GET", "/../x", 301, "/x"},
      {"GET", "/x/./", 301, "/x/"},
  };
  for (const Case& c : cases) {
    Request r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    if (c.status == 301) {
      EXPECT_EQ(w.sent_header.Get("Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(w.body, c.body_or_location) << c.method << " " << c.target;
    }
  }
}

// The path is not clean, so both requests are redirected before a handler could run, even though
// no POST pattern names it.
TEST(ServeMux, RedirectBodyOnlyForGet) {
  auto mux = TestMux();
  Request get = NewRequest("GET", "/api/v3/./x");
  ResponseRecorder w;
  mux->ServeHTTP(w, get);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<a href=\"/api/v3/x\">Moved Permanently</a>.\n\n");

  Request post = NewRequest("POST", "/api/v3/./x");
  ResponseRecorder w2;
  mux->ServeHTTP(w2, post);
  EXPECT_EQ(w2.code, 301);
  EXPECT_EQ(w2.body, "");
}

TEST(ServeMux, BackslashPathRedirectsEscaped) {
  // "/\evil" would be read by browsers as another host; the redirect
  // carries the escaped form.
  auto mux = TestMux();
  Request r = NewRequest("GET", "/");
  // The path is set directly on the request, not through the target given to NewRequest. The "/./"
  // makes it unclean and forces the redirect whose Location is checked.
  r.path = "/./\\evil.example";
  r.raw_path = "/./\\evil.example";
  ResponseRecorder w;
  mux->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent_header.Get("Location"), "/%5Cevil.example");
}

TEST(ServeMux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("GET /only", [](ResponseWriter&, Request&) {}));
  // GET asks for an unknown path, POST for a known one under the wrong method. Without a catch-all
  // both find no route and must get the same 404.
  for (const char* m : {"GET", "POST"}) {
    Request r = NewRequest(m, m == std::string("GET") ? "/other" : "/only");
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 404) << m;  // never 405
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ServeMux, RejectsBadAndDuplicatePatterns) {
  ServeMux mux;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(mux.Handle("GET /a/{id}", h));
  // The wildcard takes the same slot in the GET tree whatever its name. The POST pattern below is
  // accepted because that method has a tree of its own.
  EXPECT_FALSE(mux.Handle("GET /a/{other}", h));  // same route under another name
  EXPECT_TRUE(mux.Handle("POST /a/{id}", h));
  // "GET" has no blank, so it is read as a path without a leading slash, and "example.com/x" fails
  // the same check. "/a{x}" is refused because a wildcard must fill its whole segment, "/{1x}"
  // because a name cannot begin with a digit.
  for (const char* bad : {"", "GET", "example.com/x", "/a//b", "/{x...}/b", "/{x}/{x}", "/{1x}", "/a{x}",
                          "/{$}/b"}) {
    EXPECT_FALSE(mux.Handle(bad, h)) << bad;
  }
}

TEST(ServeMux, RouteBodyLimit) {
  ServeMux mux;
  int64_t seen = 0;
  // The handler records the limit it finds, which shows that the route's value was set before the
  // call.
  ASSERT_TRUE(mux.Handle("POST /small", [&](ResponseWriter&, Request& r) { seen = r.body->Limit(); },
                         RouteOptions{.max_body = 10}));
  Request r = NewRequest("POST", "/small", "x");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(seen, 10);
}

TEST(ServeMux, ChainOrdersLayersOutermostFirst) {
  std::string trace;
  auto layer = [&](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      // Each layer adds its name before calling next, so the trace lists the layers in the order a
      // request enters them, with "H" from the handler last.
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace += name;
        next(w, r);
      };
    };
  };
  Handler h = Chain([&](ResponseWriter&, Request&) { trace += "H"; }, {layer("1"), layer("2"), layer("3")});
  Request r = NewRequest("GET", "/");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(trace, "123H");
}

TEST(Body, LimitAsMaxBytesReader) {
  struct Case {
    std::string body;
    int64_t limit;
    bool ok;
  };
  // A body exactly as long as its limit passes, as does an empty one at 0; one byte more fails. A
  // limit of -1 means none.
  const Case cases[] = {{"", 0, true}, {"abc", 3, true}, {"abcd", 3, false}, {"abcd", -1, true}};
  for (const Case& c : cases) {
    auto b = Body::FromString(c.body);
    b->SetLimit(c.limit);
    auto all = b->ReadAll();
    EXPECT_EQ(all.has_value(), c.ok) << c.body << " " << c.limit;
    if (all) EXPECT_EQ(*all, c.body);
    else EXPECT_NE(base::As<BodyTooLargeError>(all.error()), nullptr);
  }
}

TEST(Header, CanonicalKeysCaseInsensitiveLookup) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-FOO-bar", "1");
  // Both spellings become "X-Foo-Bar", so Values returns the two in the order added.
  h.Add("x-foo-BAR", "2");
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "X-Foo-Bar");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("x-foo-bar"), (std::vector<std::string>{"1", "2"}));
  // Set removes both earlier values, not just the first.
  h.Set("X-Foo-Bar", "3");
  EXPECT_EQ(h.Values("x-foo-bar"), (std::vector<std::string>{"3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(CanonicalKey("bad key"), "bad key");
  // Add stores this as "Requestid". SetExact must still find and remove it despite the other
  // spelling, leaving a single field with the exact name at the end of the list.
  h.Add("requestid", "x");
  h.SetExact("RequestId", "R1");
  EXPECT_EQ(h.Fields().back().first, "RequestId");
  EXPECT_EQ(h.Values("REQUESTID"), (std::vector<std::string>{"R1"}));
}

}  // namespace
}  // namespace mizo::httpserver
