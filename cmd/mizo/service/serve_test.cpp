// End-to-end tests of `mizo serve --fake-card`: the real program in a
// process of its own, driven over HTTP and signals.
#include "cmd/mizo/service/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>
#include <set>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/fs.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/response.h"
#include "internal/httpserver/server.h"
#include "internal/singleinstance/lock.h"
#include "internal/tax/rates.h"

namespace mizo::cmd::e2e {
namespace {

using ServeE2E = Sandbox;

// The text ends in CRLF because it goes into the request as a raw header line: "R1" becomes
// "RequestId: R1" plus the line end.
std::string RequestIdHeader(std::string_view id) { return fmt::format("RequestId: {}\r\n", id); }

// Only builds the path and does not check that it exists; total counter 7 gives
// audits/TEST0001/TEST0001-TEST0001-7.json under the data directory.
fs::path AuditPackage(const fs::path& data, uint32_t total_counter) {
  return data / "audits" / "TEST0001" / fmt::format("TEST0001-TEST0001-{}.json", total_counter);
}

// A file older than the sweep's five minutes.
void PlantStaleTempFile(const fs::path& path) {
  // The service has not run yet, so the state and audits folders may not exist.
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so its write is flushed before the
  // times are set below and cannot renew them.
  std::ofstream(path) << "partial";
  // 600 seconds is ten minutes, twice the age sweepTempFiles asks for, so a slow start cannot
  // matter.
  const time_t old = ::time(nullptr) - 600;
  utimbuf times{old, old};
  ::utime(path.c_str(), &times);
}

TEST_F(ServeE2E, StartsServesAndShutsDownOnceOnRequestsAndSignal) {
  // One file in the data directory itself and two in nested folders, to show that the sweep
  // descends. They must be planted before StartService, since serve sweeps once, during start-up.
  const std::vector<fs::path> stale = {data() / ".tmp-1", data() / "state" / "TEST0001" / ".tmp-2",
                                       data() / "audits" / "TEST0001" / ".tmp-3"};
  for (const auto& p : stale) PlantStaleTempFile(p);

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  auto health = Fetch("GET", "/health");
  // serve sets the ready flag before it listens, so even the first answer already reports ready.
  EXPECT_EQ(health.Body, "{\"ready\":true}\n");
  EXPECT_EQ(health.Headers.Get("Server"), "TamrikOrvexMIZO");
  EXPECT_EQ(Fetch("GET", "/ready").Status, 200);
  // An HTTP/1.0 client that names no host at all is served.
  auto plain = testing::TestConn::Dial(addr_);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->Send("GET /health HTTP/1.0\r\n\r\n"));
  auto plain_health = plain->Read();
  ASSERT_TRUE(plain_health);
  EXPECT_EQ(plain_health->Status, 200);
  EXPECT_EQ(plain_health->Body, "{\"ready\":true}\n");
  EXPECT_TRUE(mizo->WaitErr("WARN FAKE CARD MODE enabled; never use this mode for production", 5s)) << mizo->Err();
  EXPECT_TRUE(mizo->WaitErr("INFO MIZO listening version=2.0.0 commit=unknown address=" + addr_, 5s)) << mizo->Err();
  EXPECT_TRUE(fs::exists(data() / "state" / "TEST0001" / "tax-rates-sandbox.json"));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  auto reclaimed = FiscalEvents("TEMP_FILES_RECLAIMED");
  ASSERT_EQ(reclaimed.size(), 1u);
  // The sweep logs one event for the whole run and puts the number of files in Count: three
  // planted files give one event with 3.
  EXPECT_EQ(reclaimed[0].Count, 3);
  EXPECT_EQ(reclaimed[0].Category, "OPERATIONAL");

  // Two requests and a signal in quick succession: one sequence.
  EXPECT_EQ(Fetch("POST", "/api/v3/diag/shutdown").Status, 200);
  (void)testing::Fetch(addr_, "POST", "/api/v3/diag/shutdown");
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  // Matches only the tail of the log line, so it counts the sequence whichever of the request or
  // the signal started it.
  EXPECT_EQ(Count(mizo->Err(), "; draining"), 1) << mizo->Err();
  EXPECT_FALSE(FiscalEvents("SHUTDOWN_REQUESTED").empty());
  // The data directory is free again.
  auto lock = singleinstance::Acquire(data().string());
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a lock that was obtained.
  EXPECT_TRUE(lock) << lock.error().Message();
}

TEST_F(ServeE2E, SigtermEndsWithStatusZero) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  mizo->Signal(SIGTERM);
  mizo->Signal(SIGINT);  // absorbed by the shutdown under way
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  EXPECT_EQ(Count(mizo->Err(), "INFO shutdown signal received; draining"), 1) << mizo->Err();
  // Here a missing answer is the expected result, as nothing listens on the address once the
  // process has ended.
  EXPECT_FALSE(testing::Fetch(addr_, "GET", "/health"));
  EXPECT_TRUE(singleinstance::Acquire(data().string()));
}

TEST_F(ServeE2E, SecondInstanceOnTheSameDataDirectoryFailsOnTheLock) {
  Child* first = StartService();
  ASSERT_NE(first, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  const fs::path log = data() / "logs" / "mizo.log";
  // Taken before the second instance starts, as the prefix that the log must still begin with
  // afterwards.
  auto log_before = base::ReadFile(log.string());
  ASSERT_TRUE(log_before) << log_before.error().Message();

  // The first instance logs on meanwhile (start-up lines, the NTP check's
  // result), so the log may grow; the second one runs in a zone of its own,
  // and a line written by it would carry that zone's offset.
  constexpr int kSecondZoneOffset = 13 * 3600 + 45 * 60;
  // POSIX TZ strings count west of UTC as positive, so "-13:45" means 13:45 ahead of UTC, matching
  // the constant's 49500 seconds.
  extra_env_["TZ"] = "MIZ-13:45";
  // A free port of its own leaves the shared data directory as the only thing the two instances
  // compete for.
  Child& second = Start({"serve", "--fake-card"}, FreePort());
  extra_env_.erase("TZ");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(second.Wait(40s), 1) << second.Err();
  // lockDataDir waits 15 seconds. The clock here is read only after the child was started, so the
  // measured time can come out slightly shorter; 14 leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);  // it waited for the lock
  // Cuts just after the newline before the last "mizo: ". If no newline precedes it, rfind returns
  // npos, adding 1 wraps to 0, and the whole output is compared.
  const std::string fatal_line = second.Err().substr(second.Err().rfind("\nmizo: ") + 1);
  EXPECT_EQ(fatal_line, "mizo: another MIZO instance already owns " + data().string() + " (lock " +
                            (data() / "mizo.lock").string() + "): resource temporarily unavailable\n")
      << second.Err();
  // Appending is allowed, but truncating or rewriting is not. serve takes the lock before it opens
  // the fiscal log, so the losing instance never reaches the file.
  EXPECT_TRUE(base::ReadFile(log.string()).value_or("").starts_with(*log_before));
  for (const auto& e : FiscalEvents()) EXPECT_NE(e.Timestamp.Zone().offset, kSecondZoneOffset) << e.Event;

  EXPECT_EQ(Fetch("GET", "/health").Status, 200);  // the first one serves on
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(40s), 0) << first->Err();
}

TEST_F(ServeE2E, PortHeldByAnotherServerIsNamedThenListeningFails) {
  httpserver::Server foreign([](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Headers().Set("Server", "OtherPOSBridge/1.0");
    (void)w.Write("hello");
  });
  // Port 0 lets the system pick a free port, which is read back from Addr() below.
  ASSERT_TRUE(foreign.Listen("127.0.0.1:0"));
  // Serve blocks, so it runs on another thread. It has to be answering while mizo starts, because
  // the name in the warning comes from its Server header.
  auto serving = std::async(std::launch::async, [&] { return foreign.Serve(); });
  const int port = std::stoi(foreign.Addr().substr(foreign.Addr().rfind(':') + 1));

  Child& mizo = Start({"serve", "--fake-card"}, port);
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

  // Close comes before the wait, since Serve returns only once the server is closed.
  foreign.Close();
  serving.wait();
}

TEST_F(ServeE2E, FiscalizesInvoicesForAPOS) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  // The simulated card's group is stored for the configured environment.
  auto groups = tax::Store{data().string()}.Load("TEST0001", "sandbox");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Categories.at(0).Rates.at(0).Label, "\xD0\x82");

  // Sent before any PIN, so the body is a quoted code and not an invoice. R0 is not used again,
  // which keeps this refusal apart from the R1 checks.
  EXPECT_EQ(Fetch("POST", "/api/v3/invoices", RequestIdHeader("R0"), Invoice("Hleb")).Body, "\"1500\"");
  // The invoices below depend on this PIN being accepted first.
  EXPECT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");

  auto first = Fetch("POST", "/api/v3/invoices", RequestIdHeader("R1"), Invoice("Hleb"));
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Headers.Get("RequestId"), "R1");
  auto signed1 = fiscalization::DecodeFiscalResponse(first.Body);
  ASSERT_TRUE(signed1) << signed1.error().Message();
  EXPECT_EQ(signed1->InvoiceNumber, fmt::format("TEST0001-TEST0001-{}", signed1->TotalCounter));
  EXPECT_TRUE(signed1->VerificationURL.starts_with("https://sandbox.suf.purs.gov.rs/v/?vl=")) << signed1->VerificationURL;
  EXPECT_TRUE(signed1->VerificationQRCode.starts_with("R0lGOD")) << "a GIF in base64";
  EXPECT_FALSE(signed1->Journal.empty());
  ASSERT_EQ(signed1->TaxItems.size(), 1u);
  EXPECT_EQ(signed1->TaxItems[0].Label, "\xD0\x82");
  EXPECT_TRUE(fs::exists(AuditPackage(data(), signed1->TotalCounter)));

  // The same request again is answered from the record; the same id with
  // another body is a conflict.
  auto again = Fetch("POST", "/api/v3/invoices", RequestIdHeader("R1"), Invoice("Hleb"));
  EXPECT_EQ(again.Status, 200);
  // Byte equality, not just the same invoice number: a newly signed answer would differ.
  EXPECT_EQ(again.Body, first.Body);
  auto conflict = Fetch("POST", "/api/v3/invoices", RequestIdHeader("R1"), Invoice("Mleko"));
  EXPECT_EQ(conflict.Status, 409) << conflict.Body;

  auto second = Fetch("POST", "/api/v3/invoices", RequestIdHeader("R2"), Invoice("Mleko", 250));
  ASSERT_EQ(second.Status, 200) << second.Body;
  auto signed2 = fiscalization::DecodeFiscalResponse(second.Body);
  ASSERT_TRUE(signed2);
  // Also shows that the repeat and the conflict signed nothing: if R1 got counter 5, R2 must get
  // 6.
  EXPECT_EQ(signed2->TotalCounter, signed1->TotalCounter + 1);

  // The lookup goes by request id, not by invoice number.
  auto looked_up = Fetch("GET", "/api/v3/invoices/R1");
  EXPECT_EQ(looked_up.Status, 200);
  auto found = fiscalization::DecodeFiscalResponse(looked_up.Body);
  ASSERT_TRUE(found) << looked_up.Body;
  EXPECT_EQ(found->InvoiceNumber, signed1->InvoiceNumber);

  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  // Read from disk after the process has exited, so the record can no longer change.
  auto last = fiscalization::CompletedStore{storage::Layout{data().string()}}.Last("TEST0001");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Response.InvoiceNumber, signed2->InvoiceNumber);
  EXPECT_FALSE(fs::exists(data() / "intents" / "TEST0001.json"));
}

// A shutdown while POS clients keep posting: whatever was answered is
// fully stored, nothing is signed halfway.
TEST_F(ServeE2E, SigtermUnderLoadLeavesEveryAnsweredInvoiceStored) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");

  constexpr int kClients = 8;
  std::mutex mu;
  std::vector<uint32_t> answered;  // guarded by mu: total counters
  std::set<std::string> numbers;   // guarded by mu: their invoice numbers
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      for (int i = 0; !stop.load(); ++i) {
        // Client and iteration make each id unique, such as "c3-0", so no post is answered from an
        // earlier record.
        auto r = testing::Fetch(addr_, "POST", "/api/v3/invoices", RequestIdHeader(fmt::format("c{}-{}", c, i)),
                                   Invoice(fmt::format("Artikal {}", i)));
        if (!r) break;  // the service stopped listening
        // Refusals, which a draining service may give, are not counted: the promise under test
        // covers only answered invoices.
        if (r->Status != 200) continue;
        auto signed_ = fiscalization::DecodeFiscalResponse(r->Body);
        if (!signed_) continue;
        // Locked only after the exchange is over, so the clients really post in parallel.
        std::lock_guard lk(mu);
        answered.push_back(signed_->TotalCounter);
        numbers.insert(signed_->InvoiceNumber);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lk(mu);
      // 16 answers for 8 clients, so that the signal arrives while signing is well under way.
      if (answered.size() >= 2 * kClients) break;
    }
    // Running out of time only ends the wait; the count check after the joins then reports the
    // failure.
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  mizo->Signal(SIGTERM);
  const auto status = mizo->Wait(60s);
  // The clients are stopped and joined before the status is asserted: ASSERT_EQ returns on
  // failure, and destroying a joinable std::thread would terminate the test program.
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(status, 0) << mizo->Err();

  ASSERT_GE(answered.size(), 2u * kClients);
  uint32_t highest = 0;
  // The clients are joined, so the vectors are read without mu from here on.
  for (uint32_t total : answered) {
    EXPECT_TRUE(fs::exists(AuditPackage(data(), total))) << total;
    highest = std::max(highest, total);
  }
  // The record names the newest package on disk, which is at least the
  // newest answer (a signed invoice may have lost its client at shutdown).
  auto last = fiscalization::CompletedStore{storage::Layout{data().string()}}.Last("TEST0001");
  ASSERT_TRUE(last);
  EXPECT_GE(last->Response.TotalCounter, highest);
  EXPECT_TRUE(fs::exists(AuditPackage(data(), last->Response.TotalCounter)));
  // No package lies beyond the record, so no invoice was stored without the record following it.
  EXPECT_FALSE(fs::exists(AuditPackage(data(), last->Response.TotalCounter + 1)));
  EXPECT_FALSE(fs::exists(data() / "intents" / "TEST0001.json"));
  // The fiscal log was closed only after the last answer was logged.
  std::set<std::string> logged;
  for (const auto& e : FiscalEvents("INVOICE_SIGNED")) logged.insert(e.InvoiceNumber);
  // Checked in one direction only: the log may also hold invoices whose answer did not reach a
  // client.
  for (const auto& n : numbers) EXPECT_TRUE(logged.count(n)) << n;
  EXPECT_EQ(Count(mizo->Err(), "INFO shutdown signal received; draining"), 1);
}

}  // namespace
}  // namespace mizo::cmd::e2e
