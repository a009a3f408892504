/*
 * Checks that a mount table is turned into the right removable media, from small tables held as
 * text and once from a file. Parse runs parseMounts over a string, and Scan flattens the DirMedia
 * it returns into Found values, so that a test compares plain lists in table order. Fixture is the
 * table three of the tests share; the helpers for escapes and options are checked on their own.
 */
#include "internal/localaudit/mounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace mizo::localaudit {
namespace {

struct Found {
  std::string path, fs;
  bool read_only;
  friend bool operator==(const Found&, const Found&) = default;
};

// A candidate of another type fails the test but is left out of the result, so the others are
// still compared.
std::vector<Found> Scan(const std::vector<MediaPtr>& media) {
  std::vector<Found> out;
  for (const MediaPtr& m : media) {
    const auto* d = dynamic_cast<const DirMedia*>(m.get());
    if (d == nullptr) {
      ADD_FAILURE() << "not a DirMedia: " << m->Root();
      continue;
    }
    EXPECT_EQ(d->Capacity, 0u);
    out.push_back({d->Path, d->Filesystem, d->ReadOnly});
  }
  return out;
}

std::vector<Found> Parse(const std::string& text, const std::vector<std::string>& prefixes = {}) {
  std::istringstream in(text);
  return Scan(parseMounts(in, prefixes));
}

constexpr char Fixture[] =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/sda2 /home ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /media/ana/MY\\040DISK vfat rw,nosuid,nodev,uid=1000 0 0\n"
    "/dev/sdc1 /mnt/usb ntfs3 ro,relatime 0 0\n"
    "/dev/sdd1 /media/x exfat rw 0 0\n"
    "/dev/sde1 /run/media/ana/STICK msdos rw,errors=remount-ro 0 0\n"
    "/dev/sdf1 /media/ana/MY\\040DISK ntfs rw 0 0\n"  // same mount point again
    "/dev/sdg1 /mnt fuseblk rw 0 0\n"                 // the prefix needs its slash
    "short line\n"
    "/dev/sdh1\t/media/tab\\011name   fat32  rw\n";   // no final line feed, runs of blanks

// Four of the ten lines remain. MY DISK is listed twice, and the first line's vfat wins over the
// later ntfs; errors=remount-ro leaves STICK writable.
TEST(MountTable, Fixture) {
  const std::vector<Found> want = {
      {"/media/ana/MY DISK", "vfat", false},
      {"/mnt/usb", "ntfs3", true},
      {"/run/media/ana/STICK", "msdos", false},
      {"/media/tab\tname", "fat32", false},
  };
  EXPECT_EQ(Parse(Fixture), want);
}

TEST(MountTable, GivenPrefixes) {
  const std::vector<Found> want = {{"/mnt/usb", "ntfs3", true}};
  EXPECT_EQ(Parse(Fixture, {"/mnt/"}), want);
}

// The middle line has 1,048,577 bytes, one more than 1 MiB, so /media/b after it is not reached
// while /media/a is kept.
TEST(MountTable, OverlongLineEndsScan) {
  const std::string text = "/dev/a /media/a vfat rw 0 0\n" + std::string(1 << 20, 'x') + "x\n" +
                           "/dev/b /media/b vfat rw 0 0\n";
  const std::vector<Found> want = {{"/media/a", "vfat", false}};
  EXPECT_EQ(Parse(text), want);
}

TEST(MountTable, Unescape) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"MY\\040DISK", "MY DISK"},
      {"a\\134b", "a\\b"},
      {"\\400", "\\400"},      // above 255
      {"x\\0", "x\\0"},        // too short at the end
      {"x\\04", "x\\04"},
      {"x\\040", "x "},
      {"\\08x", "\\08x"},      // 8 is no octal digit
      {"\\", "\\"},
      {"\\101\\102", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeMountField(c.in), c.want) << c.in;
}

TEST(MountTable, HasMountOpt) {
  EXPECT_TRUE(hasMountOpt("ro,relatime", "ro"));
  EXPECT_TRUE(hasMountOpt("rw,nosuid,ro", "ro"));
  EXPECT_FALSE(hasMountOpt("rw,errors=remount-ro", "ro"));
  EXPECT_FALSE(hasMountOpt("rw", "ro"));
  EXPECT_FALSE(hasMountOpt("", "ro"));
}

TEST(MountTable, ReadsFileAndToleratesMissingOne) {
  mizo::testing::TempDir dir;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // table is read back.
  std::ofstream(dir / "mounts") << Fixture;
  EXPECT_EQ(Scan(LinuxRemovableCandidates(dir / "mounts")).size(), 4u);
  EXPECT_TRUE(LinuxRemovableCandidates(dir / "absent").empty());
}

}  // namespace
}  // namespace mizo::localaudit
