/*
 * Tests the local API through its whole handler and by its parts: routing, the guards against
 * other origins and machines, body limits, fault handling, error codes, the event buffer and the
 * cache. Tests that need sockets or raw request bytes serve on a loopback port and use Fetch or
 * TestConn, while Call runs the handler on the test's own thread with a remote address of its
 * choice. The Server is built from settings_ on first use, so a test that changes settings_ later
 * must call Rebuild. Side effects are checked through hooks, the fiscal log on disk and
 * RecentEvents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/api/api_fixture_test.h"
#include "internal/api/cache.h"
#include "internal/fiscalization/errors.h"
#include "internal/secureelement/status.h"
#include "internal/tax/calc.h"
#include "internal/web/web.h"

namespace mizo::api {
namespace {

using namespace std::chrono_literals;

// Applied to errors, redirects and HEAD answers as well as to plain successes, so these headers
// have to be set outside the single routes.
void ExpectServiceHeaders(const testing::ClientResponse& r) {
  EXPECT_EQ(r.Headers.Get("Server"), "TamrikOrvexMIZO");
  EXPECT_EQ(r.Headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Headers.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
}

TEST_F(API, HealthAndReadiness) {
  Start();
  auto health = Fetch("GET", "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "{\"ready\":true}\n");
  EXPECT_EQ(health.Headers.Get("Content-Type"), "application/json");
  ExpectServiceHeaders(health);

  auto head = Fetch("HEAD", "/health");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  ExpectServiceHeaders(head);

  // /health answers ready as soon as the server runs, whereas /ready stays at 503 until
  // SetReady(true). The two must not share their state.
  auto not_ready = Fetch("GET", "/ready");
  EXPECT_EQ(not_ready.Status, 503);
  EXPECT_EQ(not_ready.Body, "{\"ready\":false}\n");
  Api().SetReady(true);
  EXPECT_EQ(Fetch("GET", "/ready").Body, "{\"ready\":true}\n");
}

TEST_F(API, RoutingRules) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string location;
  };
  // An unknown path gets the console's text page for GET but a JSON error for other methods. The
  // audit case answers 409 and not 404, which proves that the upper-case prefix was routed: the
  // handler ran and found no card. In the last case the prefix is lowered before the path is
  // cleaned, so /API/V3/../health redirects to /api/health.
  const Case cases[] = {
      {"POST", "/api/v3/status", 404, "{\"error\":\"not found\"}\n", ""},  // never 405
      {"GET", "/nope", 404, "404 page not found\n", ""},                    // the console's not-found
      {"GET", "/no-such-page", 404, "404 page not found\n", ""},
      {"GET", "/api/v3/diag/shutdown", 404, "404 page not found\n", ""},   // POST only
      {"POST", "/", 200, std::string(*web::Lookup("index.html")), ""},     // the console for "/"
      {"DELETE", "/health", 404, "{\"error\":\"not found\"}\n", ""},
      {"POST", "/api/v3/Diag/Shutdown", 404, "{\"error\":\"not found\"}\n", ""},
      {"POST", "/API/V3/diag/audit", 409, "{\"error\":\"nema aktivne kartice/servisa za iščitavanje\"}\n", ""},
      {"GET", "/api/v3/./x", 301, "<a href=\"/api/v3/x\">Moved Permanently</a>.\n\n", "/api/v3/x"},
      {"GET", "/API/V3/../health", 301, "<a href=\"/api/health\">Moved Permanently</a>.\n\n", "/api/health"},
  };
  for (const Case& c : cases) {
    auto r = Fetch(c.method, c.target);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.Headers.Get("Location"), c.location) << c.target;
    ExpectServiceHeaders(r);
  }
  // The shutdown targets in the table have the wrong method or the wrong case in their last
  // segment, so neither may reach the hook.
  EXPECT_EQ(shutdowns_.load(), 0);
}

// Only the prefix and the one segment after it are lowered. Later segments can carry identifiers,
// so AbC in /API/V3/Invoices/AbC keeps its case. The prefix counts only at the start of the path
// and with its closing slash, which is why /API/v3 stays as it is.
TEST_F(API, CaseInsensitivePrefixAndFirstSegmentOnly) {
  std::string seen;
  hs::Handler h = hs::Chain([&](hs::ResponseWriter&, hs::Request& r) { seen = r.path; }, {caseInsensitiveAPI()});
  const std::pair<std::string, std::string> cases[] = {
      {"/API/V3/STATUS", "/api/v3/status"},
      {"/Api/v3/Invoices", "/api/v3/invoices"},
      {"/API/V3/Invoices/AbC", "/api/v3/invoices/AbC"},
      {"/api/v3/Diag/Shutdown", "/api/v3/diag/Shutdown"},
      {"/API/V3/X/", "/api/v3/x/"},
      {"/api/v3/", "/api/v3/"},  // nothing after the prefix
      {"/API/v3", "/API/v3"},
      {"/other/API/V3/X", "/other/API/V3/X"},
  };
  for (const auto& [in, want] : cases) {
    hs::Request r = hs::NewRequest("GET", in);
    hs::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(seen, want) << in;
  }
}

TEST_F(API, ShutdownFromLoopbackCallsHookOnce) {
  Start();
  auto r = Fetch("POST", "/api/v3/diag/shutdown");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"status\":\"shutting down\"}\n");
  // The hook runs on a thread of its own, so the answer may arrive before it has been called.
  // Waiting on the promise avoids a race with the count below.
  ASSERT_EQ(shutdown_called_.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(shutdowns_.load(), 1);
  auto events = FiscalEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "SHUTDOWN_REQUESTED");
  EXPECT_EQ(events[0].Level, "WARN");
  EXPECT_EQ(events[0].Message, "graceful shutdown via localhost diagnostics endpoint");
  // A limit of 0 asks for all events. The request is recorded twice: in the fiscal log on disk and
  // in the operator events in memory.
  auto op = Api().RecentEvents(0);
  ASSERT_EQ(op.size(), 1u);
  EXPECT_EQ(op[0].Kind, "SHUTDOWN_REQUESTED");
}

TEST_F(API, CrossOriginRequestsRefused) {
  Start();
  struct Case {
    std::string headers;
    int status;
  };
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  // Audit is a convenient target because no card is bound: a request that passes the guard ends in
  // a harmless 409, while a refused one gets 403.
  const Case cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", 409},  // the console itself
  };
  for (const Case& c : cases) {
    auto r = Fetch("POST", "/api/v3/diag/audit", c.headers);
    EXPECT_EQ(r.Status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.Body, "{\"error\":\"cross-origin request refused\"}\n");
    }
  }
  // DNS rebinding: a page of evil.example whose name now points here.
  auto c = testing::TestConn::Dial(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /api/v3/diag/shutdown HTTP/1.1\r\nHost: evil.example:" + port +
                      "\r\nContent-Length: 0\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  ASSERT_TRUE(c->Send("POST /api/v3/diag/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                      "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n"));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  // A hook started by mistake would run on another thread; the pause gives it time to show up in
  // the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_TRUE(FiscalEvents().empty());
}

TEST_F(API, RequestWithoutHostPassesTheGuard) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // HTTP/1.0 allows a request without Host, so a missing header passes, but an empty one is
  // refused. The cases between them show that leaving Host out does not switch off the checks of
  // Origin and Sec-Fetch-Site.
  const Case cases[] = {
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 naming a foreign host", "GET /health HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403},
      {"HTTP/1.0 without Host, foreign origin", "GET /health HTTP/1.0\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"HTTP/1.0 without Host, cross-site", "GET /health HTTP/1.0\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"empty Host", "GET /health HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::TestConn::Dial(addr_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
  }
}

TEST(APIHost, AllowedHosts) {
  // Literal IP addresses pass, since rebinding needs a name. Of the names, localhost passes in
  // either case, and so does the configured bind name. The whole name is compared, so
  // localhost.evil.example fails, as do an empty host, a port that is no number and an unclosed
  // bracket.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"127.0.0.1:5000", "", true},     {"127.0.0.1", "", true},       {"[::1]:5000", "", true},
      {"[::1]", "", true},              {"192.168.1.5:5000", "", true}, {"localhost:5000", "", true},
      {"LOCALHOST", "", true},          {"mizo.lan:5000", "mizo.lan", true}, {"evil.example", "", false},
      {"evil.example:5000", "mizo.lan", false}, {"", "", false},        {"127.0.0.1:x", "", false},
      {"[::1", "", false},              {"[evil]:1", "", false},        {"localhost.evil.example", "", false},
  };
  for (const auto& [host, bind, ok] : cases) EXPECT_EQ(HostAllowed(host, bind), ok) << host << " " << bind;
}

TEST_F(API, MaintenanceEndpointsRefuseOtherMachines) {
  bool audit = false;
  Api().SetCardBinding({.RequestAudit = [&] { audit = true; }});
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v3/diag/shutdown", "{\"error\":\"shutdown is allowed only from this machine\"}\n"},
      {"/api/v3/diag/audit", "{\"error\":\"audit is allowed only from this machine\"}\n"},
  };
  for (const auto& [target, body] : cases) {
    // Call sets the remote address directly, which a real connection over loopback could not do.
    auto w = Call("POST", target, {}, "192.168.1.5:40000");
    EXPECT_EQ(w->code, 403);
    EXPECT_EQ(w->body, body);
  }
  EXPECT_FALSE(audit);
  EXPECT_EQ(shutdowns_.load(), 0);
  // Refused requests leave no operator event, and the single fiscal event counted further down
  // shows that they leave none in the fiscal log either.
  EXPECT_TRUE(Api().RecentEvents(0).empty());

  // From this machine: the audit hook is asked at once.
  auto w = Call("POST", "/api/v3/diag/audit");
  EXPECT_EQ(w->code, 200);
  EXPECT_EQ(w->body, "{\"status\":\"iščitavanje zatraženo\"}\n");
  EXPECT_TRUE(audit);
  ASSERT_EQ(FiscalEvents().size(), 1u);
  EXPECT_EQ(FiscalEvents()[0].Event, "AUDIT_REQUESTED");

  // Unbound: no audit to ask for.
  Api().SetCardBinding({});
  EXPECT_EQ(Call("POST", "/api/v3/diag/audit")->code, 409);

  // The Server already exists at this point, so the change takes effect only through Rebuild.
  settings_.RequestShutdown = nullptr;
  Rebuild();
  auto unwired = Call("POST", "/api/v3/diag/shutdown");
  EXPECT_EQ(unwired->code, 501);
  EXPECT_EQ(unwired->body, "{\"error\":\"shutdown is not wired in this mode\"}\n");
}

// The shutdown hook runs on a thread of its own; a hook that throws must
// not take the process down with it.
TEST_F(API, ThrowingShutdownHookIsContained) {
  // The promise is shared because the hook runs on another thread and holds its own copy,
  // independent of this test's locals. It is set before the throw, so the wait below ends once the
  // hook has started. An exception that left a std::thread's function would call std::terminate
  // and end the whole test process.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  settings_.RequestShutdown = [ran] {
    ran->set_value();
    throw std::runtime_error("hook broke");
  };
  Rebuild();
  auto w = Call("POST", "/api/v3/diag/shutdown");
  EXPECT_EQ(w->code, 200);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Still serving after the hook's thread caught the fault.
  EXPECT_EQ(Call("GET", "/health")->code, 200);
}

TEST(APILoopback, FromLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:40000", true}, {"127.8.9.10:1", true},        {"[::1]:5000", true},
      {"[::ffff:127.0.0.1]:1", true}, {"192.168.1.5:40000", false}, {"127.0.0.1", false},
      {"localhost:80", false},   {"", false},
  };
  for (const auto& [addr, want] : cases) {
    hs::Request r = hs::NewRequest("GET", "/");
    r.remote_addr = addr;
    EXPECT_EQ(fromLoopback(r), want) << addr;
  }
}

TEST_F(API, BodyLimitIsOneMebibyte) {
  Serve(hs::Chain(
      [](hs::ResponseWriter& w, hs::Request& r) {
        // readBody answers a body over the limit itself, so the handler writes nothing more when
        // it gets none.
        auto body = readBody(w, r);
        if (body) writeJSON(w, 200, std::to_string(body->size()));
      },
      {}));
  // Exactly 1048576 bytes pass and one more is refused, which pins the boundary. The answer ends
  // in a newline from writeJSON, whereas the bare error code has none.
  const std::string exact(kMaxBodyBytes, 'a');
  auto ok = Fetch("POST", "/x", {}, exact);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "1048576\n");

  auto big = Fetch("POST", "/x", {}, exact + "a");
  EXPECT_EQ(big.Status, 400);
  EXPECT_EQ(big.Body, "\"2806\"");
  EXPECT_EQ(big.Headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Chunked framing is held to the same limit.
  auto c = testing::TestConn::Dial(addr_);
  ASSERT_TRUE(c);
  // The chunk size is written in hex: 1048577 bytes are 100001. Without a Content-Length the limit
  // cannot rest on a declared size and has to hold while the chunks are read.
  ASSERT_TRUE(c->Send(fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}a\r\n0\r\n\r\n",
                                  exact.size() + 1, exact)));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "\"2806\"");
}

TEST_F(API, PanicAnsweredAndConnectionGoesOn) {
  settings_.Log.Log({});  // the log file exists and holds nothing of interest
  Serve(hs::Chain(
      [](hs::ResponseWriter& w, hs::Request& r) {
        if (r.path == "/boom") throw std::runtime_error("boom");
        writeJSON(w, 200, "{}");
      },
      {recoverPanics(settings_.Log)}));
  auto c = testing::TestConn::Dial(addr_);
  ASSERT_TRUE(c);
  // Both requests are sent at once, so the second is already waiting when the first handler
  // throws. Its 200 shows that the connection was neither closed nor left out of step.
  ASSERT_TRUE(c->Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\nGET /fine HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 500);
  EXPECT_EQ(first->Body, "{\"error\":\"internal error\"}\n");
  auto second = c->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, 200);
  // Events are counted by name, because the log may also hold the blank entry written at the
  // start.
  int internal = 0;
  for (const auto& e : FiscalEvents()) {
    if (e.Event == "INTERNAL_ERROR") {
      ++internal;
      EXPECT_EQ(e.ErrorCode, "1999");
      EXPECT_EQ(e.Level, "ERROR");
      EXPECT_EQ(e.Category, "OPERATIONAL");
      EXPECT_EQ(e.Message, "panic recovered");
    }
  }
  EXPECT_EQ(internal, 1);
}

TEST_F(API, HealthAnswersWhileSlowClientsHoldConnections) {
  Start();
  EXPECT_EQ(Fetch("GET", "/health").Status, 200);  // the server's one-time start-up costs out of the way
  std::vector<testing::TestConn> slow;
  for (int i = 0; i < 32; ++i) {
    auto c = testing::TestConn::Dial(addr_);
    ASSERT_TRUE(c);
    // The request stops in the middle of a header name, so the server has to go on waiting for the
    // rest. The vector keeps the connections open until the test ends.
    ASSERT_TRUE(c->Send("POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len"));
    slow.push_back(std::move(*c));
  }
  // Held open: every slow connection has its own waiting thread by now.
  for (int i = 0; i < 100 && http_->Connections() < 32; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Fetch("GET", "/health");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.Status, 200);
#if !defined(__SANITIZE_THREAD__)  // thread creation under ThreadSanitizer costs far more
    // Far below the slow clients' header time limit, which a health check
    // queued behind them would wait out; loose enough for a loaded machine.
    EXPECT_LT(took, 1s) << "fetch " << i;
#else
    (void)took;
#endif
  }
}

TEST(APICodes, OfficialCodeByKindInOrder) {
  namespace fz = fiscalization;
  const auto apdu = [](std::uint16_t sw) { return base::Make<secureelement::APDUError>("SIGN INVOICE", sw); };
  const auto state = [](std::string reason) { return base::Make<fz::CardStateError>(std::move(reason)); };
  const base::Time t = base::Unix(1700000000, 0);
  // The joined errors fix the precedence: card state wins over a status word and validation,
  // storage over a tax label, a label over a status word, and a status word over the SDC time. The
  // winner stands last in each join, so taking the first match in the list would fail. 63C0 and
  // 63C3 get different codes, so their common first digits are not enough to tell them apart.
  const std::tuple<std::string, base::Error, int, std::string> cases[] = {
      {"none", base::Error(), 200, "0000"},
      {"unknown", base::New("something"), 500, "1999"},
      {"no session", base::Wrapf("sign: {}", state("no active card session")), 400, "1300"},
      {"card changed", state("card changed since request was accepted"), 400, "2220"},
      {"pin", base::Make<fz::PinNotVerifiedError>(), 400, "1500"},
      {"certificate", base::Make<fz::CertificateError>("certificate is not valid"), 400, "2210"},
      {"no tax group", base::Make<fz::NoTaxGroupError>(), 400, "2400"},
      {"storage", base::Make<fz::StorageError>(base::New("full")), 400, "1100"},
      {"sdc time", base::Make<fz::SDCTimeError>(t, t), 400, "3000"},
      {"recovery", base::Make<fz::RecoveryRequiredError>("TEST0001", "r", "SIGN_STARTED"), 400, "2220"},
      {"ambiguous", base::Make<fz::AmbiguousResultError>(base::New("gone")), 400, "2220"},
      {"validation", base::Make<fz::ValidationError>(base::New("bad")), 400, "2805"},
      {"persistence", base::Make<fz::PersistenceError>(base::New("disk")), 500, "1999"},
      {"queue full", fiscalqueue::ErrQueueFull, 500, "1999"},
      {"state before all", base::Join({apdu(0x6301), base::Make<fz::ValidationError>(base::New("x")), state("x")}),
       400, "2220"},
      {"sw before time", base::Join({base::Make<fz::SDCTimeError>(t, t), apdu(0x63C3)}), 400, "2100"},
      {"storage before label", base::Join({base::Make<tax::UnknownLabelError>("Q"),
                                           base::Make<fz::StorageError>(base::New("full"))}),
       400, "1100"},
      {"label", base::Wrapf("calc: {}", base::Make<tax::UnknownLabelError>("Q")), 400, "2310"},
      {"63C0", apdu(0x63C0), 400, "2110"},
      {"63C3", apdu(0x63C3), 400, "2100"},
      {"6A82", apdu(0x6A82), 400, "2230"},
      {"6A88", apdu(0x6A88), 400, "2220"},
      {"wrapped sw", base::Wrapf("sign: {}", apdu(0x6301)), 400, "1500"},
      {"label before sw", base::Join({apdu(0x6301), base::Make<tax::UnknownLabelError>("Q")}), 400, "2310"},
  };
  for (const auto& [name, err, status, code] : cases) {
    // The lookup must see through wrapping: "sign: " around a 6301 status word still gives 1500,
    // as in the wrapped case above.
    auto [s, c] = officialCode(err);
    EXPECT_EQ(s, status) << name;
    EXPECT_EQ(c, code) << name;
  }
}

TEST(APICodes, WriteCodeIsBareJSONString) {
  hs::ResponseRecorder w;
  writeCode(w, 400, "2806");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json; charset=utf-8");
  // The body is the quoted code alone, without an object around it and without a newline.
  EXPECT_EQ(w.body, "\"2806\"");
}

TEST(APIEvents, RunsOfOneKindShowOnce) {
  EventBuffer b(100, [] { return base::Unix(1700000000, 5); });
  // The second A joins the run of the first and uses up no sequence number, while the A after B
  // starts a new run. Four calls therefore leave three events, newest first: A with 3, B with 2, A
  // with 1.
  for (const char* k : {"A", "A", "B", "A"}) b.Add(k, std::string("m") + k);
  auto all = b.Recent(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Seq, 3u);
  EXPECT_EQ(all[0].Kind, "A");
  EXPECT_EQ(all[1].Seq, 2u);
  EXPECT_EQ(all[2].Seq, 1u);
  EXPECT_EQ(b.Recent(1).size(), 1u);
  EXPECT_EQ(b.Recent(9).size(), 3u);
  EXPECT_EQ(EncodeOperatorEvent(all[2]),
            R"({"seq":1,"at":"2023-11-14T22:13:20.000000005Z","kind":"A","message":"mA"})");
}

TEST(APIEvents, HoldsTheNewestHundred) {
  EventBuffer b(100);
  // The kinds alternate so that no two neighbours merge and each call adds an event. With 101
  // events in a buffer of 100, number 1 drops out and 2 to 101 remain. A negative limit returns
  // all of them, as 0 does.
  for (int i = 0; i < 101; ++i) b.Add(i % 2 ? "B" : "A", "m");
  auto all = b.Recent(-1);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().Seq, 101u);
  EXPECT_EQ(all.back().Seq, 2u);
}

TEST(APICache, BoundKeepsLatestEntry) {
  BoundedCache<int> c(3);
  c.Put("a", 1);
  c.Put("", 1);
  c.Put("b", 2);
  c.Put("", 2);
  c.Put("c", 3);  // over the bound: "a", the oldest, goes; "" stays though older than "b"
  c.Put("", 3);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.Find("a"), nullptr);
  ASSERT_NE(c.Find(""), nullptr);
  EXPECT_EQ(*c.Find(""), 3);
  // The entries are now "", "b" and "c", so one must make room. "b" goes although "" was first put
  // before it, since "" was put again later.
  c.Put("d", 4);
  EXPECT_EQ(c.Find("b"), nullptr);
  EXPECT_NE(c.Find("c"), nullptr);
  EXPECT_NE(c.Find(""), nullptr);
}

}  // namespace
}  // namespace mizo::api
