/*
 * Tests how the loopback URL is built, how an answer is judged to be the service's own, and how
 * the client behaves over real local connections. The URL and answer checks are tables that need
 * no network. The exchange tests go through LoopbackGet, which joins URL and Client, against a
 * one-shot peer or a port where a refusal is expected.
 */
#include "internal/loopback/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/loopback/service.h"
#include "testing/oneshot_peer.h"
#include "testing/process.h"

namespace mizo::loopback {
namespace {

using namespace std::chrono_literals;
using mizo::testing::OneShotPeer;
using mizo::testing::Reply;

// The tools' GET at the service on a bind address.
base::Result<Response> LoopbackGet(std::string_view bind_address, std::string_view path, base::Duration timeout,
                                   std::size_t max_body) {
  // Connect stays at 0, so the given timeout alone bounds both connecting and reading.
  return Client({.Total = timeout, .MaxBody = max_body}).Get(URL(bind_address, path));
}

TEST(Loopback, URLOfBindAddress) {
  struct Case {
    std::string bind, want;
  } cases[] = {
      {"127.0.0.1:5000", "http://127.0.0.1:5000/api/v3/ui"},
      {":5000", "http://127.0.0.1:5000/api/v3/ui"},
      {"localhost:5000", "http://localhost:5000/api/v3/ui"},
      {"[::1]:5000", "http://[::1]:5000/api/v3/ui"},
      {"0.0.0.0:5000", "http://127.0.0.1:5000/api/v3/ui"},
      {"[::]:5000", "http://[::1]:5000/api/v3/ui"},
      {"localhost", "http://localhost/api/v3/ui"},  // no port: as it is
  };
  // For "[::]:5000" the host splits off as "::", is replaced by "::1", and joining it with the
  // port puts the brackets back.
  for (const Case& c : cases) EXPECT_EQ(URL(c.bind, "/api/v3/ui"), c.want) << c.bind;
}

// What the operator is told about an answer that is not the service's 200.
// A foreign Server header is the other program's text: bounded and quoted,
// never a terminal's control sequence.
TEST(Loopback, ServiceAnswerNamesWhoAnswered) {
  const std::string foreign = "127.0.0.1:5000 is held by another program, not the MIZO service: it answered ";
  // The identity is checked before the status, so a 307 without a Server header is blamed on
  // another program, while a 301 with the identity is put down to the service. The 5000-character
  // header is cut to 100 characters before it is quoted.
  struct Case {
    int status;
    std::string server;
    std::string want;  // empty: the service's own answer
  } cases[] = {
      {200, "TamrikOrvexMIZO", ""},
      {200, "TamrikOrvexMIZO/2.0.0", ""},
      {200, "\x1b[2JTamrikOrvexMIZO", foreign + "HTTP 200 with Server \"\\x1b[2JTamrikOrvexMIZO\""},
      {200, std::string(5000, 'n'), foreign + "HTTP 200 with Server \"" + std::string(100, 'n') + "\""},
      {307, "", foreign + "with a redirect (HTTP 307) with no Server header"},
      {301, "TamrikOrvexMIZO", "the MIZO service at 127.0.0.1:5000 answered with a redirect (HTTP 301)"},
      {404, "TamrikOrvexMIZO", "the MIZO service at 127.0.0.1:5000 answered HTTP 404"},
  };
  for (const Case& c : cases) {
    auto r = CheckServiceAnswer("127.0.0.1:5000", Response{c.status, c.server, "{}", false});
    // A success has no error to read, so it is compared as the empty text that the table uses for
    // it.
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.status << " " << c.server;
  }
}

TEST(Loopback, AnswerWhateverItsStatusAndBodyCutAtLimit) {
  {
    OneShotPeer peer(Reply(503, "{\"a\":1}"));
    auto r = LoopbackGet(peer.Address(), "/api/v3/state", 2s, 1024);
    // This must be an ASSERT, since the lines after it read the response, which a failed result
    // does not hold.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, 503);
    EXPECT_EQ(r->Body, "{\"a\":1}");
    EXPECT_FALSE(r->Cut);
    EXPECT_TRUE(peer.Request().starts_with("GET /api/v3/state HTTP/1.1\r\n")) << peer.Request();
  }
  {
    // 300 bytes against a limit of 100: the first 100 are kept and Cut is set, yet the result is
    // still a success.
    OneShotPeer peer(Reply(200, std::string(300, 'x')));
    auto r = LoopbackGet(peer.Address(), "/", 2s, 100);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, std::string(100, 'x'));
    EXPECT_TRUE(r->Cut);
  }
}

// A proxy from the environment would take 127.0.0.1 elsewhere (curl proxies
// loopback addresses too); the call must still reach the local peer.
TEST(Loopback, IgnoresProxyVariables) {
  OneShotPeer peer(Reply(200, "local"));
  // The proxy variables point at a port expected to have no listener, so a call that obeyed them
  // would fail instead of returning "local".
  const std::string dead = "http://127.0.0.1:" + std::to_string(mizo::testing::FreePort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, dead.c_str(), 1);
  auto r = LoopbackGet(peer.Address(), "/", 2s, 100);
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the variables set for later tests in this process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "local");
}

TEST(Loopback, FailuresNameTheURL) {
  const std::string refused = "127.0.0.1:" + std::to_string(mizo::testing::FreePort());
  auto r = LoopbackGet(refused, "/api/v3/ui", 2s, 100);
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest of the message is curl's own text.
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://" + refused + "/api/v3/ui\": ")) << r.error().Message();

  OneShotPeer silent("");
  const auto start = std::chrono::steady_clock::now();
  r = LoopbackGet(silent.Address(), "/", 300ms, 100);
  ASSERT_FALSE(r);
  // The bound is far above the 300 ms limit, so a slow machine does not fail the test, but a limit
  // that is not applied does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Leaving out the first letter accepts both "Timed out" and "timed out".
  EXPECT_NE(r.error().Message().find("imed out"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace mizo::loopback
