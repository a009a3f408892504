#include "internal/localaudit/inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/golden.h"
#include "testing/tempdir.h"

namespace mizo::localaudit {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream(p) << "{}"; }

// The report's text with the temporary root shown as the given one.
std::string Text(const InspectReport& r, const std::string& tmp_root, const std::string& shown) {
  std::string text = r.String();
  const std::string from = "Media: " + tmp_root + "\n";
  EXPECT_TRUE(text.starts_with(from)) << text;
  if (text.starts_with(from)) text.replace(0, from.size(), "Media: " + shown + "\n");
  return text;
}

TEST(MediumInspection, Example) {
  mizo::testing::TempDir tmp;
  const fs::path root = tmp.path();
  Touch(root / "AB12CD34.commands");
  Touch(root / "AB12CD34.results");
  fs::create_directory(root / "AB12CD34");
  Touch(root / "AB12CD34/AB12CD34-AB12CD34-9.json");
  Touch(root / "AB12CD34/AB12CD34-AB12CD34-10.json");
  Touch(root / "AB12CD34/AB12CD34.arp");
  const DirMedia stick(tmp.path(), "vfat");

  auto r = Inspect(stick);
  ASSERT_TRUE(r) << r.error().Message();
  mizo::testing::ExpectGolden(MIZO_LOCALAUDIT_TESTDATA, "inspect_example.txt", Text(*r, tmp.path(), "/media/x"));
  // Read-only: the medium holds what it held.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 6u);
}

TEST(MediumInspection, EmptyMedium) {
  mizo::testing::TempDir tmp;
  auto r = Inspect(DirMedia(tmp.path(), "ntfs", true));
  ASSERT_TRUE(r) << r.error().Message();
  mizo::testing::ExpectGolden(MIZO_LOCALAUDIT_TESTDATA, "inspect_empty.txt", Text(*r, tmp.path(), "/media/y"));
}

TEST(MediumInspection, WhatCountsAsCardFolder) {
  mizo::testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "ABCDEFGH9");   // 9 characters: nothing
  fs::create_directory(root / ".commands");   // no card folder, but a commands name
  fs::create_directory(root / "ABCD-FGH");    // hyphen
  Touch(root / "0000000Z");                   // a file, not a folder
  fs::create_directory(root / "0000000Y");    // folder without packages: no count
  fs::create_directory(root / "0000000X");
  fs::create_directory(root / "0000000X/sub.json");  // entries count alike
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "0000000W");  // a link is no folder
  fs::create_symlink(root / "elsewhere", root / "L.results");

  auto r = Inspect(FolderMedia(tmp.path()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Filesystem, "LOCAL_FOLDER");
  EXPECT_FALSE(r->Supported);
  EXPECT_EQ(r->CommandsFiles, std::vector<std::string>{".commands"});
  EXPECT_EQ(r->ResultsFiles, std::vector<std::string>{"L.results"});
  EXPECT_EQ(r->UIDFolders, (std::vector<std::string>{"0000000X", "0000000Y"}));
  EXPECT_EQ(r->PackageCounts, (std::map<std::string, int>{{"0000000X", 1}}));
}

// A name holding a control character is shown quoted with Go's escapes, so
// that no name on the medium can add a line to the report; other names are
// shown as they are.
TEST(MediumInspection, NamesWithControlCharactersAreQuoted) {
  mizo::testing::TempDir tmp;
  const fs::path root = tmp.path();
  Touch(root / "X\nCommands files: [FAKE].commands");
  Touch(root / "AB12CD34.commands");
  Touch(root / "say \"hi\" \\ there.results");  // printable: as it is
  Touch(root / "bell\a\xC2\x85.results");          // BEL and U+0085
  Touch(root / "del\x7F.results");
  fs::create_directory(root / "AB12CD34");
  Touch(root / "AB12CD34" / "x\r.arp");
  Touch(root / "AB12CD34" / "plain.arp");

  auto r = Inspect(DirMedia(tmp.path(), "vfat"));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string text = Text(*r, tmp.path(), "/media/x");
  EXPECT_EQ(text,
            "Media: /media/x\n"
            "Filesystem: FAT32 (supported=true, writable=true)\n"
            "Free bytes: 4611686018427387904\n"
            "Commands files: [AB12CD34.commands \"X\\nCommands files: [FAKE].commands\"]\n"
            "Results files: [\"bell\\a\\u0085.results\" \"del\\x7f.results\" say \"hi\" \\ there.results]\n"
            "UID folders: [AB12CD34]\n"
            "ARP files: [AB12CD34/plain.arp \"AB12CD34/x\\r.arp\"]\n"
            "Package counts: map[]\n");
}

TEST(MediumInspection, MissingRootFails) {
  mizo::testing::TempDir tmp;
  const std::string absent = tmp / "absent";
  auto r = Inspect(DirMedia(absent, "vfat"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + absent + ": no such file or directory");
}

}  // namespace
}  // namespace mizo::localaudit
