/*
 * Checks Inspect and WriteJSON together against a real folder tree built under a temporary
 * directory. Each test starts with no data directory; Put creates the files it needs, and Space
 * replaces the file-system statistics with fixed figures. Compact renders the report as text, so
 * whole reports can be compared at once, including which members are left out.
 */
#include "internal/diag/diag.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mizo::diag {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mizo-diag-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in tmpl itself, so tmpl holds the real
    // path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // Only the path is set here; the folder first appears when a test calls Put, which the
    // missing-directory test depends on.
    root_ = tmp_ + "/data";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  void Put(const std::string& rel, const std::string& content = "{}") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  static diskfree::StatFunc Space(uint64_t free, uint64_t total) {
    return [=](const std::string&) -> base::Result<diskfree::Stats> { return diskfree::Stats{free, total, 1000}; };
  }
  static std::string Compact(const StorageReport& r) {
    base::json::Writer w;
    WriteJSON(w, r);
    auto text = w.Finish();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  std::string tmp_;
  std::string root_;
};

TEST_F(InspectTest, MissingDataDirectoryReportsNothing) {
  // No stat function is passed, so the real statistics are asked for a path that does not exist
  // and the space figures stay 0.
  const StorageReport r = Inspect(root_, Thresholds{16 * MiB, 64 * MiB});
  EXPECT_EQ(Compact(r), R"({"root":")" + root_ +
                            R"(","state":"NORMAL","freeBytes":0,"totalBytes":0,"freePercent":0,)"
                            R"("auditPendingCount":0,"quarantineCount":0,"intentCount":0,"tempFiles":0,"logBytes":0})");
}

TEST_F(InspectTest, StateFollowsFreeSpace) {
  struct Case {
    uint64_t free;
    Thresholds thresholds;
    std::string_view want;
  };
  // The rows cover both levels, the exact boundary (64 MiB free is not below 64 MiB), and levels
  // of 0, which switch a check off: 1 byte free without levels is NORMAL, yet 0 bytes is NO_SPACE.
  const Case cases[] = {
      {10 * MiB, {16 * MiB, 64 * MiB}, StateCritical},
      {32 * MiB, {16 * MiB, 64 * MiB}, StateLow},
      {64 * MiB, {16 * MiB, 64 * MiB}, StateNormal},
      {0, {}, StateNoSpace},
      {1, {}, StateNormal},
      {10 * MiB, {0, 64 * MiB}, StateLow},
  };
  for (const Case& c : cases) {
    const StorageReport r = Inspect(root_, c.thresholds, Space(c.free, 128 * MiB));
    EXPECT_EQ(r.State, c.want) << c.free;
    EXPECT_EQ(r.FreeBytes, c.free);
    EXPECT_EQ(r.TotalBytes, 128 * MiB);
    EXPECT_DOUBLE_EQ(r.FreePercent, static_cast<double>(c.free) * 100 / (128 * MiB));
  }

  // Failed statistics also leave FreeBytes at 0, but the state must not become NO_SPACE, which is
  // reserved for a successful reading of 0.
  const StorageReport unreadable = Inspect(root_, {16 * MiB, 64 * MiB}, [](const std::string& p) {
    return base::Result<diskfree::Stats>(base::Fail(base::PathErr("statfs", p, EIO)));
  });
  EXPECT_EQ(unreadable.State, StateNormal);
  EXPECT_EQ(unreadable.FreeBytes, 0u);

  // A total of 0 must skip the division, since 0 / 0 would give NaN and fail the comparison with
  // 0.
  const StorageReport empty_fs = Inspect(root_, {}, Space(0, 0));
  EXPECT_EQ(empty_fs.State, StateNoSpace);
  EXPECT_EQ(empty_fs.FreePercent, 0);
}

TEST_F(InspectTest, CountsPackagesIntentsTempFilesAndLogBytes) {
  Put("audits/ABC/ABC-ABC-1.json");
  Put("audits/ABC/ABC-ABC-1.json.state");
  Put("audits/ABC/ABC-ABC-2.json");
  Put("audits/ABC/ABC-ABC-2.json.state");
  Put("audits/ABC/.tmp-123456");
  Put("audits/DEF/.tmp-1");  // only a leftover: no entry in auditPerUid
  Put("audits/GHI/notes.txt");
  Put("audits/stray.json");  // a plain file directly in audits is no card
  Put("quarantine/ABC/ABC-ABC-0.json");
  Put("quarantine/ABC/ABC-ABC-0.json.state");
  Put("quarantine/XYZ/XYZ-XYZ-5.json");
  Put("quarantine/XYZ/.tmp-7");
  Put("intents/ZZZ.json");
  Put("intents/ABC.json", "not json");  // counted even though unreadable as an intent
  Put("intents/readme.txt");
  fs::create_directories(root_ + "/intents/DIR.json");  // an entry of any kind counts
  Put("logs/mizo.log", std::string(100, 'x'));
  Put("logs/mizo.log.20261215T000000.000", std::string(50, 'y'));
  Put("logs/sub/deep.log", std::string(1000, 'z'));  // below a sub-folder: not read

  // The entry "sub" adds its own directory size, which depends on the file system, so it is
  // measured here and added to the 100 + 50 bytes of the two log files.
  struct stat sub {};
  ASSERT_EQ(::lstat((root_ + "/logs/sub").c_str(), &sub), 0);
  const StorageReport r = Inspect(root_, {}, Space(32 * MiB, 128 * MiB));
  // The two temporary files are those of ABC and DEF; the one under quarantine is not included.
  // The percentage is 32 * 100 / 128 = 25.
  EXPECT_EQ(Compact(r), R"({"root":")" + root_ +
                            R"(","state":"NORMAL","freeBytes":33554432,"totalBytes":134217728,"freePercent":25,)"
                            R"("auditPendingCount":2,"auditPerUid":{"ABC":2},"quarantineCount":2,"intentCount":3,)"
                            R"("intentUids":["ABC","DIR","ZZZ"],"tempFiles":2,"logBytes":)" +
                            std::to_string(150 + sub.st_size) + "}");
}

}  // namespace
}  // namespace mizo::diag
