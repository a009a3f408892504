/*
 * Checks the conversion with made-up statistics, then the real system call on an existing and a
 * missing path.
 */
#include "internal/diskfree/diskfree.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace mizo::diskfree {
namespace {

TEST(DiskFree, FromStatfsUsesUnprivilegedBlocks) {
  struct statfs s {};
  s.f_bsize = 4096;
  s.f_blocks = 1000;
  s.f_bfree = 300;  // includes the blocks reserved for root, which do not count
  s.f_bavail = 200;
  s.f_files = 500;
  s.f_ffree = 77;
  Stats got = FromStatfs(s);
  EXPECT_EQ(got.FreeBytes, 200u * 4096);
  EXPECT_EQ(got.TotalBytes, 1000u * 4096);
  EXPECT_EQ(got.FreeInodes, 77u);
  EXPECT_EQ(got.TotalInodes, 500u);

  // Large file systems do not overflow 32-bit intermediates.
  s.f_blocks = 1ull << 40;
  // 2^39 blocks of 2^12 bytes are 2^51 bytes, far beyond 32 bits.
  s.f_bavail = 1ull << 39;
  got = FromStatfs(s);
  EXPECT_EQ(got.TotalBytes, (1ull << 40) * 4096);
  EXPECT_EQ(got.FreeBytes, (1ull << 39) * 4096);
}

TEST(DiskFree, StatOfARealPathAndAMissingOne) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  auto r = Stat(tmp);
  ASSERT_TRUE(r) << r.error().Message();
  // Real sizes vary by machine and moment, so only their relation is checked.
  EXPECT_GT(r->TotalBytes, 0u);
  EXPECT_LE(r->FreeBytes, r->TotalBytes);

  // The process id makes it unlikely that the folder exists; the error must be recognisable as
  // "not found", not just as a failure.
  auto missing = Stat(tmp + "/mizo-no-such-dir-" + std::to_string(::getpid()) + "/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace mizo::diskfree
