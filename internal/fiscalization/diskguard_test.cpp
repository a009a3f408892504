/*
 * Checks the grading of free space and the refusal built on it, mostly with made-up statistics put
 * in through the Stat member, so the results do not depend on the machine. The folder itself is
 * really created, under a temporary directory. One test leaves Stat empty and measures the real
 * file system.
 */
#include "internal/fiscalization/diskguard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace mizo::fiscalization {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// A temporary data directory, removed with everything in it.
struct TempDir {
  mizo::testing::TempDir dir{"mizo-diskguard"};
  // Initialised from dir, so it must stay declared after it.
  std::string path = dir.path();
};

// The figures are captured by value, so the function stays usable after the argument is gone; the
// path it is called with is ignored.
diskfree::StatFunc Returning(diskfree::Stats stats) {
  return [stats](const std::string&) -> base::Result<diskfree::Stats> { return stats; };
}

// The guard of the service: 16 MiB minimum, four times that as warning.
DiskGuard Guard(const TempDir& dir, diskfree::Stats stats) {
  DiskGuard g;
  // This subfolder does not exist at first; Status creates it.
  g.Path = dir.path + "/audits";
  g.MinimumFreeBytes = 16 * MiB;
  g.WarnFreeBytes = 64 * MiB;
  g.Stat = Returning(stats);
  return g;
}

diskfree::Stats Space(uint64_t free_bytes, uint64_t free_inodes = 1000, uint64_t total_inodes = 1'000'000) {
  // With a fixed total of 200 GiB, a minimum of 10 percent lies at exactly 20 GiB.
  return {.FreeBytes = free_bytes, .TotalBytes = 200 * GiB, .FreeInodes = free_inodes, .TotalInodes = total_inodes};
}

TEST(DiskGuard, Tiers) {
  TempDir dir;
  struct Case {
    const char* name;
    diskfree::Stats stats;
    uint64_t min_inodes;
    double min_percent;
    StorageState want;
  };
  // The cases sit on both sides of each threshold because the comparisons are strict: 16 MiB free
  // is LOW, one byte less is CRITICAL, and 64 MiB is already NORMAL. A total of 0 inodes switches
  // off the inode rules, yet a lack of free bytes still counts.
  const Case cases[] = {
      {"plenty", Space(100 * MiB), 0, 0, StorageNormal},
      {"below warning", Space(20 * MiB), 0, 0, StorageLow},
      {"exactly the minimum", Space(16 * MiB), 0, 0, StorageLow},
      {"one byte below the minimum", Space(16 * MiB - 1), 0, 0, StorageCritical},
      {"exactly the warning level", Space(64 * MiB), 0, 0, StorageNormal},
      {"no byte", Space(0), 0, 0, StorageNoSpace},
      {"no inode", Space(100 * GiB, 0), 0, 0, StorageNoSpace},
      {"inodes below minimum", Space(100 * MiB, 99), 100, 0, StorageCritical},
      {"inodes at minimum", Space(100 * MiB, 100), 100, 0, StorageNormal},
      {"percent below minimum", Space(20 * GiB - 1), 0, 10, StorageCritical},
      {"percent at minimum", Space(20 * GiB), 0, 10, StorageNormal},
      // A file system without inode counts (btrfs): no inode rule at all.
      {"uncounted inodes", Space(100 * MiB, 0, 0), 0, 0, StorageNormal},
      {"uncounted inodes with a minimum", Space(100 * MiB, 0, 0), 100, 0, StorageNormal},
      {"uncounted inodes, no byte", Space(0, 0, 0), 0, 0, StorageNoSpace},
  };
  for (const Case& c : cases) {
    DiskGuard g = Guard(dir, c.stats);
    g.MinimumFreeInodes = c.min_inodes;
    g.MinimumFreePercent = c.min_percent;
    auto s = g.Status();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_EQ(s->State, c.want) << c.name;
    EXPECT_EQ(s->FreeBytes, c.stats.FreeBytes) << c.name;
    EXPECT_EQ(s->FreeInodes, c.stats.FreeInodes) << c.name;
  }
}

TEST(DiskGuard, WithoutThresholdsOnlyAFullDiskCounts) {
  TempDir dir;
  DiskGuard g = Guard(dir, Space(1));
  // With the byte thresholds at 0 a single free byte is enough. The test for no free inode has no
  // threshold, so it still applies below.
  g.MinimumFreeBytes = 0;
  g.WarnFreeBytes = 0;
  EXPECT_EQ(g.Status()->State, StorageNormal);
  g.Stat = Returning(Space(100 * MiB, 0));
  EXPECT_EQ(g.Status()->State, StorageNoSpace);
}

TEST(DiskGuard, FreePercentAndAnEmptyTotal) {
  TempDir dir;
  DiskGuard g = Guard(dir, {.FreeBytes = 50 * MiB, .TotalBytes = 200 * MiB, .FreeInodes = 5, .TotalInodes = 10});
  EXPECT_DOUBLE_EQ(g.Status()->FreePercent, 25.0);
  // A total of 0 must not be divided by; the percentage stays 0.
  g.Stat = Returning({.FreeBytes = 50 * MiB, .TotalBytes = 0, .FreeInodes = 5, .TotalInodes = 10});
  EXPECT_EQ(g.Status()->FreePercent, 0.0);
}

TEST(DiskGuard, CheckRefusesOnlyTheTwoWorstStates) {
  TempDir dir;
  EXPECT_TRUE(Guard(dir, Space(100 * MiB)).Check());
  // 20 MiB is LOW, which warns but does not refuse.
  EXPECT_TRUE(Guard(dir, Space(20 * MiB)).Check());

  auto critical = Guard(dir, Space(1 * MiB)).Check();
  ASSERT_FALSE(critical);
  // 1 MiB of 200 GiB is about 0.0005 percent, which prints as 0.00.
  EXPECT_EQ(critical.error().Message(), "audit storage is CRITICAL (free=1048576 bytes, 0.00%, inodes=1000)");

  auto full = Guard(dir, Space(0, 7)).Check();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "audit storage is NO_SPACE (free=0 bytes, 0.00%, inodes=7)");
}

TEST(DiskGuard, CreatesTheFolderAndMeasuresTheRealFileSystem) {
  TempDir dir;
  DiskGuard g;
  g.Path = dir.path + "/data/audits";
  auto s = g.Status();
  ASSERT_TRUE(s) << s.error().Message();
  struct stat st {};
  // Two missing levels, data and audits, must have been created.
  ASSERT_EQ(::stat(g.Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No permission for group or others; a umask can take bits away but not add them.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // The state depends on the machine, so the test asks just that one was set.
  EXPECT_FALSE(s->State.empty());
}

TEST(DiskGuard, Failures) {
  TempDir dir;
  DiskGuard no_path;
  auto s = no_path.Status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "storage guard path is required");
  EXPECT_EQ(no_path.Check().error().Message(), "storage guard path is required");

  const base::Error statfs_failed = base::PathErr("statfs", "x", EIO);
  DiskGuard g = Guard(dir, Space(100 * MiB));
  // Both calls must hand on this error unchanged, without wrapping it.
  g.Stat = [&](const std::string&) -> base::Result<diskfree::Stats> { return base::Fail(statfs_failed); };
  EXPECT_EQ(g.Status().error(), statfs_failed);
  EXPECT_EQ(g.Check().error(), statfs_failed);

  // A file where a parent folder should be.
  std::FILE* f = std::fopen((dir.path + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Creating the folder fails at the plain file. The Stat function set above would fail with EIO,
  // so ENOTDIR shows that the guard stopped before measuring.
  g.Path = dir.path + "/file/audits";
  auto blocked = g.Status();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(base::Errno(blocked.error()), ENOTDIR) << blocked.error().Message();
}

}  // namespace
}  // namespace mizo::fiscalization
