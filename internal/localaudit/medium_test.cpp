/*
 * Runs MediumDir against real files, links and FIFOs in a temporary directory. The fixture creates
 * media, which is opened as the root, beside outside, which holds the single file secret. Hostile
 * links in media lead to outside, and the tests then check that its listing or the file's content
 * is unchanged. Put and Slurp use ordinary paths, so they prepare and verify the files
 * independently of the class under test.
 */
#include "internal/localaudit/medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/tempdir.h"

namespace mizo::localaudit {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A medium root beside a folder outside it that hostile links point at.
class MediumAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_ / "media");
    fs::create_directory(tmp_ / "outside");
    Put(tmp_ / "outside/secret", "secret");
  }
  MediumDir Root() {
    auto r = MediumDir::OpenRoot(root_);
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }
  // Tells a deliberate refusal from any other failure, which a bare check for an error would let
  // pass.
  bool IsRefused(const base::Error& e) { return base::As<RefusedEntryError>(e) != nullptr; }
  // Entries of the outside folder: nothing may ever land there.
  std::vector<std::string> Outside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_ / "outside")) names.push_back(e.path().filename());
    return names;
  }

  mizo::testing::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::string root_ = tmp_ / "media";
};

TEST_F(MediumAccess, ReadsRegularFilesWithinTheLimit) {
  // The two files lie on either side of the limit of 10: 10 bytes are still accepted, 11 are not.
  Put(root_ + "/exact", std::string(10, 'x'));
  Put(root_ + "/over", std::string(11, 'x'));
  MediumDir root = Root();
  auto exact = root.ReadFile("exact", 10);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, std::string(10, 'x'));
  auto over = root.ReadFile("over", 10);
  ASSERT_FALSE(over);
  EXPECT_NE(base::As<TooLargeError>(over.error()), nullptr) << over.error().Message();
  auto absent = root.ReadFile("absent", 10);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::IsNotExist(absent.error())) << absent.error().Message();
}

TEST_F(MediumAccess, RefusesLinksFifosAndFoldersAsFiles) {
  fs::create_symlink(tmp_ / "outside/secret", root_ + "/link.commands");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would never return.
  ASSERT_EQ(::mkfifo((root_ + "/X.commands").c_str(), 0600), 0);
  fs::create_directory(root_ + "/dir.commands");
  MediumDir root = Root();
  for (const char* name : {"link.commands", "X.commands", "dir.commands"}) {
    auto r = root.ReadFile(name, 1 << 20);  // a FIFO must fail here, not block
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(IsRefused(r.error())) << r.error().Message();
    // The link's target holds exactly these bytes: a Compare that followed it would answer Equal
    // instead of refusing.
    auto c = root.Compare(name, "secret");
    ASSERT_FALSE(c) << name;
    EXPECT_TRUE(IsRefused(c.error())) << c.error().Message();
  }
}

TEST_F(MediumAccess, Compare) {
  Put(root_ + "/same", "abc");
  Put(root_ + "/other", "abd");
  Put(root_ + "/longer", "abcd");
  Put(root_ + "/locked", "abc");
  ::chmod((root_ + "/locked").c_str(), 0);
  // Root may read a file of mode 0, so the expected result for locked depends on who runs the
  // test.
  const bool can_read_anything = ::access((root_ + "/locked").c_str(), R_OK) == 0;  // root
  MediumDir root = Root();
  // other has the length of "abc" and differs only in content, so it must be read; longer is
  // settled by its size of 4 against 3.
  const struct {
    const char* name;
    Comparison want;
  } cases[] = {{"same", Comparison::Equal}, {"other", Comparison::Differs},
               {"longer", Comparison::Differs}, {"absent", Comparison::Absent}};
  for (const auto& c : cases) {
    auto r = root.Compare(c.name, "abc");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto locked = root.Compare("locked", "abc");
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, can_read_anything ? Comparison::Equal : Comparison::Unreadable);
}

TEST_F(MediumAccess, WritesAtomicallyWithMode) {
  MediumDir root = Root();
  ASSERT_TRUE(root.WriteAtomic("a.results", "[]", 0644));
  ASSERT_TRUE(root.WriteAtomic("a.results", "[1]", 0644));  // replaces
  EXPECT_EQ(Slurp(root_ + "/a.results"), "[1]");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/a.results").c_str(), &st), 0);
  // Neither the umask nor the 0600 with which the temporary file is created may show in the final
  // mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto names = root.List();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);  // no temporary file left
}

TEST_F(MediumAccess, RefusesToWriteOverLinkOrFolder) {
  // The link's target exists and is writable, so a write that followed it would succeed and be
  // seen below as changed content.
  fs::create_symlink(tmp_ / "outside/secret", root_ + "/AB12CD34.results");
  fs::create_directory(root_ + "/dir.results");
  MediumDir root = Root();
  for (const char* name : {"AB12CD34.results", "dir.results"}) {
    auto r = root.WriteAtomic(name, "[]", 0644);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(IsRefused(r.error())) << r.error().Message();
  }
  EXPECT_EQ(Slurp(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(root.List()->size(), 2u);  // no temporary file left
}

TEST_F(MediumAccess, FoldersAreNeverReachedThroughLinks) {
  fs::create_directory_symlink(tmp_ / "outside", root_ + "/AB12CD34");
  Put(root_ + "/plainfile", "x");
  MediumDir root = Root();
  for (int i = 0; i < 3; ++i) {
    // Covers three ways to a refusal: opening a link, creating a folder where a link already
    // exists, and opening a regular file as a folder.
    auto r = i == 0 ? root.Open("AB12CD34") : i == 1 ? root.MakeAndOpen("AB12CD34", 0755) : root.Open("plainfile");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(IsRefused(r.error())) << r.error().Message();
  }
  EXPECT_EQ(Outside(), std::vector<std::string>{"secret"});

  // The counterpart to the refusals: a missing folder is created, and a file is written through
  // the MediumDir returned for it.
  auto made = root.MakeAndOpen("0000000Z", 0755);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(made->WriteAtomic("0000000Z.arp", "{}", 0644));
  EXPECT_EQ(Slurp(root_ + "/0000000Z/0000000Z.arp"), "{}");
  // mkdirat reports EEXIST here, which MakeAndOpen must accept when the entry is a real folder.
  EXPECT_TRUE(root.MakeAndOpen("0000000Z", 0755));  // existing folder
}

TEST_F(MediumAccess, RootIsHeldNotReopened) {
  MediumDir root = Root();
  // The medium's root is swapped for a link to elsewhere after opening:
  // writes still go to the folder that was opened.
  fs::rename(root_, tmp_ / "moved");
  // From here on the old path leads to outside, while the descriptor in root still refers to the
  // renamed folder.
  fs::create_directory_symlink(tmp_ / "outside", root_);
  ASSERT_TRUE(root.WriteAtomic("a.results", "[]", 0644));
  EXPECT_EQ(Slurp(tmp_ / "moved/a.results"), "[]");
  EXPECT_EQ(Outside(), std::vector<std::string>{"secret"});
}

TEST_F(MediumAccess, NamesAreSingleElements) {
  MediumDir root = Root();
  // "../outside" names a folder that does exist, so its failure comes from the name check and not
  // from a missing entry.
  for (const char* name : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_FALSE(root.ReadFile(name, 10)) << name;
    EXPECT_FALSE(root.WriteAtomic(name, "x", 0644)) << name;
    EXPECT_FALSE(root.MakeAndOpen(name, 0755)) << name;
  }
  // The explicit length 3 keeps the NUL inside the string; from the bare literal the name would be
  // "a", which is valid.
  EXPECT_FALSE(root.WriteAtomic(std::string("a\0b", 3), "x", 0644));
  EXPECT_EQ(Outside(), std::vector<std::string>{"secret"});
}

TEST_F(MediumAccess, ListsSortedWithOwnTypes) {
  // Created out of order (b, a, c), so that the expected order a, b, c shows the sorting.
  fs::create_directory(root_ + "/b");
  Put(root_ + "/a", "");
  fs::create_symlink(tmp_ / "outside", root_ + "/c");
  MediumDir root = Root();
  auto entries = root.List();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].IsRegular());
  EXPECT_TRUE((*entries)[1].IsDir());
  // The link leads to a folder but must be listed as a link, not as its target's type.
  EXPECT_TRUE(S_ISLNK((*entries)[2].type));
  EXPECT_EQ(root.List()->size(), 3u);  // a second listing starts over
  EXPECT_FALSE(MediumDir::OpenRoot(tmp_ / "absent"));
}

}  // namespace
}  // namespace mizo::localaudit
