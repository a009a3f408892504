// End to end: the simulated card's synchronisation worker in `mizo serve
// --fake-card` carries the audit packages to the simulated TaxCore.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/audit/store.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/storage/layout.h"

namespace mizo::cmd::e2e {
namespace {

using RemoteWorkerE2E = Sandbox;

// The audit packages waiting in the simulated card's folder.
int Packages(const fs::path& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "audits" / "TEST0001", ec)) {
    n += entry.path().extension() == ".json" ? 1 : 0;
  }
  return n;
}

// Waits (30 s at most, checking every 50 ms: a folder gives no event) until
// the folder holds no package.
bool WaitNoPackages(const fs::path& data) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (Packages(data) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A member of the operator status document's object, as text.
std::string UIField(const std::string& body, std::string_view object, std::string_view member) {
  auto doc = base::json::Parse(body);
  if (!doc || doc->Find(object) == nullptr || doc->Find(object)->Find(member) == nullptr) return "(missing)";
  std::string text;
  if (!base::json::Decode(*doc->Find(object)->Find(member), &text)) return "(not a text)";
  return text;
}

TEST_F(RemoteWorkerE2E, SignedInvoicesPackageReachesTheSimulatedTaxCore) {
  extra_env_["MIZO_WORKER_INTERVAL"] = "1s";
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  EXPECT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
  auto signed_invoice = Fetch("POST", "/api/v3/invoices", "RequestId: W1\r\n", Invoice("Hleb"));
  ASSERT_EQ(signed_invoice.Status, 200) << signed_invoice.Body;

  ASSERT_TRUE(WaitNoPackages(data())) << mizo->Err();
  EXPECT_TRUE(mizo->WaitErr("AUDIT_ACCEPTED", 10s)) << mizo->Err();
  // The worker's metrics reach the operator status document at the end of
  // the cycle, a moment after the package has gone.
  testing::ClientResponse ui;
  base::Result<base::Time> last_success = base::ParseRFC3339("");
  for (const auto end = std::chrono::steady_clock::now() + 10s;;) {
    ui = Fetch("GET", "/api/v3/ui");
    last_success = base::ParseRFC3339(UIField(ui.Body, "taxCore", "lastSuccessAt"));
    if ((last_success && !last_success->IsZero()) || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(UIField(ui.Body, "taxCore", "status"), "ONLINE") << ui.Body;
  ASSERT_TRUE(last_success) << ui.Body;
  EXPECT_FALSE(last_success->IsZero()) << ui.Body;
  EXPECT_EQ(Count(mizo->Err(), "AUDIT_QUARANTINED"), 0) << mizo->Err();

  const auto online = FiscalEvents("NOTIFY_ONLINE_OK");
  ASSERT_FALSE(online.empty());
  EXPECT_EQ(online[0].Message, "online; status vratio 0 komandi");
  EXPECT_EQ(FiscalEvents("DEVICE_CONFIGURED").size(), 1u);
  EXPECT_TRUE(FiscalEvents("TAXCORE_OFFLINE").empty());

  mizo->Signal(SIGTERM);
  EXPECT_EQ(mizo->Wait(40s), 0) << mizo->Err();
}

TEST_F(RemoteWorkerE2E, SigtermDuringACycleShutsDownWithinTheBudget) {
  // Enough packages for several batches of 50, one cycle after another.
  const audit::Store store{.Layout = storage::Layout{data().string()}, .OnCorrupt = {}};
  for (std::uint32_t n = 1; n <= 400; ++n) {
    ASSERT_TRUE(store.Save({.UID = "TEST0001", .Payload = "cA==", .Key = "aw==", .IV = "aQ==", .SDCDatetime = {}}, n));
  }
  extra_env_["MIZO_WORKER_INTERVAL"] = "10ms";
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  ASSERT_TRUE(mizo->WaitErr("AUDIT_ACCEPTED", 30s)) << mizo->Err();

  const auto signalled = std::chrono::steady_clock::now();
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 25s);
  EXPECT_EQ(Count(mizo->Err(), "INFO shutdown signal received; draining"), 1) << mizo->Err();
  EXPECT_LT(Packages(data()), 400) << "the worker had begun";
}

}  // namespace
}  // namespace mizo::cmd::e2e
