// End-to-end tests of `mizo serve --fake-card`: the real program in a
// process of its own, driven over HTTP and signals.
#include "cmd/mizo/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>

#include "cmd/mizo/e2e_fixture.h"
#include "internal/httpserver/server.h"
#include "internal/singleinstance/lock.h"

namespace mizo::cmd::e2e {
namespace {

using ServeE2E = Sandbox;

// A file older than the sweep's five minutes.
void PlantStaleTempFile(const fs::path& path) {
  // The service has not run yet, so its subdirectories may not exist.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "partial";
  // 600 seconds back is twice the sweep's limit of 300, so a slow or coarse clock cannot make the
  // file look fresh.
  const time_t old = ::time(nullptr) - 600;
  utimbuf times{old, old};
  ::utime(path.c_str(), &times);
}

TEST_F(ServeE2E, StartsServesAndShutsDownOnceOnRequestsAndSignal) {
  // One file lies at the root and two lie two levels down, so the test also shows that the sweep
  // descends into subdirectories.
  const std::vector<fs::path> stale = {data() / ".tmp-1", data() / "state" / "TEST0001" / ".tmp-2",
                                       data() / "audits" / "TEST0001" / ".tmp-3"};
  for (const auto& p : stale) PlantStaleTempFile(p);

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  auto health = Fetch("GET", "/health");
  EXPECT_EQ(health.body, "{\"ready\":true}\n");
  EXPECT_EQ(health.header.Get("Server"), "TamrikOrvexMIZO");
  EXPECT_EQ(Fetch("GET", "/ready").status, 200);
  EXPECT_TRUE(mizo->WaitErr("WARN FAKE CARD MODE enabled; never use this mode for production", 5s)) << mizo->Err();
  EXPECT_TRUE(mizo->WaitErr("INFO MIZO listening version=2.0.0 commit=unknown address=" + addr_, 5s)) << mizo->Err();
  EXPECT_TRUE(fs::exists(data() / "state" / "TEST0001" / "tax-rates-sandbox.json"));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  auto reclaimed = FiscalEvents("TEMP_FILES_RECLAIMED");
  // One event per sweep, not per file: the three files show up in Count.
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].Count, 3);
  EXPECT_EQ(reclaimed[0].Category, "OPERATIONAL");

  // Two requests and a signal in quick succession: one sequence.
  EXPECT_EQ(Fetch("POST", "/api/v3/diag/shutdown").status, 200);
  (void)httpserver::Fetch(addr_, "POST", "/api/v3/diag/shutdown");
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  // The match leaves out the cause in front of the semicolon, so the count is one whether the
  // request or the signal was noticed first.
  EXPECT_EQ(Count(mizo->Err(), "; draining"), 1) << mizo->Err();
  EXPECT_FALSE(FiscalEvents("SHUTDOWN_REQUESTED").empty());
  // The data directory is free again.
  auto lock = singleinstance::Acquire(data().string());
  // Acquire, unlike the AcquireWait in serve, is called without a wait time: the lock has to be
  // free once the process has exited.
  EXPECT_TRUE(lock) << lock.error().Message();
}

TEST_F(ServeE2E, SigtermEndsWithStatusZero) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  mizo->Signal(SIGTERM);
  mizo->Signal(SIGINT);  // absorbed by the shutdown under way
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  EXPECT_EQ(Count(mizo->Err(), "INFO shutdown signal received; draining"), 1) << mizo->Err();
  // An error is expected here, not a status: nothing listens on the address any more.
  EXPECT_FALSE(httpserver::Fetch(addr_, "GET", "/health"));
  EXPECT_TRUE(singleinstance::Acquire(data().string()));
}

TEST_F(ServeE2E, SecondInstanceOnTheSameDataDirectoryFailsOnTheLock) {
  Child* first = StartService();
  ASSERT_NE(first, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  // serve takes the lock before it opens the fiscal log, so an instance that fails on the lock
  // must leave this size unchanged.
  const auto log_before = fs::file_size(data() / "logs" / "mizo.log");

  // A port of its own, so that the data directory is the only thing the two instances contend for.
  Child& second = Start({"serve", "--fake-card"}, FreePort());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(second.Wait(40s), 1) << second.Err();
  // serve waits 15 s for the lock, but the clock here starts after the child was launched. The
  // bound of 14 s leaves a second for that difference.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);  // it waited for the lock
  EXPECT_TRUE(second.Err().starts_with("mizo: another MIZO instance already owns " + data().string()))
      << second.Err();
  EXPECT_EQ(fs::file_size(data() / "logs" / "mizo.log"), log_before);

  EXPECT_EQ(Fetch("GET", "/health").status, 200);  // the first one serves on
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(40s), 0) << first->Err();
}

TEST_F(ServeE2E, PortHeldByAnotherServerIsNamedThenListeningFails) {
  httpserver::Server foreign([](httpserver::ResponseWriter& w, httpserver::Request&) {
    // The collision message takes the foreign program's name from this header, as the expectations
    // below show.
    w.Headers().Set("Server", "OtherPOSBridge/1.0");
    (void)w.Write("hello");
  });
  // Port 0 lets the system choose a free port; the number is then read back from after the last
  // colon, so an address ending in ":40123" gives 40123.
  ASSERT_TRUE(foreign.Listen("127.0.0.1:0"));
  // Serve blocks, so it runs on a thread of its own while the test waits for the child.
  auto serving = std::async(std::launch::async, [&] { return foreign.Serve(); });
  const int port = std::stoi(foreign.Addr().substr(foreign.Addr().rfind(':') + 1));

  Child& mizo = Start({"serve", "--fake-card"}, port);
  // The collision warning does not end the process. serve goes on to Listen, whose failure is
  // fatal and gives status 1, so both messages must appear.
  ASSERT_EQ(mizo.Wait(40s), 1) << mizo.Err();
  EXPECT_NE(mizo.Err().find("WARN PORT COLLISION: port " + std::to_string(port) + " je zauzet (OtherPOSBridge/1.0)"),
            std::string::npos)
      << mizo.Err();
  EXPECT_NE(mizo.Err().find("mizo: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n"),
            std::string::npos)
      << mizo.Err();
  auto collisions = FiscalEvents("PORT_COLLISION");
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0].Level, "ERROR");
  EXPECT_NE(collisions[0].Message.find("OtherPOSBridge/1.0"), std::string::npos) << collisions[0].Message;

  foreign.Close();
  serving.wait();
}

}  // namespace
}  // namespace mizo::cmd::e2e
