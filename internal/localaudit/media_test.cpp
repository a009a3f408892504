/*
 * Checks the filesystem table, the capacity bookkeeping and the order of the refusals in
 * validateMedia. The tests only build media objects and ask them questions, so the paths in them
 * need not exist.
 */
#include "internal/localaudit/media.h"

#include <gtest/gtest.h>

#include <string>

namespace mizo::localaudit {
namespace {

TEST(Media, NormalizeFilesystem) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"vfat", "FAT32"},  {" VFAT\t", "FAT32"}, {"msdos", "FAT"}, {"fat", "FAT"},  {"FAT32", "FAT32"},
      {"ntfs", "NTFS"},   {"ntfs3", "NTFS"},    {"fuseblk", "NTFS"}, {"NTFS", "NTFS"},
      {"exfat", ""},      {"ext4", ""},         {"iso9660", ""},  {"LOCAL_FOLDER", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeFilesystem(c.raw), c.want) << c.raw;
}

TEST(Media, DirMediaShowsNormalisedOrRawName) {
  EXPECT_EQ(DirMedia("/media/x", "vfat").FilesystemType(), "FAT32");
  EXPECT_EQ(DirMedia("/media/x", "exfat").FilesystemType(), "exfat");
}

TEST(Media, CapacityReservations) {
  DirMedia unknown("/media/x", "vfat");
  // Without a capacity nothing is booked: even 2^63 bytes, twice UnknownCapacity, succeed and
  // leave the available figure as it was.
  EXPECT_TRUE(unknown.Reserve(uint64_t{1} << 63));
  EXPECT_EQ(unknown.AvailableBytes(), UnknownCapacity);
  EXPECT_EQ(UnknownCapacity, 4611686018427387904u);

  DirMedia m("/media/x", "vfat", false, 1000);
  EXPECT_EQ(m.AvailableBytes(), 1000u);
  EXPECT_TRUE(m.Reserve(600));
  // The refused request must book nothing, or the later one for exactly the remaining 400 would
  // fail.
  EXPECT_FALSE(m.Reserve(600));
  EXPECT_EQ(m.AvailableBytes(), 400u);
  EXPECT_FALSE(m.Reserve(UINT64_MAX));  // no wrap-around past the capacity
  EXPECT_TRUE(m.Reserve(400));
  EXPECT_EQ(m.AvailableBytes(), 0u);
  // Zero bytes fit in a full medium, because 0 > 1000 - 1000 is false.
  EXPECT_TRUE(m.Reserve(0));
}

TEST(Media, Validate) {
  DirMedia ro("/mnt/usb", "ntfs3", true);
  DirMedia exfat("/media/x", "exfat");
  DirMedia vfat("/media/x", "vfat");
  // The supported filesystem makes the empty root the one reason for refusal.
  DirMedia no_root("", "vfat");
  FolderMedia folder("/var/lib/mizo/local-audit/x");
  const struct {
    const Media* media;
    std::string want;  // "" = accepted
  } cases[] = {
      {nullptr, "local audit: no media"},
      {&no_root, "local audit: no media"},
      {&ro, "local audit: media is not mounted writable"},
      {&exfat, "local audit: unsupported filesystem \"exfat\" (require FAT/FAT32/NTFS)"},
      {&vfat, ""},
      {&folder, ""},
  };
  for (const auto& c : cases) {
    auto r = validateMedia(c.media);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace mizo::localaudit
