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
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(MkdirAllTest, CreatesChainWithMode) {
  const mode_t old = ::umask(0);
  auto r = MkdirAll(root_ + "/a/b//c/", 0700);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(ModeOf(root_ + sub), 0700u) << sub;
  EXPECT_TRUE(MkdirAll(root_ + "/a/b", 0700)) << "existing directory is fine";
}

TEST_F(MkdirAllTest, FileInTheWay) {
  std::ofstream(root_ + "/f") << "x";
  for (const std::string& p : {root_ + "/f", root_ + "/f/sub"}) {
    auto r = MkdirAll(p, 0700);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(Errno(r.error()), ENOTDIR) << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("mkdir " + root_ + "/f", 0), 0u) << r.error().Message();
  }
}

TEST_F(MkdirAllTest, ReadFileWholeOrPathError) {
  std::string big(200000, 'x');
  big[123456] = '\0';
  std::ofstream(root_ + "/f", std::ios::binary) << big;
  auto got = ReadFile(root_ + "/f");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);

  auto missing = ReadFile(root_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + root_ + "/none: no such file or directory");

  auto dir = ReadFile(root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(Errno(dir.error()), EISDIR) << dir.error().Message();
}

}  // namespace
}  // namespace mizo::base
