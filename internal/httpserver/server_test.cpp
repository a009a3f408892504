#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/httpserver/body_budget.h"
#include "internal/httpserver/mux.h"
#include "testing/http_client.h"

namespace mizo::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::TestConn;

// Counts handlers as they arrive and holds those that ask until the test
// opens it. Handlers keep it by shared_ptr: they may still be leaving it
// when the test ends.
class HandlerGate {
 public:
  void Arrive() { Enter(false); }
  void ArriveAndHold() { Enter(true); }
  // Waits until n handlers have arrived in all; false on timeout.
  bool AwaitArrivals(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return arrived_ >= n; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Enter(bool hold) {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    if (hold) cv_.wait(lk, [&] { return open_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// A server on a free loopback port, serving until the fixture ends.
class HTTPServer : public ::testing::Test {
 protected:
  void Start(Handler h, Options o = {}) {
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    addr_ = server_->Addr();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void Start(std::shared_ptr<ServeMux> mux, Options o = {}) { Start(Serve(std::move(mux)), std::move(o)); }
  void TearDown() override {
    // Also after a failed assertion: a held handler would keep the server
    // from closing.
    gate_->Open();
    if (server_) {
      server_->Close();
      if (serve_.valid()) serve_.wait();
      server_.reset();
    }
  }
  TestConn Dial() {
    auto c = TestConn::Dial(addr_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Serves EchoMux with a 100,000-byte body budget, of which two stalled
  // bodies hold 80,000; their connections go to stalled_.
  void StartWithStalledBodies();
  // Waits until the requests in progress hold exactly n bytes of the body
  // budget.
  bool AwaitBodyBytesInFlight(int64_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server_->BodyBytesInFlight() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<Server> server_;
  std::string addr_;
  std::future<base::Result<void>> serve_;
  const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
  std::vector<TestConn> stalled_;
};

// Echoes the method, the body length and the body, or answers as the path
// says. /echo arrives at gate, when given, before it reads the body.
std::shared_ptr<ServeMux> EchoMux(std::shared_ptr<HandlerGate> gate = nullptr) {
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/echo", [gate](ResponseWriter& w, Request& r) {
    if (gate) gate->Arrive();
    auto body = r.body->ReadAll();
    w.Headers().Set("Content-Type", "text/plain");
    if (!body) {
      w.WriteHeader(400);
      (void)w.Write(body.error().Message());
      return;
    }
    (void)w.Write(r.method + " " + std::to_string(body->size()) + " " + *body);
  });
  (void)mux->Handle("/small", [](ResponseWriter& w, Request& r) {
    auto body = r.body->ReadAll();
    w.WriteHeader(body ? 200 : 400);
    (void)w.Write(body ? *body : body.error().Message());
  }, RouteOptions{.max_body = 10});
  (void)mux->Handle("GET /big", [](ResponseWriter& w, Request&) {
    std::string chunk(10000, 'x');
    for (int i = 0; i < 20; ++i) (void)w.Write(chunk);
  });
  (void)mux->Handle("GET /crlf", [](ResponseWriter& w, Request&) {
    w.Headers().Set("X-Test", "a\r\nInjected: yes");
    (void)w.Write("ok");
  });
  return mux;
}

TEST_F(HTTPServer, ServesGetAndHead) {
  Start(EchoMux());
  auto get = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(get->Body, "GET 0 ");
  EXPECT_EQ(get->Headers.Get("Content-Length"), "6");
  EXPECT_FALSE(get->Headers.Get("Date").empty());

  auto head = Fetch(addr_, "HEAD", "/big");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Body, "");
}

TEST_F(HTTPServer, LargeAnswersAreChunkedOrCloseDelimited) {
  Start(EchoMux());
  auto r = Fetch(addr_, "GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->Body, std::string(200000, 'x'));

  TestConn c = Dial();
  ASSERT_TRUE(c.Send("GET /big HTTP/1.0\r\n\r\n"));
  auto old = c.Read();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->Headers.Get("Transfer-Encoding"), "");
  EXPECT_EQ(old->Body.size(), 200000u);
}

TEST_F(HTTPServer, PipelinedRequestsAnsweredInOrder) {
  Start(EchoMux());
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                     "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
                     "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* want : {"POST 3 abc", "POST 3 def", "GET 0 "}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, want);
  }
}

TEST_F(HTTPServer, ExpectContinue) {
  Start(EchoMux());
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim) << interim.error().Message();
  EXPECT_EQ(interim->Status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST 5 hello");

  // A handler that answers without reading: no 100, and the body never
  // sent is not waited for.
  ASSERT_TRUE(c.Send("POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto nf = c.Read();
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->Status, 404);
  EXPECT_EQ(nf->Headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST_F(HTTPServer, RouteBodyLimitAppliesToEveryFraming) {
  Start(EchoMux());
  struct Case {
    std::string framing;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"Content-Length: 10\r\n", "0123456789", 200},
      {"Content-Length: 11\r\n", "0123456789A", 400},
      {"Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n0\r\n\r\n", 200},
      {"Transfer-Encoding: chunked\r\n", "5\r\n01234\r\n6\r\n56789A\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    TestConn conn = Dial();
    ASSERT_TRUE(conn.Send("POST /small HTTP/1.1\r\nHost: h\r\n" + c.framing + "\r\n" + c.body));
    auto r = conn.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.framing << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r->Body, "http: request body too large");
      EXPECT_EQ(r->Headers.Get("Connection"), "close");
    }
  }
}

TEST_F(HTTPServer, HeaderValuesNeverCarryLineBreaks) {
  Start(EchoMux());
  auto r = Fetch(addr_, "GET", "/crlf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Headers.Get("X-Test"), "a  Injected: yes");
  EXPECT_FALSE(r->Headers.Has("Injected"));
}

TEST_F(HTTPServer, MalformedRequestsAnsweredByServer) {
  Options o;
  o.error_header.Set("Server", "Test");
  o.max_header_bytes = 1024;
  Start(EchoMux(), o);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const Case& c : cases) {
    TestConn conn = Dial();
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.request.substr(0, 60) << ": " << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->Headers.Get("Server"), "Test");
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

TEST_F(HTTPServer, ContextEndsWhenClientGoesAway) {
  // Only a reset tells that the client has gone; a half-close before it
  // changes nothing.
  std::mutex mu;
  std::vector<std::promise<bool>> canceled(2);
  std::vector<std::future<bool>> ended;
  for (auto& p : canceled) ended.push_back(p.get_future());
  int next = 0;
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/wait", [&](ResponseWriter& w, Request& r) {
    std::promise<bool>* p;
    {
      std::lock_guard lk(mu);
      p = &canceled[next++];
    }
    p->set_value(r.ctx.WaitFor(5s));
    (void)w.Write("late");
  });
  Start(mux);
  for (bool half_close_first : {false, true}) {
    TestConn c = Dial();
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    if (half_close_first) {
      c.CloseWrite();
      std::this_thread::sleep_for(50ms);
    }
    c.Reset();
    auto& f = ended[half_close_first ? 1 : 0];
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << half_close_first;
    EXPECT_TRUE(f.get()) << half_close_first;
  }
}

TEST_F(HTTPServer, PipelinedClientKeepsContextAlive) {
  // More bytes from the client are no sign of it leaving.
  std::atomic<int> ended{0};
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/wait", [&](ResponseWriter& w, Request& r) {
    if (r.ctx.WaitFor(300ms)) ++ended;
    (void)w.Write("done");
  });
  Start(mux);
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.Read());
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(HTTPServer, HeaderAndIdleTimeoutsCloseConnections) {
  Options o;
  o.read_header_timeout = 200ms;
  o.idle_timeout = 300ms;
  Start(EchoMux(), o);

  TestConn slow = Dial();
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHo"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  TestConn idle = Dial();
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(HTTPServer, ShutdownWaitsForRequestsInProgress) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/slow", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("finished");
  });
  Start(mux);
  TestConn idle = Dial();
  TestConn busy = Dial();
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();

  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(base::Background()); });
  EXPECT_TRUE(idle.WaitClosed(2s));  // idle connections go at once
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "finished");
  EXPECT_EQ(r->Headers.Get("Connection"), "close");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto served = serve_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), ErrServerClosed));
  EXPECT_FALSE(TestConn::Dial(addr_));  // no longer listening
}

TEST_F(HTTPServer, ShutdownBudgetAbandonsStuckRequests) {
  std::promise<void> entered;
  std::promise<bool> handler_ctx_ended;
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/stuck", [&](ResponseWriter&, Request& r) {
    entered.set_value();
    handler_ctx_ended.set_value(r.ctx.WaitFor(10s));
  });
  Start(mux);
  TestConn busy = Dial();
  ASSERT_TRUE(busy.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  auto budget = base::WithTimeout(base::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = server_->Shutdown(budget.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto f = handler_ctx_ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(HTTPServer, HandlerExceptionDropsOnlyItsConnection) {
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  (void)mux->Handle("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Options o;
  o.logger = std::make_shared<base::Logger>([](std::string_view) {});
  Start(mux, o);
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed(2s));
  auto r = Fetch(addr_, "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "ok");
}

TEST_F(HTTPServer, OversizedFieldAnswered431) {
  Options o;
  o.error_header.Set("Server", "Test");
  Start(EchoMux(), o);  // the default head limit of 1 MiB
  struct Case {
    const char* what;
    std::string field;
    int status;
  };
  const Case cases[] = {
      {"60,000-byte value", "X-Big: " + std::string(60000, 'a'), 200},
      {"65,535-byte value", "X-Big: " + std::string(65535, 'a'), 431},
      {"64 KiB name", std::string(64 * 1024, 'X') + ": v", 431},
      {"70 KB RequestId", "RequestId: " + std::string(70000, '7'), 431},
  };
  for (const Case& c : cases) {
    TestConn conn = Dial();
    ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\n" + c.field + "\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.what;
    if (c.status == 431) {
      EXPECT_EQ(r->Headers.Get("Server"), "Test");
      EXPECT_TRUE(conn.WaitClosed(2s)) << c.what;
    }
  }
  auto after = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Status, 200);
}

TEST_F(HTTPServer, TransferCodingOtherThanChunkedAnswered501) {
  Options o;
  o.error_header.Set("Server", "Test");
  Start(EchoMux(), o);
  struct Case {
    std::string coding;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding: foo\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    TestConn conn = Dial();
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.coding + "\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.coding << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.coding;
    if (c.status == 200) {
      EXPECT_EQ(r->Body, "POST 3 abc");
    } else {
      EXPECT_EQ(r->Headers.Get("Server"), "Test");
      EXPECT_EQ(r->Headers.Get("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(2s)) << c.coding;
    }
  }
}

TEST_F(HTTPServer, HalfClosedClientGetsFullAnswer) {
  // A client that shuts down its sending side still reads: its request's
  // context goes on and the whole answer is written.
  std::atomic<bool> ended{false};
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/wait", [&](ResponseWriter& w, Request& r) {
    auto body = r.body->ReadAll();
    ended = r.ctx.WaitFor(300ms);
    (void)w.Write("answer to " + (body ? *body : std::string("?")));
  });
  Start(mux);
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  c.CloseWrite();
  auto r = c.Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "answer to hello");
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(c.WaitClosed(2s));  // nothing more can come from the client
}

TEST_F(HTTPServer, ConnectionCapClosesOldestIdleConnection) {
  auto mux = EchoMux();
  (void)mux->Handle("/slow", [gate = gate_](ResponseWriter& w, Request&) {
    gate->ArriveAndHold();
    (void)w.Write("finished");
  });
  Options o;
  o.max_connections = 3;
  Start(mux, o);

  TestConn busy = Dial();
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate_->AwaitArrivals(1));
  TestConn oldest = Dial();  // idle before its first request
  TestConn kept = Dial();    // idle after a request
  ASSERT_TRUE(kept.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.Read());

  auto fresh = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->Status, 200);
  EXPECT_TRUE(oldest.WaitClosed(2s));
  // The request in progress was not cut.
  gate_->Open();
  auto r = busy.Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "finished");
}

// Reaching the cap closes nothing by itself: the connection idle longest
// goes only when a client waits to be admitted, so one that takes a moment
// to send its first or next request keeps its connection.
TEST_F(HTTPServer, ConnectionCapClosesNothingWhileNoClientWaits) {
  Options o;
  o.max_connections = 1;
  Start(EchoMux(), o);
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> pauses;  // before each request
  };
  // Pauses well inside read_header_timeout and idle_timeout.
  const Case cases[] = {
      {"a late first request", {200ms}},
      {"a late next request", {0ms, 200ms}},
  };
  for (const Case& k : cases) {
    TestConn c = Dial();
    for (std::size_t i = 0; i < k.pauses.size(); ++i) {
      std::this_thread::sleep_for(k.pauses[i]);
      EXPECT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = c.Read();
      if (!r) {
        ADD_FAILURE() << k.what << ", request " << i + 1 << ": " << r.error().Message();
        break;
      }
      EXPECT_EQ(r->Status, 200) << k.what;
    }
  }
}

TEST_F(HTTPServer, ConnectionCapQueuesClientsWhileEveryConnectionIsBusy) {
  auto mux = EchoMux();
  (void)mux->Handle("/slow", [gate = gate_](ResponseWriter& w, Request&) {
    gate->ArriveAndHold();
    (void)w.Write("finished");
  });
  Options o;
  o.max_connections = 2;
  Start(mux, o);
  TestConn a = Dial(), b = Dial();
  ASSERT_TRUE(a.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate_->AwaitArrivals(2)) << "the two requests did not reach their handler";

  auto waiting = std::async(std::launch::async, [&] { return Fetch(addr_, "GET", "/echo"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // in the backlog
  gate_->Open();
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  for (TestConn* c : {&a, &b}) {
    auto done = c->Read();
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Body, "finished");
  }
}

// Sends a request body in pieces on its own thread: `pieces` of `size`
// bytes, one every `every`.
class Pacer {
 public:
  Pacer(TestConn& c, int pieces, std::size_t size, std::chrono::milliseconds every)
      : thread_([&c, pieces, size, every, this] {
          for (int i = 0; i < pieces && !stop_.load(); ++i) {
            if (!c.Send(std::string(size, 'a'))) failed_ = true;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Pacer() { Join(); }
  // Waits until every piece went out; false when a send failed.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return !failed_.load();
  }
  void Stop() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

std::string PostHead(std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void HTTPServer::StartWithStalledBodies() {
  Options o;
  o.max_body_bytes_in_flight = 100'000;
  Start(EchoMux(), o);
  for (char fill : {'a', 'b'}) {
    stalled_.push_back(Dial());
    ASSERT_TRUE(stalled_.back().Send(PostHead(40'000) + std::string(30'000, fill)));
  }
  ASSERT_TRUE(AwaitBodyBytesInFlight(80'000));
}

// Scaled-down figures: at least 256 bytes a second once 300 ms were spent
// waiting for a body.
const MinBodyRate kTestRate{.Bytes = 256, .Per = 1s, .Grace = 300ms};

// A steady upload: a piece with the head, then one every kSteadyEvery for
// 2.5 s. A piece covers 4 s at kTestRate, so a sender or a server thread
// starved for seconds still averages far above it; where exactly a body
// becomes too slow is for SlowBody's tests.
constexpr std::size_t kSteadyPiece = 1024;
constexpr int kSteadyPieces = 25;  // after the one with the head
constexpr auto kSteadyEvery = 100ms;
constexpr std::size_t kSteadyLength = (kSteadyPieces + 1) * kSteadyPiece;

std::string SteadyHead() { return PostHead(kSteadyLength) + std::string(kSteadyPiece, 'a'); }
// How the echo of a steady upload begins.
std::string SteadyEcho() { return "POST " + std::to_string(kSteadyLength) + " "; }

// GET /echo on a new connection, answered within timeout: for a client that
// waits in the backlog until uploads end.
base::Result<testing::ClientResponse> GetEcho(std::string_view addr, std::chrono::milliseconds timeout = 10s) {
  auto c = MIZO_TRY(TestConn::Dial(addr));
  MIZO_TRY_VOID(c.Send("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  return c.Read(false, timeout);
}

TEST_F(HTTPServer, ConnectionCapCutsSlowestBodyForAWaitingClient) {
  Options o;
  o.max_connections = 3;
  o.min_body_rate = kTestRate;
  Start(EchoMux(gate_), o);
  TestConn slowest = Dial(), slower = Dial(), steady = Dial();
  ASSERT_TRUE(slowest.Send(PostHead(100'000) + "x"));
  ASSERT_TRUE(slower.Send(PostHead(100'000) + std::string(50, 'x')));
  ASSERT_TRUE(steady.Send(SteadyHead()));
  // Every body is being read before the grace is counted, and the steady
  // one goes on well past the cut.
  ASSERT_TRUE(gate_->AwaitArrivals(3));
  Pacer pacer(steady, kSteadyPieces, kSteadyPiece, kSteadyEvery);
  std::this_thread::sleep_for(2 * kTestRate.Grace);
  // Too slow, but no client waits: nothing is cut.
  EXPECT_FALSE(slowest.Read(false, 200ms));
  EXPECT_EQ(server_->Connections(), 3u);

  const auto t0 = std::chrono::steady_clock::now();
  auto fresh = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // no read timeout waited for

  auto cut = slowest.Read();
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->Status, 408);
  EXPECT_EQ(cut->Headers.Get("Connection"), "close");
  EXPECT_TRUE(slowest.WaitClosed(2s));  // and nothing from the handler after it
  EXPECT_FALSE(slower.Read(false, 200ms)) << "one cut was enough";

  ASSERT_TRUE(pacer.Join());
  auto done = steady.Read();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Status, 200);
  EXPECT_TRUE(done->Body.starts_with(SteadyEcho())) << done->Body.substr(0, 20);
}

TEST_F(HTTPServer, ConnectionCapNeverCutsBodiesAtAReasonableRate) {
  Options o;
  o.max_connections = 2;
  o.min_body_rate = kTestRate;
  Start(EchoMux(gate_), o);
  TestConn a = Dial(), b = Dial();
  ASSERT_TRUE(a.Send(SteadyHead()));
  ASSERT_TRUE(b.Send(SteadyHead()));
  ASSERT_TRUE(gate_->AwaitArrivals(2));
  Pacer pa(a, kSteadyPieces, kSteadyPiece, kSteadyEvery), pb(b, kSteadyPieces, kSteadyPiece, kSteadyEvery);
  std::this_thread::sleep_for(2 * kTestRate.Grace);

  auto waiting = std::async(std::launch::async, [&] { return GetEcho(addr_); });
  EXPECT_EQ(waiting.wait_for(700ms), std::future_status::timeout);  // in the backlog
  for (auto [c, p] : {std::pair{&a, &pa}, std::pair{&b, &pb}}) {
    ASSERT_TRUE(p->Join());
    auto done = c->Read();
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Status, 200);
    EXPECT_TRUE(done->Body.starts_with(SteadyEcho())) << done->Body.substr(0, 20);
  }
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
}

// A handler that works between reads of its body does not make its client
// look slow: only the time spent waiting for the client counts.
TEST_F(HTTPServer, ConnectionCapSparesBodiesHeldUpByTheirHandler) {
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/chew", [gate = gate_](ResponseWriter& w, Request& r) {
    gate->Arrive();
    char buf[10];
    std::size_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n) {
        w.WriteHeader(400);
        return;
      }
      if (*n == 0) break;
      total += *n;
      std::this_thread::sleep_for(100ms);
    }
    (void)w.Write(std::to_string(total));
  });
  (void)mux->Handle("/echo", [](ResponseWriter& w, Request& r) { (void)w.Write(*r.body->ReadAll()); });
  Options o;
  o.max_connections = 1;
  o.min_body_rate = kTestRate;
  Start(mux, o);
  TestConn c = Dial();
  // 200 bytes at once, read 10 every 100 ms: two seconds at the handler's
  // pace of 100 B/s, below the rate, though the client sent everything at
  // once. The reads find their bytes at hand: the body could look slow only
  // to a thread starved inside them for 780 ms in all.
  ASSERT_TRUE(c.Send("POST /chew HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'a')));
  ASSERT_TRUE(gate_->AwaitArrivals(1));
  std::this_thread::sleep_for(2 * kTestRate.Grace);
  auto fresh = std::async(std::launch::async, [&] { return GetEcho(addr_); });
  auto done = c.Read(false, 10s);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Status, 200);
  EXPECT_EQ(done->Body, "200");
  c.Close();
  auto r = fresh.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
}

// Sanitizers add memory of their own for each thread and allocation, more
// than the bodies take: the plain build checks the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// The resident memory of this process, in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(HTTPServer, BodyBudgetRefusesABodyPastItAfterWaiting) {
  StartWithStalledBodies();
  if (HasFatalFailure()) return;
  // Requests of a normal size pass at once while the budget has room.
  auto small = Fetch(addr_, "POST", "/echo", {}, std::string(1000, 's'));
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->Status, 200);
  EXPECT_TRUE(small->Body.starts_with("POST 1000 ")) << small->Body.substr(0, 20);
  auto get = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->Status, 200);

  // One that would pass it is refused before anything of its body is asked
  // for: no "100 Continue".
  TestConn c = Dial();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40000\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c.Read(false, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Headers.Get("Retry-After"), "1");
  EXPECT_EQ(r->Headers.Get("Connection"), "close");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kBodyBudgetWait - 100ms) << "it waited for room first";
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(server_->BodyBytesInFlight(), 80'000);

  // The stalled bodies go on as if nothing happened.
  ASSERT_TRUE(stalled_[0].Send(std::string(10'000, 'a')));
  auto done = stalled_[0].Read();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Status, 200);
  EXPECT_TRUE(done->Body.starts_with("POST 40000 aaa")) << done->Body.substr(0, 20);
  EXPECT_TRUE(AwaitBodyBytesInFlight(40'000));
}

TEST_F(HTTPServer, BodyBudgetAdmitsAWaitingBodyOnceRoomComesBack) {
  StartWithStalledBodies();
  if (HasFatalFailure()) return;
  TestConn c = Dial();
  ASSERT_TRUE(c.Send(PostHead(40'000) + std::string(40'000, 'c')));
  std::this_thread::sleep_for(300ms);
  stalled_[0].Reset();  // its handler fails and gives its share back
  auto r = c.Read(false, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(r->Body.starts_with("POST 40000 ccc")) << r->Body.substr(0, 20);
  EXPECT_TRUE(AwaitBodyBytesInFlight(40'000));
}

// A chunked body takes its share as it comes, and a request that already
// holds some never waits for more; a declared length counts only up to the
// body's limit.
TEST_F(HTTPServer, BodyBudgetSharesFollowFramingAndLimit) {
  StartWithStalledBodies();
  if (HasFatalFailure()) return;
  auto chunked = [](std::size_t size) {
    return "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", size) + std::string(size, 'x') + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"chunked within the room", chunked(15'000), 200},
      {"chunked past the room", chunked(60'000), 503},
      {"declared past the room, limit within",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(20, 'x'), 400},
  };
  for (const Case& c : cases) {
    TestConn conn = Dial();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.request)) << c.what;
    auto r = conn.Read(false, 10s);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.what << ": " << r->Body.substr(0, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kBodyBudgetWait - 200ms) << c.what << ": waited";
    conn.Close();
    EXPECT_TRUE(AwaitBodyBytesInFlight(80'000)) << c.what;
  }
}

// Clients that send most of a large body and stall: what the handlers hold
// stays within the budget, and the server keeps answering.
TEST_F(HTTPServer, BodyBudgetBoundsMemoryOfStalledBodies) {
  constexpr int kStalled = 48;
  constexpr int64_t kBudget = 8 << 20;
  Options o;
  o.max_body_bytes_in_flight = kBudget;
  Start(EchoMux(), o);
  const std::string head = PostHead(1 << 20);
  const std::string most(1'000'000, 'm');
  const int64_t before = ResidentBytes();

  std::vector<TestConn> conns;
  for (int i = 0; i < kStalled; ++i) conns.push_back(Dial());
  std::vector<std::thread> senders;
  for (TestConn& c : conns) {
    // A refused client's send fails once the server closes its connection.
    senders.emplace_back([&c, &head, &most] { (void)(c.Send(head) && c.Send(most)); });
  }
  for (auto& t : senders) t.join();
  // The admitted handlers have read what came.
  std::this_thread::sleep_for(300ms);
  const int64_t grown = ResidentBytes() - before;
  EXPECT_LE(server_->BodyBytesInFlight(), kBudget);
  if (kMeasuresMemory) {
    EXPECT_LT(grown, 3 * kBudget) << "resident memory grew by " << (grown >> 20) << " MiB";
  }
  auto health = Fetch(addr_, "GET", "/echo");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Status, 200);
}

TEST_F(HTTPServer, ExceptionsNeverLeaveConnectionThreads) {
  // The handler throws and so does the logger told about it: the
  // connection is dropped, the server keeps serving.
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  (void)mux->Handle("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Options o;
  o.logger = std::make_shared<base::Logger>([](std::string_view) { throw std::runtime_error("log sink broken"); });
  Start(mux, o);
  for (int i = 0; i < 2; ++i) {
    TestConn c = Dial();
    ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  auto r = Fetch(addr_, "GET", "/ok");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(HTTPServerListen, AddressInUse) {
  Server a([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b([](ResponseWriter&, Request&) {});
  auto r = b.Listen(a.Addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "listen tcp " + a.Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace mizo::httpserver
