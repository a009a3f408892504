// End-to-end: development restarts. The simulated card keeps its counters
// in memory, so each run of `serve --fake-card` on one data directory must
// continue the numbering of the runs before it and never replace their audit
// packages.
#include <map>
#include <set>

#include "cmd/mizo/e2e_fixture.h"
#include "internal/audit/package.h"
#include "internal/base/fs.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/intent.h"
#include "internal/fiscalization/response.h"
#include "internal/fiscalization/sign.h"
#include "internal/storage/layout.h"

namespace mizo::cmd::e2e {
namespace {

using DevRestartE2E = Sandbox;

TEST_F(DevRestartE2E, TwoRunsNeverReuseAnInvoiceNumberNorReplaceAPackage) {
  std::vector<fiscalization::FiscalResponse> invoices;
  std::map<std::string, std::string> packages;  // path: the bytes its run left
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    Child* mizo = StartService();
    ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
    ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").body, "\"0100\"");
    for (int i = 1; i <= 2; ++i) {
      auto answer = Fetch("POST", "/api/v3/invoices", fmt::format("RequestId: run{}-{}\r\n", run, i), Invoice("Hleb"));
      ASSERT_EQ(answer.status, 200) << answer.body;
      auto invoice = fiscalization::DecodeFiscalResponse(answer.body);
      ASSERT_TRUE(invoice) << invoice.error().Message();
      const std::string path = (data() / "audits" / "TEST0001" /
                                fmt::format("TEST0001-TEST0001-{}.json", invoice->TotalCounter))
                                   .string();
      auto package = base::ReadFile(path);
      ASSERT_TRUE(package) << package.error().Message();
      packages[path] = *package;
      invoices.push_back(std::move(*invoice));
    }
    mizo->Signal(SIGTERM);
    ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  }

  std::set<std::string> numbers;
  for (const auto& invoice : invoices) numbers.insert(invoice.InvoiceNumber);
  EXPECT_EQ(numbers.size(), 4u);
  EXPECT_EQ(invoices[2].TotalCounter, invoices[1].TotalCounter + 1) << "the second run continues the first";
  EXPECT_EQ(packages.size(), 4u);
  // The simulated TaxCore may have taken a package meanwhile (the next
  // run's first cycle uploads the last run's); one still there is as its
  // run left it.
  for (const auto& [path, bytes] : packages) {
    if (auto now = base::ReadFile(path)) {
      EXPECT_EQ(*now, bytes) << path;
    }
    EXPECT_TRUE(audit::DecodePackage(bytes)) << path;
  }
  EXPECT_FALSE(fs::exists(data() / "quarantine")) << "no package was set aside";
}

// A run killed while signing leaves its intent at SIGN_STARTED; whether the
// card was asked or not, the simulated card of the next run knows only what
// the data directory holds. It answers GET LAST SIGNED INVOICE with the
// recorded invoice, so recovery proves the sign never reached it instead of
// blocking the card for good.
TEST_F(DevRestartE2E, SignInterruptedBeforeTheCardIsSettledAtTheNextStart) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").body, "\"0100\"");
  auto first = Fetch("POST", "/api/v3/invoices", "RequestId: before\r\n", Invoice("Hleb"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto signed_first = fiscalization::DecodeFiscalResponse(first.body);
  ASSERT_TRUE(signed_first) << signed_first.error().Message();
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();

  // The intent as Sign saves it just before SIGN INVOICE is sent.
  const storage::Layout layout{data().string()};
  auto request = fiscalization::DecodeRequest(Invoice("Mleko"));
  ASSERT_TRUE(request) << request.error().Message();
  request->ID = "interrupted";
  auto intent = fiscalization::requestIntent("TEST0001", 1, *request);
  ASSERT_TRUE(intent) << intent.error().Message();
  intent->State = std::string(fiscalization::IntentSignStarted);
  intent->SDCTime = base::NowUTC().Truncate(base::Duration(std::chrono::milliseconds(1)));
  intent->PreSignTotalCounter = fiscalization::CompletedStore{layout}.LastTotalCounter("TEST0001");
  ASSERT_EQ(intent->PreSignTotalCounter, signed_first->TotalCounter);
  ASSERT_TRUE(fiscalization::FileIntentStore(layout).SaveIntent(*intent));

  mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  EXPECT_FALSE(fs::exists(layout.Intent("TEST0001"))) << mizo->Err();
  EXPECT_EQ(Count(mizo->Err(), "SIGN_RECOVERY_NOT_SIGNED"), 1) << mizo->Err();
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").body, "\"0100\"");
  auto next = Fetch("POST", "/api/v3/invoices", "RequestId: after\r\n", Invoice("Hleb"));
  ASSERT_EQ(next.status, 200) << next.body;
  auto signed_next = fiscalization::DecodeFiscalResponse(next.body);
  ASSERT_TRUE(signed_next) << signed_next.error().Message();
  EXPECT_EQ(signed_next->TotalCounter, signed_first->TotalCounter + 1);
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
}

}  // namespace
}  // namespace mizo::cmd::e2e
