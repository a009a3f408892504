#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/httpserver/mux.h"
#include "internal/httpserver/testclient.h"

namespace mizo::httpserver {
namespace {

using namespace std::chrono_literals;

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

  std::unique_ptr<Server> server_;
  std::string addr_;
  std::future<base::Result<void>> serve_;
};

// Echoes the method, the body length and the body, or answers as the path says.
std::shared_ptr<ServeMux> EchoMux() {
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/echo", [](ResponseWriter& w, Request& r) {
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
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "GET 0 ");
  EXPECT_EQ(get->header.Get("Content-Length"), "6");
  EXPECT_FALSE(get->header.Get("Date").empty());

  auto head = Fetch(addr_, "HEAD", "/big");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(HTTPServer, LargeAnswersAreChunkedOrCloseDelimited) {
  Start(EchoMux());
  auto r = Fetch(addr_, "GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, std::string(200000, 'x'));

  TestConn c = Dial();
  ASSERT_TRUE(c.Send("GET /big HTTP/1.0\r\n\r\n"));
  auto old = c.Read();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->header.Get("Transfer-Encoding"), "");
  EXPECT_EQ(old->body.size(), 200000u);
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
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(HTTPServer, ExpectContinue) {
  Start(EchoMux());
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim) << interim.error().Message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST 5 hello");

  // A handler that answers without reading: no 100, and the body never
  // sent is not waited for.
  ASSERT_TRUE(c.Send("POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto nf = c.Read();
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->header.Get("Connection"), "close");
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
    EXPECT_EQ(r->status, c.status) << c.framing << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r->body, "http: request body too large");
      EXPECT_EQ(r->header.Get("Connection"), "close");
    }
  }
}

TEST_F(HTTPServer, HeaderValuesNeverCarryLineBreaks) {
  Start(EchoMux());
  auto r = Fetch(addr_, "GET", "/crlf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("X-Test"), "a  Injected: yes");
  EXPECT_FALSE(r->header.Has("Injected"));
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
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->header.Get("Server"), "Test");
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

TEST_F(HTTPServer, ContextEndsWhenClientGoesAway) {
  std::promise<bool> canceled;
  auto mux = std::make_shared<ServeMux>();
  (void)mux->Handle("/wait", [&](ResponseWriter& w, Request& r) {
    canceled.set_value(r.ctx.WaitFor(5s));
    (void)w.Write("late");
  });
  Start(mux);
  TestConn c = Dial();
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  c.Close();
  auto f = canceled.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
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
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header.Get("Connection"), "close");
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
  EXPECT_EQ(r->body, "ok");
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
