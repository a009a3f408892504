#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

// Outputs of Go's url.QueryEscape and url.PathEscape.
TEST(URLEscape, QueryAndPathMatchGo) {
  struct Case {
    std::string in;
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {"ab+/cd==", "ab%2B%2Fcd%3D%3D", "ab+%2Fcd=="},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    auto q = QueryUnescape(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    EXPECT_EQ(*q, c.in);
    auto p = PathUnescape(c.path);
    ASSERT_TRUE(p.has_value()) << c.path;
    EXPECT_EQ(*p, c.in);
  }
}

TEST(URLEscape, UnescapeMatchesGo) {
  struct Case {
    std::string in;
    std::string query;  // QueryUnescape result
    std::string path;   // PathUnescape result
    std::string error;  // both fail with this message when not empty
  };
  const Case cases[] = {
      {"1%41%42%43", "1ABC", "1ABC", ""},
      {"%4a%6F", "Jo", "Jo", ""},
      {"a+b%20c", "a b c", "a+b c", ""},
      {"%", "", "", R"(invalid URL escape "%")"},
      {"%a", "", "", R"(invalid URL escape "%a")"},
      {"%1", "", "", R"(invalid URL escape "%1")"},
      {"123%45%6", "", "", R"(invalid URL escape "%6")"},
      {"%zzzzz", "", "", R"(invalid URL escape "%zz")"},
      {"%\xff\xfe", "", "", R"(invalid URL escape "%\xff\xfe")"},
  };
  for (const Case& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(q.has_value() && p.has_value()) << c.in;
      EXPECT_EQ(*q, c.query);
      EXPECT_EQ(*p, c.path);
    } else {
      ASSERT_FALSE(q.has_value() || p.has_value()) << c.in;
      EXPECT_EQ(q.error().Message(), c.error);
      EXPECT_NE(As<URLEscapeError>(p.error()), nullptr);
    }
  }
}

TEST(SplitHostPort, SplitsAsGoNet) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"127.0.0.1:5000", "127.0.0.1", "5000"},
      {"[::1]:5000", "::1", "5000"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {":80", "", "80"},
      {"localhost:", "localhost", ""},
      {"[::1]:", "::1", ""},
      {"[]:0", "", "0"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.in == "[]:0" ? ":0" : c.in);
  }
}

TEST(SplitHostPort, RejectsAsGoNet) {
  struct Case {
    std::string in;
    std::string reason;
  };
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"localhost", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"::1", "too many colons in address"},
      {"::1:5000", "too many colons in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[::1:5000", "missing ']' in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    const auto* rec = As<AddrError>(r.error());
    ASSERT_NE(rec, nullptr) << c.in;
    EXPECT_EQ(rec->reason, c.reason) << c.in;
    EXPECT_EQ(r.error().Message(), "address " + c.in + ": " + c.reason);
  }
}

TEST(SplitHostPort, JoinBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "5000"), "[::1]:5000");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("", "5000"), ":5000");
}

TEST(Loopback, OnlyLoopbackAddressLiterals) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.5", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},
      {"", false},
      {"[::1]", false},
      {"127.0.0.1:40000", false},
      {"::1%lo", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddress(c.host), c.want) << c.host;
}


// url.URL{Path: path, RawPath: raw}.EscapedPath() in Go.
TEST(URLEscape, EscapedPathMatchesGo) {
  struct Case {
    std::string path;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"/foo/bar", "", "/foo/bar"},
      {"/foo bar/x", "", "/foo%20bar/x"},
      {"/a;b,c:d@e$f&g+h=i", "", "/a;b,c:d@e$f&g+h=i"},
      {"/a?b#c", "", "/a%3Fb%23c"},
      {"/a/b", "/a%2Fb", "/a%2Fb"},             // a valid encoding of the path is kept
      {"/a/b", "/a%2Fc", "/a/b"},               // one of another path is not
      {"/\\evil", "/\\evil", "/%5Cevil"},       // backslash is no valid encoding
      {"/x(y)!*'", "/x%28y%29!*'", "/x%28y%29!*'"},
      {"*", "", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedPath(c.path, c.raw), c.want) << c.path << " " << c.raw;
}

}  // namespace
}  // namespace mizo::base
