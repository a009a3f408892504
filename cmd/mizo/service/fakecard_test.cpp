/*
 * Runs openFakeCard on a temporary data directory and checks what it leaves behind: the manager's
 * session, the stored tax rates and the card's counters. The counter test prepares records and
 * intents on disk first, then talks to the card in raw commands, so it sees the numbers the card
 * itself would use. The last test blocks the state folder to make the final step fail.
 */
#include "cmd/mizo/service/fakecard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fs.h"
#include "internal/card/session.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/intent.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory, named after the process so that test programs running side
// by side do not share one. Inside this namespace the name FakeCard means this fixture and hides
// the struct of the same name, so the tests hold the opened card with auto.
class FakeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mizo-fakecard-" + std::to_string(::getpid()));
    // Removes what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FakeCard, OpensTheSimulatedCardAndReplacesItsTaxRates) {
  const tax::Store rates{dir_.string()};
  // Whatever was stored before is replaced at start.
  fs::create_directories(dir_ / "state" / "TEST0001");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // card is opened. An empty list has no groups, so finding one group later shows the replacement.
  std::ofstream(dir_ / "state" / "TEST0001" / "tax-rates-sandbox.json") << "[]";

  card::Manager manager;
  auto fake = openFakeCard(base::Background(), manager, rates, "sandbox");
  ASSERT_TRUE(fake) << fake.error().Message();
  EXPECT_EQ(fake->uid, "TEST0001");
  // Compares pointers: the caller and the manager share one session.
  EXPECT_EQ(manager.Current(), fake->session);
  EXPECT_NE(fake->profile.Version.Major, 0);
  EXPECT_EQ(fake->session->Snapshot().UID, "TEST0001");

  auto stored = rates.Load("TEST0001", "sandbox");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], fakeTaxGroup());
  // The labels are the Cyrillic letters U+0402, U+0415 and U+0410 (not
  // Latin E and A), as a POS sends them.
  auto text = base::ReadFile(rates.Path("TEST0001", "sandbox"));
  ASSERT_TRUE(text);
  for (const char* label : {"\"label\":\"\xD0\x82\"", "\"label\":\"\xD0\x95\"", "\"label\":\"\xD0\x90\""}) {
    EXPECT_NE(text->find(label), std::string::npos) << label << " in " << *text;
  }
  EXPECT_NE(text->find("\"validFrom\":\"2020-01-01T00:00:00Z\""), std::string::npos) << *text;
}

// A restart on the same data directory never reuses an invoice number.
TEST_F(FakeCard, CountersContinueAfterTheInvoicesOfTheDataDirectory) {
  // In the third case the record says 41 and the intent 42, so the card continues after 42 and
  // signs 43. In the fourth the intent's counter is 0, the larger value stays 41, and the next is
  // 42.
  struct Case {
    std::string name;
    uint32_t recorded;         // last-invoice record's total counter; 0: no record
    std::string intent_state;  // "": no intent
    uint32_t captured;         // the intent's captured total counter
    uint32_t want;             // of the next signature; the last signed one is want - 1
  } cases[] = {
      {"fresh data directory", 0, "", 0, 1},
      {"last invoice recorded", 41, "", 0, 42},
      {"sign result captured after it", 41, std::string(fiscalization::IntentSignResultCaptured), 42, 43},
      {"sign started, nothing captured", 41, std::string(fiscalization::IntentSignStarted), 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case clears the directory itself; otherwise the
    // counters of the case before would carry over.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const storage::Layout layout{dir_.string()};
    if (c.recorded != 0) {
      fiscalization::FiscalResponse last;
      last.TotalCounter = c.recorded;
      ASSERT_TRUE(fiscalization::CompletedStore{layout}.Record("TEST0001", "r", "", last));
    }
    if (!c.intent_state.empty()) {
      const fiscalization::Intent intent{
          .UID = "TEST0001", .State = c.intent_state, .Request = "{}", .TotalCounter = c.captured};
      ASSERT_TRUE(fiscalization::FileIntentStore(layout).SaveIntent(intent));
    }

    card::Manager manager;
    auto fake = openFakeCard(base::Background(), manager, tax::Store{dir_.string()}, "sandbox");
    ASSERT_TRUE(fake) << fake.error().Message();
    const base::Context ctx = base::Background();
    auto total_counter = [](const card::Bytes& answer) {
      uint32_t total = 0;
      // The total counter is four bytes, most significant first, at offsets 61 to 64: 00 00 00 2A
      // gives 42. Callers check the answer's length before using this.
      for (size_t i = 61; i < 65; ++i) total = total << 8 | answer[i];
      return total;
    };
    // Asked before anything is signed in this run, because a new signature would become the last
    // one.
    const std::vector<std::uint8_t> last_signed = {0x88, 0x15, 0x04, 0x00, 0x00, 0x00, 0x00};
    auto last = fake->session->Transmit(ctx, last_signed);
    ASSERT_TRUE(last) << last.error().Message();
    if (c.want == 1) {
      // With no earlier invoice the answer is just these two status bytes, with no data before
      // them.
      EXPECT_EQ(*last, (card::Bytes{0x6A, 0x88})) << "nothing signed yet";
    } else {
      ASSERT_EQ(last->size(), 579u);
      EXPECT_EQ(total_counter(*last), c.want - 1) << "the card knows what it signed before the restart";
    }
    // The byte 04 is the length of the PIN, whose digits follow as ASCII characters. It has to
    // precede the sign command.
    const std::vector<std::uint8_t> pin = {0x88, 0x11, 0x00, 0x00, 0x04, '8', '0', '6', '7'};
    ASSERT_TRUE(fake->session->Transmit(ctx, pin));
    const std::vector<std::uint8_t> sign = {0x88, 0x13, 0x04, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00};
    auto answer = fake->session->Transmit(ctx, sign);
    ASSERT_TRUE(answer) << answer.error().Message();
    // Guards the read up to offset 64: a refusal of two status bytes fails here instead of being
    // read out of bounds.
    ASSERT_GE(answer->size(), 65u);
    EXPECT_EQ(total_counter(*answer), c.want);
  }
}

// The same blocked folder is also where the counters are looked up, but that lookup has no error
// path, so the failure appears only when the rates are saved. Only the prefix is compared, as the
// cause's wording may differ between systems.
TEST_F(FakeCard, TaxRateSeedFailureNamesItsStep) {
  // The state folder cannot be made: a file stands where it should be.
  std::ofstream(dir_ / "state") << "x";
  card::Manager manager;
  auto fake = openFakeCard(base::Background(), manager, tax::Store{dir_.string()}, "sandbox");
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().Message().starts_with("seed fake tax rates: ")) << fake.error().Message();
}

}  // namespace
}  // namespace mizo::cmd
