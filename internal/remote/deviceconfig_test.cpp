/*
 * Exercises the configuration store against real files in a temporary folder, and the endpoint
 * lookup on plain text. Several tests plant something directly at the store's path, such as
 * damaged text, oddly cased keys, a FIFO or a folder, and then check the returned configuration or
 * error, what is left on disk and how often the corruption callback ran. One test runs updates
 * from two threads to show that neither change is lost.
 */
#include "internal/remote/deviceconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fs.h"
#include "internal/storage/atomic.h"

namespace mizo::remote {
namespace {

namespace fs = std::filesystem;

// Gives each test its own data root and a store whose corruption callback records the reported
// paths in corrupt_, so a test can count the reports as well as compare the paths.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all then clears what an
    // earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("mizo-devcfg-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    store_.Layout.Root = root_.string();
    store_.Environment = "sandbox";
    store_.OnCorrupt = [this](const std::string& path, const base::Error& err) {
      corrupt_.push_back(path);
      EXPECT_TRUE(err);
    };
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Read(const std::string& path) { return *base::ReadFile(path); }

  fs::path root_;
  ConfigStore store_;
  std::vector<std::string> corrupt_;
};

TEST_F(ConfigStoreTest, SaveWritesCompactFileWithoutEmptyKeys) {
  ASSERT_TRUE(store_.Save("AAAA1111", {.VerificationURLPrefix = "https://v.example/"}));
  const std::string path = (root_ / "state/AAAA1111/device-config-sandbox.json").string();
  EXPECT_EQ(store_.Path("AAAA1111"), path);
  EXPECT_EQ(Read(path), R"({"verificationUrlPrefix":"https://v.example/"})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  DeviceConfig full{"https://v/", "pool.ntp.org", R"({ "endpoints" : {"taxCoreApi": "https://api/<x>"} })"};
  ASSERT_TRUE(store_.Save("AAAA1111", full));
  // The raw document is embedded as an object, with its spaces dropped and its angle brackets
  // turned into unicode escapes.
  EXPECT_EQ(Read(path),
            R"({"verificationUrlPrefix":"https://v/","timeServerUrl":"pool.ntp.org",)"
            R"("taxCoreConfiguration":{"endpoints":{"taxCoreApi":"https://api/\u003cx\u003e"}}})");
  auto back = store_.Load("AAAA1111");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TimeServerURL, "pool.ntp.org");
  // Reading the endpoint undoes the escapes, so the text matches what was saved.
  EXPECT_EQ(TaxCoreAPIEndpoint(back->TaxCoreConfiguration), "https://api/<x>");
}

TEST_F(ConfigStoreTest, FilesPerCardAndEnvironment) {
  ASSERT_TRUE(store_.Save("AAAA1111", {.TimeServerURL = "a"}));
  // The copy differs only in its environment, which is part of the file name, so the same card
  // gets a second file.
  ConfigStore prod = store_;
  prod.Environment = "production";
  ASSERT_TRUE(prod.Save("AAAA1111", {.TimeServerURL = "b"}));
  ASSERT_TRUE(store_.Save("BBBB2222", {.TimeServerURL = "c"}));
  EXPECT_EQ(store_.Load("AAAA1111")->TimeServerURL, "a");
  EXPECT_EQ(prod.Load("AAAA1111")->TimeServerURL, "b");
  EXPECT_EQ(store_.Load("BBBB2222")->TimeServerURL, "c");
}

TEST_F(ConfigStoreTest, ReadsKeysInAnyCaseAndIgnoresUnknown) {
  // Written past the store, since Save would use its own key spelling and could not add an unknown
  // key.
  ASSERT_TRUE(storage::WriteAtomic(store_.Path("U1"), R"({"VERIFICATIONURLPREFIX":"p","other":1,"TimeServerUrl":"t"})", 0600));
  auto cfg = store_.Load("U1");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (DeviceConfig{"p", "t", ""}));
}

TEST_F(ConfigStoreTest, MissingAndCorruptFilesGiveEmptyConfiguration) {
  auto missing = store_.Load("U1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, DeviceConfig{});
  EXPECT_TRUE(corrupt_.empty());

  // Three ways to fail decoding: broken syntax, a number where a text belongs, and extra text
  // after a complete object.
  for (const char* bad : {"{not json", R"({"timeServerUrl":5})", R"({"a":1} x)"}) {
    corrupt_.clear();
    const std::string path = store_.Path("U1");
    ASSERT_TRUE(storage::WriteAtomic(path, bad, 0600));
    auto cfg = store_.Load("U1");
    ASSERT_TRUE(cfg) << bad;
    EXPECT_EQ(*cfg, DeviceConfig{});
    ASSERT_EQ(corrupt_, std::vector<std::string>{path}) << bad;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Read(path + ".corrupt"), bad);  // an earlier one is replaced
    // The file has been moved away, so this load finds none and the count stays at one.
    ASSERT_TRUE(store_.Load("U1"));
    EXPECT_EQ(corrupt_.size(), 1u);  // reported once
  }
}

// A FIFO or a link where the file belongs is neither waited on nor
// followed: an error, not a corrupt file to move aside.
TEST_F(ConfigStoreTest, WhatIsNoRegularFileIsAReadError) {
  const std::string path = store_.Path("U1");
  const std::string elsewhere = (root_ / "elsewhere.json").string();
  // Neither mkfifo nor create_symlink makes missing parent folders.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(elsewhere) << R"({"timeServerUrl":"time.example"})";
  for (const bool fifo : {true, false}) {
    fs::remove(path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(elsewhere, path);
    }
    auto cfg = store_.Load("U1");
    ASSERT_FALSE(cfg) << fifo;
    EXPECT_EQ(cfg.error().Message(), "open " + path + (fifo ? ": not a regular file" : ": symbolic link, not followed"));
    EXPECT_TRUE(corrupt_.empty());
    // symlink_status looks at the link itself and not its target, so this proves that the entry
    // stayed in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
}

TEST_F(ConfigStoreTest, UpdateAfterCorruptFileWritesOnlyTheChange) {
  ASSERT_TRUE(storage::WriteAtomic(store_.Path("U1"), "garbage", 0600));
  ASSERT_TRUE(store_.update("U1", [](DeviceConfig& c) { c.TimeServerURL = "time.example"; }));
  EXPECT_EQ(Read(store_.Path("U1")), R"({"timeServerUrl":"time.example"})");
  EXPECT_EQ(corrupt_.size(), 1u);
}

TEST_F(ConfigStoreTest, UpdateChangesNothingOnReadError) {
  // The file's place is taken by a folder: reading fails with another error.
  fs::create_directories(store_.Path("U1"));
  // Shows that update stops at the failed load, before the change function runs.
  bool called = false;
  auto r = store_.update("U1", [&](DeviceConfig&) { called = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_TRUE(corrupt_.empty());
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesOfTwoFieldsBothSurvive) {
  ASSERT_TRUE(store_.Save("U1", {}));
  for (int round = 0; round < 30; ++round) {
    const std::string a = "prefix-" + std::to_string(round), b = "time-" + std::to_string(round);
    ConfigStore other = store_;  // as the worker and a local audit hold their own copies
    std::thread t1([&] { ASSERT_TRUE(store_.update("U1", [&](DeviceConfig& c) { c.VerificationURLPrefix = a; })); });
    std::thread t2([&] { ASSERT_TRUE(other.update("U1", [&](DeviceConfig& c) { c.TimeServerURL = b; })); });
    t1.join();
    t2.join();
    // Without the locks both threads could load the same old file. In round 5 that holds prefix-4
    // and time-4; if the time thread then saved last, it would write prefix-4 back and the prefix
    // check below would fail.
    auto cfg = store_.Load("U1");
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->VerificationURLPrefix, a) << round;
    ASSERT_EQ(cfg->TimeServerURL, b) << round;
  }
}

TEST(TaxCoreAPIEndpoint, ReadsEndpointsTaxCoreApi) {
  // Wrong shapes at either level give an empty text, not an error; the last case shows that keys
  // match in any letter case.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"[]", ""},
      {"null", ""},
      {"{}", ""},
      {"{not json", ""},
      {R"({"endpoints":{}})", ""},
      {R"({"endpoints":[]})", ""},
      {R"({"endpoints":{"taxCoreApi":7}})", ""},
      {R"({"endpoints":{"taxCoreApi":"https://api.example/"},"ntpServer":"x"})", "https://api.example/"},
      {R"({"ENDPOINTS":{"TAXCOREAPI":"https://upper/"}})", "https://upper/"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(TaxCoreAPIEndpoint(raw), want) << raw;
}

}  // namespace
}  // namespace mizo::remote
