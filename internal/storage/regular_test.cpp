#include "internal/storage/regular.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "testing/tempdir.h"

namespace mizo::storage {
namespace {

using namespace std::chrono_literals;

// ReadRegular in a thread of its own, so that a read that waits for good
// fails the test instead of hanging it.
base::Result<std::string> ReadWithin(const std::string& path, uint64_t limit) {
  auto task = std::make_shared<std::packaged_task<base::Result<std::string>()>>(
      [path, limit] { return ReadRegular(path, limit); });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " did not return";
    std::abort();  // the reader holds the fixture's files
  }
  return done.get();
}

TEST(RegularFile, ReadsOnlyRegularFilesWithinTheBound) {
  testing::TempDir tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/small") << "twelve bytes";
  std::ofstream(dir + "/empty");
  ASSERT_EQ(::symlink((dir + "/small").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  {
    // Sparse: its size costs no space, reading it would cost the memory.
    const int fd = ::open((dir + "/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
    ::close(fd);
  }

  struct Case {
    const char* name;
    uint64_t limit;
    const char* want;       // the content; null: an error
    const char* want_error; // its text after the path
    bool refused;           // a RefusedFileError, not a platform error
    bool not_exist;
  };
  const Case cases[] = {
      {"small", 12, "twelve bytes", nullptr, false, false},
      {"small", 1 << 20, "twelve bytes", nullptr, false, false},
      {"empty", 0, "", nullptr, false, false},
      {"small", 11, nullptr, ": larger than 11 bytes", true, false},
      {"huge", 1 << 20, nullptr, ": larger than 1048576 bytes", true, false},
      {"link", 1 << 20, nullptr, ": symbolic link, not followed", true, false},
      {"dangling", 1 << 20, nullptr, ": symbolic link, not followed", true, false},
      {"fifo", 1 << 20, nullptr, ": not a regular file", true, false},
      {"folder", 1 << 20, nullptr, ": not a regular file", true, false},
      {"missing", 1 << 20, nullptr, ": no such file or directory", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    auto got = ReadWithin(path, c.limit);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().ends_with(path + c.want_error)) << got.error().Message();
    EXPECT_EQ(base::As<RefusedFileError>(got.error()) != nullptr, c.refused);
    EXPECT_EQ(base::IsNotExist(got.error()), c.not_exist);
  }
}

// A file that grows past the bound after its size was taken is refused
// all the same.
TEST(RegularFile, ReadOpenedStopsAtTheBound) {
  testing::TempDir tmp;
  const std::string path = tmp / "growing";
  std::ofstream(path) << "0123456789";
  struct stat st {};
  auto fd = OpenRegular(AT_FDCWD, path, path, &st);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(st.st_size, 10);
  std::ofstream(path, std::ios::app) << "abcdef";
  auto got = ReadOpened(*fd, path, 12);
  ::close(*fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + path + ": larger than 12 bytes");
}

// Entries of an open folder are opened from its descriptor; the open
// descriptor reads as any file would, without waiting.
TEST(RegularFile, OpensEntriesOfAnOpenFolder) {
  testing::TempDir tmp;
  std::ofstream(tmp / "a") << "content";
  ASSERT_EQ(::mkfifo((tmp / "p").c_str(), 0600), 0);
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto fd = OpenRegular(dir, "a", "shown/a");
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  auto got = ReadOpened(*fd, "shown/a", 100);
  ::close(*fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "content");
  auto fifo = OpenRegular(dir, "p", "shown/p");
  ::close(dir);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open shown/p: not a regular file");
}

}  // namespace
}  // namespace mizo::storage
