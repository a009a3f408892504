#include "internal/storage/memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/tempdir.h"

namespace mizo::storage {
namespace {

base::Result<std::string> Same(const std::string& data) { return data; }

// A copy is made only of a regular file read within the memo's bound; a
// link or a FIFO at the path is an error, and so is a file over the bound.
TEST(FileMemo, ReadsOnlyRegularFilesWithinItsBound) {
  testing::TempDir tmp;
  std::ofstream(tmp / "record") << "0123456789";
  ASSERT_EQ(::symlink((tmp / "record").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  FileMemo<std::string> memo(10);
  FileMemo<std::string> small(9);
  auto read = memo.Get(tmp / "record", Same);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(**read, "0123456789");

  struct Case {
    const char* name;
    FileMemo<std::string>& memo;
    const char* want_error;
  };
  const Case cases[] = {
      {"link", memo, ": symbolic link, not followed"},
      {"fifo", memo, ": not a regular file"},
      {"record", small, ": larger than 9 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.memo.Get(tmp / c.name, Same);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().ends_with(tmp / c.name + c.want_error)) << got.error().Message();
  }
}

}  // namespace
}  // namespace mizo::storage
