// End-to-end: development restarts. The simulated card keeps its counters
// in memory, so each run of `serve --fake-card` on one data directory must
// continue the numbering of the runs before it and never replace their audit
// packages.
#include <map>
#include <set>

#include "cmd/mizo/e2e_fixture.h"
#include "internal/audit/package.h"
#include "internal/base/fs.h"
#include "internal/fiscalization/response.h"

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

}  // namespace
}  // namespace mizo::cmd::e2e
