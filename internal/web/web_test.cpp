/*
 * Checks the console's file handler and the built-in files themselves. The handler tests call it
 * directly with a recorder, without a router or a socket, and compare status, headers and body
 * with the table's contents. The table tests verify the order that the binary search in Lookup
 * depends on, and the names the console needs. The page tests scan the HTML as plain text for the
 * markup that the content security policy and the shared frame require, so they depend on exact
 * spelling and attribute order.
 */
#include "internal/web/web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/web/embedded.h"

namespace mizo::web {
namespace {

namespace hs = httpserver;

// Runs one request through a fresh handler and returns what was recorded. The target may carry a
// query, as in "/index.html?x=1".
hs::ResponseRecorder Serve(std::string_view method, std::string_view target) {
  hs::Request r = hs::NewRequest(method, target);
  hs::ResponseRecorder w;
  Handler()(w, r);
  return w;
}

TEST(WebHandler, AnswersLikeAFileServer) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // "" when none is set
    const char* location;      // "" when none is set
    const char* body_file;     // "" when the body is not a file
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "", "index.html"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "", ""},
      // Other methods reach the handler only for "/" (the API's catch-all).
      {"POST", "/", 200, "text/html; charset=utf-8", "", "index.html"},
      {"GET", "/index.html", 301, "", "./", ""},
      {"GET", "/index.html?x=1", 301, "", "./?x=1", ""},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "", "app.js"},
      {"GET", "/nav.js", 200, "text/javascript; charset=utf-8", "", "nav.js"},
      {"GET", "/styles.css", 200, "text/css; charset=utf-8", "", "styles.css"},
      {"GET", "/reports.html", 200, "text/html; charset=utf-8", "", "reports.html"},
      {"GET", "/app.js/", 301, "", "../app.js", ""},
      {"GET", "/nope.html", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/static/app.js", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/embed.cmake", 404, "text/plain; charset=utf-8", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    hs::ResponseRecorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.code, c.status);
    // Reads the headers as they were sent, and an absent header compares equal to "". That is how
    // the redirect rows check that no Content-Type was set.
    EXPECT_EQ(w.sent_header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.sent_header.Get("Location"), c.location);
    // Tests the first character, so "" means that no file is expected as the body.
    if (*c.body_file) {
      auto file = Lookup(c.body_file);
      // Stops the test here if the file is missing, because the lines below dereference it.
      ASSERT_TRUE(file);
      EXPECT_EQ(w.body, *file);
      EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(file->size()));
    } else if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    } else {
      // Reached by the redirects and by HEAD, which must both send no body.
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST(WebHandler, RefusesDotDotSegments) {
  hs::Request r = hs::NewRequest("GET", "/");
  // Set directly on the request so that the ".." segment reaches the handler exactly as written.
  r.path = "/a/../app.js";  // the router cleans paths; the handler does not rely on it
  hs::ResponseRecorder w;
  Handler()(w, r);
  EXPECT_EQ(w.code, 400);
}

TEST(WebContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},  {"A.HTML", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.png", "image/png"},                  {"a", "application/octet-stream"},
      {"a.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    // ContentType returns a string_view, so this compares text and not pointers.
    EXPECT_EQ(ContentType(name), type) << name;
  }
}

// The built-in table is what Lookup searches in order.
TEST(WebEmbedded, TableIsSortedAndComplete) {
  // An empty table would pass the loop below without checking anything.
  ASSERT_GT(kEmbeddedFileCount, 0u);
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (i > 0) {
      // Strictly less, so a duplicate name fails too; Lookup could return just one of the two.
      EXPECT_LT(kEmbeddedFiles[i - 1].name, kEmbeddedFiles[i].name);
    }
    auto found = Lookup(kEmbeddedFiles[i].name);
    ASSERT_TRUE(found) << kEmbeddedFiles[i].name;
    // Compares addresses, not text: Lookup must hand out the table's own bytes, which live as long
    // as the program.
    EXPECT_EQ(found->data(), kEmbeddedFiles[i].data.data());
  }
  // Names that must be present; further files in the table do not fail the test.
  for (const char* name : {"index.html", "app.js", "reports.html", "reports.js", "log.html", "log.js",
                           "support.html", "support.js", "local-audit.html", "local-audit.js",
                           "test-invoice.html", "test-invoice.js", "nav.js", "styles.css"}) {
    EXPECT_TRUE(Lookup(name)) << name;
  }
  EXPECT_FALSE(Lookup(""));
  // A prefix of an existing name must not match, though the binary search may stop at
  // "index.html".
  EXPECT_FALSE(Lookup("index"));
}

// The attribute values of every tag named tag in html, e.g. the src of
// each <script>.
std::vector<std::string> Attributes(std::string_view html, std::string_view tag, std::string_view attr) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag);
  const std::string key = std::string(attr) + "=\"";
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    const std::size_t end = html.find('>', at);
    std::string_view element = html.substr(at, end - at);
    const std::size_t k = element.find(key);
    if (k == std::string_view::npos) {
      // An element without the attribute still adds an empty string, so an inline script counts
      // towards the number of scripts and shows up as a wrong src.
      out.emplace_back();
      continue;
    }
    const std::size_t v = k + key.size();
    // For <script src="/nav.js"> the key starts at 8, the value at 13 and the closing quote is at
    // 20, which gives the 7 characters of "/nav.js".
    out.emplace_back(element.substr(v, element.find('"', v) - v));
  }
  return out;
}

// The pages must run under the service's content security policy (scripts
// from the service only, nothing inline) and share the common frame.
TEST(WebPages, RunUnderTheContentSecurityPolicy) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const std::string_view name = kEmbeddedFiles[i].name;
    if (!name.ends_with(".html")) continue;
    SCOPED_TRACE(std::string(name));
    const std::string_view html = kEmbeddedFiles[i].data;
    EXPECT_NE(html.find("<html lang=\"sr\">"), std::string_view::npos);
    EXPECT_NE(html.find("<meta name=\"viewport\""), std::string_view::npos);
    // Comparing whole vectors also demands that there is exactly one style sheet link.
    EXPECT_EQ(Attributes(html, "link rel=\"stylesheet\"", "href"), std::vector<std::string>{"/styles.css"});

    // Every script is a file of the service, "/nav.js" first, then the
    // page's own, and no <script> element holds code.
    const std::vector<std::string> scripts = Attributes(html, "script", "src");
    // Ends the test on a wrong count, before the two elements are indexed below.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], "/nav.js");
    // Drops the five characters of ".html": "reports.html" becomes "reports.js". The index page is
    // the exception, with "app.js" as its script.
    const std::string own = std::string(name.substr(0, name.size() - 5)) + ".js";
    EXPECT_EQ(scripts[1], "/" + (name == "index.html" ? std::string("app.js") : own));
    for (const std::string& src : scripts) EXPECT_TRUE(Lookup(std::string_view(src).substr(1))) << src;
    for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
      const std::size_t close = html.find('>', at);
      // Nine characters is the length of the closing tag, which must follow directly; even a space
      // between the tags fails.
      EXPECT_EQ(html.substr(close + 1, 9), "</script>");
    }
    // The leading space ties each match to the start of an attribute name, so a longer name that
    // merely ends the same way is not caught.
    for (const char* inline_code : {" onclick=", " onload=", " onerror=", " onsubmit=", " onchange=", "javascript:"}) {
      EXPECT_EQ(html.find(inline_code), std::string_view::npos) << inline_code;
    }

    // The navigation: the test invoice link hidden until nav.js shows it.
    EXPECT_NE(html.find("<a href=\"/test-invoice.html\" class=\"nav-test\" hidden"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace mizo::web
