// End-to-end test of `mizo serve --fake-card` against clients that send most
// of a large invoice body and then stall, below the connection cap: the
// bodies in flight stay within the server's memory budget, and the service
// keeps answering.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/fdlimit.h"

namespace mizo::cmd::e2e {
namespace {

using testing::TestConn;

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); -1 when absent.
int64_t StatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

class BodyBudgetE2E : public Sandbox {};

TEST_F(BodyBudgetE2E, StalledLargeBodiesKeepMemoryBounded) {
  constexpr int kStalled = 600;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own memory for the service's 600 threads and their
  // allocations comes on top: about 350 MiB.
  constexpr int64_t kBound = int64_t{850} << 20;
#else
  constexpr int64_t kBound = int64_t{500} << 20;
#endif
  auto own = base::RaiseOpenFileLimit();
  ASSERT_TRUE(own) << own.error().Message();
  if (*own < kStalled + 100) GTEST_SKIP() << "hard open-file limit " << *own << " is below the test's need";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory aside (256 MiB by default): the bound
  // is the service's, not the sanitizer's.
  extra_env_["ASAN_OPTIONS"] = "quarantine_size_mb=16";
#endif
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  // The invoice endpoint reads its body only once the card's PIN is verified.
  auto pin = testing::Fetch(addr_, "POST", "/api/v3/pin", {}, R"({"PIN":"8067"})");
  ASSERT_TRUE(pin) << pin.error().Message();
  ASSERT_EQ(pin->Body, "\"0100\"");

  const std::string head =
      "POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "RequestId: STALL\r\nContent-Length: 1048576\r\n\r\n";
  const std::string most(1'000'000, ' ');
  std::vector<TestConn> conns;
  conns.reserve(kStalled);
  for (int i = 0; i < kStalled; ++i) {
    auto c = TestConn::Dial(addr_);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    conns.push_back(std::move(*c));
  }
  // A send blocks while the service does not read; one refused fails once
  // the service closes its connection.
  std::vector<std::thread> senders;
  senders.reserve(kStalled);
  for (TestConn& c : conns) senders.emplace_back([&c, &head, &most] { (void)(c.Send(head) && c.Send(most)); });
  for (auto& t : senders) t.join();
  // Those that found no room have waited for it and been refused by now;
  // the others have been read as far as their clients sent.
  std::this_thread::sleep_for(3s);

  // Answered while the bodies stall (a sanitized service takes seconds).
  auto probe = TestConn::Dial(addr_);
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_TRUE(probe->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto health = probe->Read(false, 30s);
  ASSERT_TRUE(health) << health.error().Message() << "\n" << mizo->Err();
  EXPECT_EQ(health->Status, 200);
  const int64_t peak = StatusBytes(mizo->pid(), "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kBound) << "peak resident memory " << (peak >> 20) << " MiB";

  // The refused were told to come back.
  int refused = 0;
  for (TestConn& c : conns) {
    auto r = c.Read(false, 5ms);
    if (!r) continue;
    EXPECT_EQ(r->Status, 503);
    EXPECT_EQ(r->Headers.Get("Retry-After"), "1");
    ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(mizo->Running());
}

}  // namespace
}  // namespace mizo::cmd::e2e
