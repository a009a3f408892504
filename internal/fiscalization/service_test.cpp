// The in-memory copies that copies of a Service share, under the threads
// that use them at once: the signing worker records last invoices, the
// synchronisation worker saves tax rates through a store of its own, and
// HTTP threads read both. Run under ThreadSanitizer too (make tsan-test).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fiscalization/fixture_test.h"
#include "internal/fiscalization/service.h"
#include "testing/tempdir.h"

namespace mizo::fiscalization {
namespace {

constexpr std::string_view kUID = "ABCD1234";
constexpr std::string_view kEnvironment = "sandbox";

std::string RequestIDOf(uint32_t counter) { return fmt::format("pos-{}", counter); }

// Records of one size whatever the counter (four digits), so that a file
// system that reuses a freed inode at once could give two records equal
// identities.
FiscalResponse Response(uint32_t counter) {
  FiscalResponse r;
  r.RequestedBy = r.SignedBy = std::string(kUID);
  r.InvoiceNumber = fmt::format("{}-{}-{}", kUID, kUID, counter);
  r.Journal = fmt::format("journal of {}", counter);
  r.Messages = "Success";
  r.TotalCounter = counter;
  r.TotalAmount = "10.00";
  return r;
}

// Group n: its id and start tell each other, so a torn or mixed read shows.
tax::Group GroupNo(uint64_t n) {
  tax::Group g = testfixture::Group();
  g.GroupID = 100 + n;
  g.ValidFrom = g.ValidFrom.AddDate(0, 0, static_cast<int>(n));
  return g;
}

TEST(SharedCopies, ConcurrentWritersAndReadersSeeWholeFilesNeverOlder) {
  mizo::testing::TempDir tmp{"mizo-shared-copies"};
  ASSERT_FALSE(tmp.path().empty());
  CompletedStore completed;
  completed.Layout.Root = tmp.path();
  const tax::Store rates{.Root = tmp.path()};       // the HTTP threads' and the worker's
  const tax::Store sync_rates{.Root = tmp.path()};  // the synchronisation worker's own
  constexpr uint32_t kFirst = 1000, kInvoices = 150;
  constexpr uint64_t kSaves = 40;
  constexpr int kReaders = 4;
  ASSERT_TRUE(completed.Record(kUID, RequestIDOf(kFirst), "", Response(kFirst)));
  ASSERT_TRUE(sync_rates.Save(kUID, kEnvironment, {GroupNo(0)}));

  std::atomic<bool> writing{true};
  std::mutex mu;
  std::condition_variable seen_cv;
  uint64_t seen_group = 0;  // guarded by mu: the newest group a reader saw

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, copy = completed, rates_copy = rates] {
      uint32_t last_counter = kFirst;
      uint64_t last_group = 0;
      // One more round after the writers stop, so the last files are read.
      for (bool more = true; more;) {
        more = writing.load();
        auto rec = copy.Last(kUID);
        ASSERT_TRUE(rec);
        const uint32_t counter = rec->Response.TotalCounter;
        EXPECT_EQ(rec->RequestID, RequestIDOf(counter));
        EXPECT_EQ(rec->Response, Response(counter));
        EXPECT_GE(counter, last_counter);
        EXPECT_GE(copy.LastTotalCounter(kUID), counter);
        last_counter = counter;

        auto groups = rates_copy.Shared(kUID, kEnvironment);
        ASSERT_TRUE(groups) << groups.error().Message();
        ASSERT_EQ((*groups)->size(), 1u);
        const uint64_t n = (*groups)->front().GroupID - 100;
        EXPECT_EQ((*groups)->front(), GroupNo(n));
        EXPECT_GE(n, last_group);
        last_group = n;
        std::lock_guard lk(mu);
        if (n > seen_group) {
          seen_group = n;
          seen_cv.notify_all();
        }
      }
    });
  }

  // The signing worker, one invoice after another.
  std::thread signer([&, copy = completed] {
    for (uint32_t k = kFirst + 1; k <= kFirst + kInvoices; ++k) {
      auto saved = copy.Record(kUID, RequestIDOf(k), "", Response(k));
      ASSERT_TRUE(saved) << saved.error().Message();
    }
  });
  // The synchronisation worker: each save once a reader has seen the one
  // before, as saves far apart in time would be.
  std::thread syncer([&] {
    for (uint64_t n = 1; n <= kSaves; ++n) {
      {
        std::unique_lock lk(mu);
        ASSERT_TRUE(seen_cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen_group >= n - 1; }));
      }
      auto saved = sync_rates.Save(kUID, kEnvironment, {GroupNo(n)});
      ASSERT_TRUE(saved) << saved.error().Message();
    }
  });
  signer.join();
  syncer.join();
  writing = false;
  for (std::thread& t : readers) t.join();

  auto rec = completed.Last(kUID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Response.TotalCounter, kFirst + kInvoices);
  EXPECT_EQ(completed.LookupDetailed(kUID, RequestIDOf(kFirst + kInvoices)).value_or(CompletedRecord{}).Response,
            Response(kFirst + kInvoices));
  auto groups = rates.Shared(kUID, kEnvironment);
  ASSERT_TRUE(groups);
  ASSERT_EQ((*groups)->size(), 1u);
  EXPECT_EQ((*groups)->front(), GroupNo(kSaves));
}

}  // namespace
}  // namespace mizo::fiscalization
