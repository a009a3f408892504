#include "internal/base/urlparse.h"

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

// Fields as Go's url.Parse fills them.
TEST(URLParse, FieldsMatchGo) {
  struct Case {
    std::string in;
    std::string scheme{}, opaque{}, user{}, password{}, host{}, hostname{}, port{}, path{}, query{},
        fragment{};
    bool has_user = false, has_password = false;
  };
  const Case cases[] = {
      {.in = "https://user:pa%20ss@Example.com:8443/a%20b?x=1&y#fr%20ag",
       .scheme = "https", .user = "user", .password = "pa ss", .host = "Example.com:8443",
       .hostname = "Example.com", .port = "8443", .path = "/a b", .query = "x=1&y",
       .fragment = "fr ag", .has_user = true, .has_password = true},
      {.in = "HTTP://[2001:db8::1]:123/x", .scheme = "http", .host = "[2001:db8::1]:123",
       .hostname = "2001:db8::1", .port = "123", .path = "/x"},
      {.in = "ntp://time.example", .scheme = "ntp", .host = "time.example", .hostname = "time.example"},
      {.in = "udp://time.example:/", .scheme = "udp", .host = "time.example:",
       .hostname = "time.example", .path = "/"},
      {.in = "http://bob@x", .scheme = "http", .user = "bob", .host = "x", .hostname = "x",
       .has_user = true},
      {.in = "http://[fe80::1%25en0]:8080/", .scheme = "http", .host = "[fe80::1%en0]:8080",
       .hostname = "fe80::1%en0", .port = "8080", .path = "/"},
      {.in = "mailto:joe@example.com", .scheme = "mailto", .opaque = "joe@example.com"},
      {.in = "/rel/path?q", .path = "/rel/path", .query = "q"},
      {.in = "time.example", .path = "time.example"},
      {.in = "//host:1/p", .host = "host:1", .hostname = "host", .port = "1", .path = "/p"},
      {.in = "", .path = ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    ASSERT_EQ(u->User.has_value(), c.has_user) << c.in;
    if (c.has_user) {
      EXPECT_EQ(u->User->Username, c.user) << c.in;
      ASSERT_EQ(u->User->Password.has_value(), c.has_password) << c.in;
      if (c.has_password) {
        EXPECT_EQ(*u->User->Password, c.password) << c.in;
      }
    }
  }
}

// Go's error texts, the URL quoted with %q.
TEST(URLParse, ErrorsMatchGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x%41.com/", R"(parse "http://x%41.com/": invalid URL escape "%41")"},
      {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://us er@x", R"(parse "http://us er@x": net/url: invalid userinfo)"},
      {"http://x#a%zz", R"(parse "http://x#a%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, text] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Message(), text);
    EXPECT_NE(As<URLError>(u.error()), nullptr) << in;
  }
}

}  // namespace
}  // namespace mizo::base
