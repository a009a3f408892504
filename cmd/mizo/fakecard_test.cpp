#include "cmd/mizo/fakecard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fs.h"
#include "internal/card/session.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

class FakeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mizo-fakecard-" + std::to_string(::getpid()));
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
  std::ofstream(dir_ / "state" / "TEST0001" / "tax-rates-sandbox.json") << "[]";

  card::Manager manager;
  auto fake = openFakeCard(base::Background(), manager, rates, "sandbox");
  ASSERT_TRUE(fake) << fake.error().Message();
  EXPECT_EQ(fake->uid, "TEST0001");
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
