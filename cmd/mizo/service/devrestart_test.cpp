// End-to-end: development restarts. The simulated card keeps its counters
// in memory, so each run of `serve --fake-card` on one data directory must
// continue the numbering of the runs before it and never replace their audit
// packages.
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/audit/package.h"
#include "internal/base/fs.h"
#include "internal/card/dev_transport.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/intent.h"
#include "internal/fiscalization/response.h"
#include "internal/fiscalization/sign.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/secureelement/results.h"
#include "internal/storage/atomic.h"
#include "internal/storage/layout.h"

namespace mizo::cmd::e2e {
namespace {

using Events = std::vector<std::string>;

// A first run that signs one invoice ("before") and stops.
class DevRestartE2E : public Sandbox {
 protected:
  void SignOneAndStop(std::optional<fiscalization::FiscalResponse>* out) {
    Child* mizo = StartService();
    ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
    ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
    auto first = Fetch("POST", "/api/v3/invoices", "RequestId: before\r\n", Invoice("Hleb"));
    ASSERT_EQ(first.Status, 200) << first.Body;
    auto signed_first = fiscalization::DecodeFiscalResponse(first.Body);
    ASSERT_TRUE(signed_first) << signed_first.error().Message();
    *out = *signed_first;
    mizo->Signal(SIGTERM);
    ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  }

  // After a restart: the PIN, one more invoice ("after") that must carry
  // total counter `counter`, then a clean stop.
  void SignNextAndStop(Child* mizo, uint32_t counter, std::optional<fiscalization::FiscalResponse>* out) {
    ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
    auto next = Fetch("POST", "/api/v3/invoices", "RequestId: after\r\n", Invoice("Hleb"));
    ASSERT_EQ(next.Status, 200) << next.Body;
    auto signed_next = fiscalization::DecodeFiscalResponse(next.Body);
    ASSERT_TRUE(signed_next) << signed_next.error().Message();
    EXPECT_EQ(signed_next->TotalCounter, counter);
    *out = *signed_next;
    mizo->Signal(SIGTERM);
    ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  }

  // The fiscal log's signing events by invoice number, in the log's order.
  std::map<std::string, Events> InvoiceEvents() {
    std::map<std::string, Events> logged;
    for (const auto& e : FiscalEvents()) {
      if (e.Event == "INVOICE_SIGNED" || e.Event == "INVOICE_RECOVERED") logged[e.InvoiceNumber].push_back(e.Event);
    }
    return logged;
  }
};

// The intent that a run killed while signing `name` (RequestId id) leaves
// behind, as Sign saves it before the card is asked; `last` is the data
// directory's last invoice.
fiscalization::Intent InterruptedIntent(std::string_view name, std::string id, uint32_t last) {
  auto request = fiscalization::DecodeRequest(Invoice(name));
  EXPECT_TRUE(request) << request.error().Message();
  if (!request) return {};
  request->ID = std::move(id);
  auto intent = fiscalization::requestIntent("TEST0001", 1, *request);
  EXPECT_TRUE(intent) << intent.error().Message();
  if (!intent) return {};
  intent->State = std::string(fiscalization::IntentSignStarted);
  intent->SDCTime = base::NowUTC().Truncate(base::Duration(std::chrono::milliseconds(1)));
  intent->PreSignTotalCounter = last;
  return *intent;
}

// The answer the simulated card gives for the signature after invoice last.
secureelement::SignInvoiceResult SimulatedSignature(uint32_t last) {
  const base::Context ctx;
  auto card = card::NewDevTransport();
  EXPECT_TRUE(card) << card.error().Message();
  if (!card) return {};
  EXPECT_TRUE((*card)->Connect(ctx));
  (*card)->ContinueAfter(last);
  EXPECT_TRUE((*card)->Transmit(ctx, std::vector<std::uint8_t>{0x88, 0x11, 0x00, 0x00, 0x04, '8', '0', '6', '7'}));
  auto answer = (*card)->Transmit(ctx, std::vector<std::uint8_t>{0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00});
  EXPECT_TRUE(answer && answer->size() > 2);
  if (!answer || answer->size() <= 2) return {};
  auto parsed = secureelement::ParseSignInvoiceResponse(std::span(*answer).first(answer->size() - 2), false);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? *parsed : secureelement::SignInvoiceResult{};
}

TEST_F(DevRestartE2E, TwoRunsNeverReuseAnInvoiceNumberNorReplaceAPackage) {
  std::vector<fiscalization::FiscalResponse> invoices;
  std::map<std::string, std::string> packages;  // path: the bytes its run left
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    Child* mizo = StartService();
    ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
    ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
    for (int i = 1; i <= 2; ++i) {
      auto answer = Fetch("POST", "/api/v3/invoices", fmt::format("RequestId: run{}-{}\r\n", run, i), Invoice("Hleb"));
      ASSERT_EQ(answer.Status, 200) << answer.Body;
      auto invoice = fiscalization::DecodeFiscalResponse(answer.Body);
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
  std::optional<fiscalization::FiscalResponse> signed_first;
  ASSERT_NO_FATAL_FAILURE(SignOneAndStop(&signed_first));

  const storage::Layout layout{data().string()};
  ASSERT_EQ(fiscalization::CompletedStore{layout}.LastTotalCounter("TEST0001"), signed_first->TotalCounter);
  ASSERT_TRUE(fiscalization::FileIntentStore(layout).SaveIntent(
      InterruptedIntent("Mleko", "interrupted", signed_first->TotalCounter)));

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  EXPECT_FALSE(fs::exists(layout.Intent("TEST0001"))) << mizo->Err();
  EXPECT_EQ(Count(mizo->Err(), "SIGN_RECOVERY_NOT_SIGNED"), 1) << mizo->Err();
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
  auto next = Fetch("POST", "/api/v3/invoices", "RequestId: after\r\n", Invoice("Hleb"));
  ASSERT_EQ(next.Status, 200) << next.Body;
  auto signed_next = fiscalization::DecodeFiscalResponse(next.Body);
  ASSERT_TRUE(signed_next) << signed_next.error().Message();
  EXPECT_EQ(signed_next->TotalCounter, signed_first->TotalCounter + 1);
  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
}

// A run killed after the package of an invoice was written but before its
// intent recorded that: the next start keeps that package as the only one,
// sets nothing aside, and the fiscal log names the invoice once, by the
// recovery's event, as it never got its INVOICE_SIGNED.
TEST_F(DevRestartE2E, PackageStoredBeforeTheCrashIsKeptAndTheInvoiceLoggedOnce) {
  std::optional<fiscalization::FiscalResponse> signed_first;
  ASSERT_NO_FATAL_FAILURE(SignOneAndStop(&signed_first));

  // What the killed run left: the card's answer captured, the package
  // written, the intent not yet moved on.
  const uint32_t interrupted = signed_first->TotalCounter + 1;
  const storage::Layout layout{data().string()};
  fiscalization::Intent intent = InterruptedIntent("Mleko", "interrupted", signed_first->TotalCounter);
  intent.captureResult(SimulatedSignature(signed_first->TotalCounter));
  ASSERT_EQ(intent.TotalCounter, interrupted);
  ASSERT_TRUE(fiscalization::FileIntentStore(layout).SaveIntent(intent));
  const std::string package_path =
      (data() / "audits" / "TEST0001" / fmt::format("TEST0001-TEST0001-{}.json", interrupted)).string();
  const std::string package = audit::EncodePackage({.Payload = "c3RvcmVk", .Key = "a2V5", .IV = "aXY="});
  ASSERT_TRUE(storage::WriteAtomic(package_path, package, 0600));

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  EXPECT_FALSE(fs::exists(layout.Intent("TEST0001"))) << mizo->Err();
  std::optional<fiscalization::FiscalResponse> signed_next;
  ASSERT_NO_FATAL_FAILURE(SignNextAndStop(mizo, interrupted + 1, &signed_next));

  EXPECT_FALSE(fs::exists(data() / "quarantine")) << "no package was set aside";
  // One package: the one stored before the crash, still there or taken by
  // the simulated TaxCore.
  const bool still_there = base::ReadFile(package_path).value_or("") == package;
  EXPECT_EQ(Count(mizo->Err(), "AUDIT_ACCEPTED uid=TEST0001 package=" + package_path + "\n") + (still_there ? 1 : 0), 1)
      << mizo->Err();

  // Every invoice the card signed appears once in the fiscal log.
  EXPECT_EQ(InvoiceEvents(), (std::map<std::string, Events>{
                        {signed_first->InvoiceNumber, Events{"INVOICE_SIGNED"}},
                        {fmt::format("TEST0001-TEST0001-{}", interrupted), Events{"INVOICE_RECOVERED"}},
                        {signed_next->InvoiceNumber, Events{"INVOICE_SIGNED"}},
                    }));
  auto recovered = FiscalEvents("INVOICE_RECOVERED");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].RequestID, "interrupted");
  EXPECT_EQ(recovered[0].Message,
            "račun potpisan pre prekida rada dovršen iz odgovora kartice sačuvanog pre prekida; "
            "zadržan audit paket sačuvan pre prekida");
}

// A run stopped after an invoice's package was stored and the intent said
// so (AUDIT_PERSISTED), but before the intent was removed, and whose package
// TaxCore accepted meanwhile (a start whose recovery failed once lets the
// uploader run): the next start completes the invoice without a second
// package, and the fiscal log names it once, by the killed run's own event
// when that was written, else by the recovery's.
TEST_F(DevRestartE2E, PackageAcceptedBeforeTheRestartIsNotRebuilt) {
  for (const bool signed_line_written : {false, true}) {
    SCOPED_TRACE(signed_line_written ? "the killed run logged the invoice" : "the invoice not logged yet");
    TearDown();
    SetUp();
    std::optional<fiscalization::FiscalResponse> signed_first;
    ASSERT_NO_FATAL_FAILURE(SignOneAndStop(&signed_first));

    const uint32_t interrupted = signed_first->TotalCounter + 1;
    const std::string number = fmt::format("TEST0001-TEST0001-{}", interrupted);
    const storage::Layout layout{data().string()};
    fiscalization::Intent intent = InterruptedIntent("Mleko", "interrupted", signed_first->TotalCounter);
    intent.captureResult(SimulatedSignature(signed_first->TotalCounter));
    intent.State = std::string(fiscalization::IntentAuditPersisted);
    ASSERT_EQ(intent.TotalCounter, interrupted);
    ASSERT_TRUE(fiscalization::FileIntentStore(layout).SaveIntent(intent));
    if (signed_line_written) {
      auto line = fiscallog::Encode({.SchemaVersion = fiscallog::SchemaVersion,
                                     .Timestamp = base::NowUTC(),
                                     .Level = std::string(fiscallog::LevelInfo),
                                     .Category = std::string(fiscallog::CategoryFiscal),
                                     .Event = "INVOICE_SIGNED",
                                     .RequestID = "interrupted",
                                     .CardUID = "TEST0001",
                                     .InvoiceNumber = number});
      ASSERT_TRUE(line);
      std::ofstream(data() / "logs" / "mizo.log", std::ios::app) << *line;
    }
    const std::string package_path = (data() / "audits" / "TEST0001" / (number + ".json")).string();
    ASSERT_FALSE(fs::exists(package_path)) << "accepted and deleted";

    Child* mizo = StartService();
    ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
    EXPECT_FALSE(fs::exists(layout.Intent("TEST0001"))) << mizo->Err();
    auto record = fiscalization::CompletedStore{layout}.Last("TEST0001");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->RequestID, "interrupted");
    EXPECT_EQ(record->Response.InvoiceNumber, number);
    std::optional<fiscalization::FiscalResponse> signed_next;
    ASSERT_NO_FATAL_FAILURE(SignNextAndStop(mizo, interrupted + 1, &signed_next));

    // Neither stored again nor handed to the simulated TaxCore again.
    EXPECT_FALSE(fs::exists(package_path));
    EXPECT_EQ(Count(mizo->Err(), "package=" + package_path), 0) << mizo->Err();
    EXPECT_FALSE(fs::exists(data() / "quarantine")) << "no package was set aside";
    EXPECT_EQ(Count(mizo->Err(), R"(auditPackage="stored before the interruption and accepted since; not rebuilt")"),
              1)
        << mizo->Err();

    EXPECT_EQ(InvoiceEvents(), (std::map<std::string, Events>{
                          {signed_first->InvoiceNumber, Events{"INVOICE_SIGNED"}},
                          {number, Events{signed_line_written ? "INVOICE_SIGNED" : "INVOICE_RECOVERED"}},
                          {signed_next->InvoiceNumber, Events{"INVOICE_SIGNED"}},
                      }));
  }
}

}  // namespace
}  // namespace mizo::cmd::e2e
