// End-to-end tests of `mizo serve --fake-card` against hostile or unusual
// clients: oversized header fields, connection floods under a small
// descriptor limit, half-closed sockets and unknown transfer codings. Each
// once took the service down or lost an answer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/fdlimit.h"
#include "internal/fiscalization/response.h"

namespace mizo::cmd::e2e {
namespace {

using testing::TestConn;

std::string PostInvoice(std::string_view request_id, const std::string& body) {
  return fmt::format("POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "RequestId: {}\r\nContent-Length: {}\r\n\r\n{}",
                     request_id, body.size(), body);
}

class HostileE2E : public Sandbox {
 protected:
  // Verifies the simulated card's PIN, so that invoices sign.
  void VerifyPIN() {
    auto r = testing::Fetch(addr_, "POST", "/api/v3/pin", {}, R"({"PIN":"8067"})");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Body, "\"0100\"");
  }

  // One raw request on a new connection, read for as long as timeout: the
  // bound a test states, where Fetch would give up after its own 5 s.
  base::Result<testing::ClientResponse> FetchWithin(std::chrono::milliseconds timeout, std::string_view request) {
    auto conn = MIZO_TRY(TestConn::Dial(addr_));
    MIZO_TRY_VOID(conn.Send(request));
    return conn.Read(false, timeout);
  }

  // StartService with the descriptor limit (soft and hard) at nofile.
  Child* StartServiceWithFileLimit(int nofile) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      addr_ = "127.0.0.1:" + std::to_string(port_);
      children_.push_back(std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", nofile), MIZO_BINARY, "serve",
                                   "--fake-card"},
          Env(port_)));
      Child& c = *children_.back();
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end && c.Running()) {
        auto r = testing::Fetch(addr_, "GET", "/health");
        if (r && r->Status == 200) return &c;
        std::this_thread::sleep_for(50ms);
      }
      if (c.Running() || c.Err().find("address already in use") == std::string::npos) return nullptr;
    }
    return nullptr;
  }
};

TEST_F(HostileE2E, OversizedHeaderFieldAnswered431AndServiceKeepsServing) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"65,535-byte value",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n"},
      {"64 KiB name", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(64 * 1024, 'X') + ": v\r\n\r\n"},
      {"70 KB RequestId", PostInvoice(std::string(70'000, '7'), Invoice("Hleb"))},
  };
  for (const Case& c : cases) {
    auto conn = TestConn::Dial(addr_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->Read();
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->Status, 431) << c.what;
    EXPECT_TRUE(conn->WaitClosed(5s)) << c.what;
    EXPECT_EQ(Fetch("GET", "/health").Status, 200) << c.what << "\n" << mizo->Err();
  }
  EXPECT_TRUE(mizo->Running());
}

TEST_F(HostileE2E, UnknownTransferCodingAnswered501) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  const std::string body = Invoice("Hleb");
  auto conn = TestConn::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestId: TE1\r\n"
                         "Transfer-Encoding: foo\r\n\r\n" + body));
  auto r = conn->Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 501);
  EXPECT_EQ(r->Headers.Get("Connection"), "close");
  EXPECT_TRUE(conn->WaitClosed(5s));
  EXPECT_TRUE(FiscalEvents("INVOICE_SIGNED").empty());
}

TEST_F(HostileE2E, HalfClosedClientReceivesFullFiscalResponse) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  VerifyPIN();
  auto conn = TestConn::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(PostInvoice("HALF1", Invoice("Hleb"))));
  conn->CloseWrite();
  auto r = conn->Read(false, 20s);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto signed_ = fiscalization::DecodeFiscalResponse(r->Body);
  ASSERT_TRUE(signed_) << "body: " << r->Body;
  EXPECT_EQ(signed_->InvoiceNumber, fmt::format("TEST0001-TEST0001-{}", signed_->TotalCounter));
  auto logged = FiscalEvents("INVOICE_SIGNED");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].InvoiceNumber, signed_->InvoiceNumber);
}

// The bound is the release program's; a sanitizer build runs its threads
// several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kHealthBound = 15s;
constexpr auto kTrickleHealthBound = 15s;
#else
constexpr auto kHealthBound = 5s;
constexpr auto kTrickleHealthBound = 2s;
#endif
constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The service under a descriptor limit of 1,024, flooded with more idle
// connections than that: the oldest idle ones make room for new clients,
// and handlers still open their data files.
TEST_F(HostileE2E, IdleConnectionFloodUnderDescriptorLimit) {
  constexpr int kFlood = 1100;
  // The flood needs more descriptors in this process than the service has.
  auto own = base::RaiseOpenFileLimit();
  ASSERT_TRUE(own) << own.error().Message();
  if (*own < kFlood + 100) GTEST_SKIP() << "hard open-file limit " << *own << " is below the flood's need";

  Child* mizo = StartServiceWithFileLimit(1024);
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  VerifyPIN();

  // Some kept-alive connections after a request, the rest never sending.
  std::vector<TestConn> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    auto c = TestConn::Dial(addr_);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    flood.push_back(std::move(*c));
    if (i < 20) {
      ASSERT_TRUE(flood.back().Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(flood.back().Read());
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto health = FetchWithin(kHealthBound, kHealthRequest);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(health) << health.error().Message() << "\n" << mizo->Err();
  EXPECT_EQ(health->Status, 200);
  EXPECT_LT(took, kHealthBound);

  auto r = FetchWithin(kHealthBound, PostInvoice("FLOOD1", Invoice("Hleb")));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto signed_ = fiscalization::DecodeFiscalResponse(r->Body);
  ASSERT_TRUE(signed_) << r->Body;
  EXPECT_FALSE(signed_->InvoiceNumber.empty());
  EXPECT_TRUE(mizo->Running());
}

// The service under a descriptor limit of 1,024 with 800 clients that each
// declare a 100,000-byte invoice and send it a byte at a time: once their
// bodies have trickled for longer than the service's grace, the slowest are
// cut (408) to admit new clients, while uploads that keep a reasonable pace
// are left alone. (Together the bodies fit the service's memory budget for
// bodies in flight, so that none is refused for want of room instead.)
TEST_F(HostileE2E, TricklingBodiesUnderDescriptorLimit) {
  constexpr int kTricklers = 800;
  constexpr int kSteady = 4;
  // The service's grace before a slow body may be cut, and some margin.
  constexpr auto kPastGrace = 11s;
  auto own = base::RaiseOpenFileLimit();
  ASSERT_TRUE(own) << own.error().Message();
  if (*own < kTricklers + 100) GTEST_SKIP() << "hard open-file limit " << *own << " is below the flood's need";

  Child* mizo = StartServiceWithFileLimit(1024);
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  VerifyPIN();  // else the invoice is refused before its body is read
  const std::string head =
      "POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "RequestId: SLOW\r\nContent-Length: 100000\r\n\r\n";

  // Steady uploads first, so that they are among the connections served:
  // 64 bytes every 250 ms, well above the minimum rate.
  std::vector<TestConn> steady;
  for (int i = 0; i < kSteady; ++i) {
    auto c = TestConn::Dial(addr_);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->Send(head + "{"));
    steady.push_back(std::move(*c));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> send_failures{0};
  std::thread pacer([&] {
    while (!stop.load()) {
      for (TestConn& c : steady) {
        if (!c.Send(std::string(64, ' '))) ++send_failures;
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  auto stop_pacer = [&] {
    stop = true;
    if (pacer.joinable()) pacer.join();
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{stop_pacer};

  std::vector<TestConn> tricklers;
  tricklers.reserve(kTricklers);
  for (int i = 0; i < kTricklers; ++i) {
    auto c = TestConn::Dial(addr_);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    ASSERT_TRUE(c->Send(head + "{"));
    tricklers.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(kPastGrace);

  const auto t0 = std::chrono::steady_clock::now();
  auto health = FetchWithin(kTrickleHealthBound, kHealthRequest);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(health) << health.error().Message() << "\n" << mizo->Err();
  EXPECT_EQ(health->Status, 200);
  EXPECT_LT(took, kTrickleHealthBound);

  // The oldest trickles were the slowest: those cut were told so.
  int cut = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = tricklers[i].Read(false, 20ms);
    if (!r) continue;
    EXPECT_EQ(r->Status, 408) << i;
    ++cut;
  }
  EXPECT_GT(cut, 0);

  stop_pacer();
  EXPECT_EQ(send_failures.load(), 0);
  for (TestConn& c : steady) EXPECT_FALSE(c.Read(false, 200ms)) << "a steady upload was answered";
  EXPECT_TRUE(mizo->Running());
}

}  // namespace
}  // namespace mizo::cmd::e2e
