/*
 * Runs the file-system functions against real files in a fresh temporary directory for each test.
 * The shared fixture creates that directory before the test body and deletes it afterwards, so
 * tests do not see each other's files. Expected trees are built with the standard library, and
 * failures are checked by errno and mostly by the start of the message too.
 */
#include "internal/base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-fs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer. root_
    // is set only once the directory exists, which keeps TearDown away from a path this fixture
    // did not create.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Cleanup uses the standard library instead of RemoveAll, so it does not depend on the code
  // being tested.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and leaves the permission, setuid, setgid and sticky bits.
  // If stat fails, the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST_F(MkdirAllTest, CreatesChainWithMode) {
  // mkdir takes the umask's bits away from the requested mode, so it is cleared to make the result
  // exact. It belongs to the whole process and is restored before the first ASSERT, which would
  // leave the test early on failure.
  const mode_t old = ::umask(0);
  auto r = MkdirAll(root_ + "/a/b//c/", 0700);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(ModeOf(root_ + sub), 0700u) << sub;
  EXPECT_TRUE(MkdirAll(root_ + "/a/b", 0700)) << "existing directory is fine";
}

TEST_F(MkdirAllTest, FileInTheWay) {
  std::ofstream(root_ + "/f") << "x";
  // The first path is found to be a file at once. For the second, the recursion reaches the same
  // file as a parent and fails there, so both messages start with "mkdir" and the path of f. rfind
  // with position 0 tests for that prefix.
  for (const std::string& p : {root_ + "/f", root_ + "/f/sub"}) {
    auto r = MkdirAll(p, 0700);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(Errno(r.error()), ENOTDIR) << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("mkdir " + root_ + "/f", 0), 0u) << r.error().Message();
  }
}

TEST_F(MkdirAllTest, ReadFileWholeOrPathError) {
  // 200000 bytes exceed the 65536-byte buffer: three full reads bring 196608 and 3392 remain, so
  // the pieces must be joined in order. The NUL byte shows that lengths are used rather than C
  // string ends.
  std::string big(200000, 'x');
  big[123456] = '\0';
  std::ofstream(root_ + "/f", std::ios::binary) << big;
  auto got = ReadFile(root_ + "/f");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);
  // The status of the file read comes with it: the one replaced after the
  // read is not the one described.
  struct stat opened {};
  got = ReadFile(root_ + "/f", &opened);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);
  // g is created while f still exists, so the two have different inode numbers. After the rename
  // the path leads to g's inode, while opened must still describe the file whose bytes were read.
  std::ofstream(root_ + "/g", std::ios::binary) << "other";
  std::filesystem::rename(root_ + "/g", root_ + "/f");
  struct stat now {};
  ASSERT_EQ(::stat((root_ + "/f").c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(opened.st_mode));
  EXPECT_EQ(opened.st_size, static_cast<off_t>(big.size()));
  EXPECT_NE(opened.st_ino, now.st_ino);

  auto missing = ReadFile(root_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + root_ + "/none: no such file or directory");

  // Opening a directory for reading succeeds and only the read fails, so this reaches the error
  // path after the open, both with and without a status target. The cast gives both list elements
  // the same pointer type.
  for (struct stat* st : {static_cast<struct stat*>(nullptr), &opened}) {
    auto dir = ReadFile(root_, st);
    ASSERT_FALSE(dir);
    EXPECT_EQ(Errno(dir.error()), EISDIR) << dir.error().Message();
  }
}

// Entries sorted by name, typed without following links.
TEST_F(MkdirAllTest, ReadDirSortedWithTypes) {
  std::filesystem::create_directory(root_ + "/b-dir");
  std::ofstream(root_ + "/a-file") << "x";
  std::ofstream(root_ + "/C-upper") << "x";
  std::filesystem::create_symlink(root_ + "/b-dir", root_ + "/d-link");
  auto got = ReadDir(root_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  // Names are ordered by byte value, so the capital C (0x43) comes before a (0x61). d-link must be
  // reported as a link although it points to a directory.
  const std::pair<std::string, mode_t> want[] = {
      {"C-upper", S_IFREG}, {"a-file", S_IFREG}, {"b-dir", S_IFDIR}, {"d-link", S_IFLNK}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[i].name, want[i].first);
    EXPECT_EQ((*got)[i].type, want[i].second) << want[i].first;
  }
  auto missing = ReadDir(root_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + root_ + "/none: no such file or directory");
}

// A tree goes, links inside it are removed without touching their targets.
TEST_F(MkdirAllTest, RemoveFileOrEmptyDirectory) {
  std::ofstream(root_ + "/file") << "x";
  std::ofstream(root_ + "/kept") << "x";
  std::filesystem::create_directories(root_ + "/full/sub");
  std::filesystem::create_directory(root_ + "/empty");
  // Remove tries unlink, then rmdir. For full, rmdir's ENOTEMPTY is reported; for missing, both
  // calls give ENOENT; for kept/below, both give ENOTDIR because a parent is a regular file.
  struct Case {
    std::string path;
    int err;  // 0: removed
  } cases[] = {
      {root_ + "/file", 0},
      {root_ + "/empty", 0},
      {root_ + "/full", ENOTEMPTY},
      {root_ + "/missing", ENOENT},
      {root_ + "/kept/below", ENOTDIR},
  };
  for (const Case& c : cases) {
    auto r = Remove(c.path);
    if (c.err == 0) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_FALSE(std::filesystem::exists(c.path)) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(Errno(r.error()), c.err) << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("remove " + c.path + ": ", 0), 0u) << r.error().Message();
  }
}

TEST_F(MkdirAllTest, RemoveAllNeverFollowsLinks) {
  // The tree to be removed holds one link to this directory and one to a file in it, at different
  // depths. The file surviving shows that only the links themselves went.
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directories(outside + "/keep");
  std::ofstream(outside + "/keep/file") << "precious";
  const std::string tree = root_ + "/tree";
  std::filesystem::create_directories(tree + "/a/b");
  std::ofstream(tree + "/a/b/f") << "x";
  std::ofstream(tree + "/top") << "x";
  std::filesystem::create_directory_symlink(outside, tree + "/a/link-dir");
  std::filesystem::create_symlink(outside + "/keep/file", tree + "/link-file");
  ASSERT_TRUE(RemoveAll(tree));
  // symlink_status looks at the path itself; a plain exists would follow a link and miss one left
  // dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));

  EXPECT_TRUE(RemoveAll(tree)) << "a missing path is no error";
  std::ofstream(root_ + "/plain") << "x";
  EXPECT_TRUE(RemoveAll(root_ + "/plain"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/plain"));
  // Here the link is the argument itself, not an entry met during the recursion, and again only
  // the link may go.
  std::filesystem::create_directory_symlink(outside, root_ + "/top-link");
  EXPECT_TRUE(RemoveAll(root_ + "/top-link"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));
  // The path names root_ itself through a final ".", which is refused before anything is opened or
  // removed.
  auto dot = RemoveAll(root_ + "/.");
  ASSERT_FALSE(dot);
  EXPECT_EQ(Errno(dot.error()), EINVAL);
}

}  // namespace
}  // namespace mizo::base
