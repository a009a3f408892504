/*
 * Exercises SweepTempFiles on a real temporary directory. The fixture creates files with chosen
 * ages relative to a fixed time, and the tests pass that same time to the sweep, so the age limit
 * is tested exactly and without waiting. The tests compare both the reported result and what is
 * left on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/storage/atomic.h"

namespace mizo::storage {
namespace {

namespace fs = std::filesystem;

class TempSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mizo-sweep-XXXXXX").string();
    // mkdtemp writes the final name into tmpl's own buffer, so root_ may be copied only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file of size bytes below the root whose modification time is age
  // before now_.
  void Make(const std::string& rel, base::Duration age, size_t size = 3) {
    const std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << std::string(size, 'x');
    // The age is set last, because writing the content would move the modification time again.
    SetAge(p, age);
  }
  void SetAge(const std::string& p, base::Duration age) {
    // A negative age gives a time after now_, which is how the "future" entry is made.
    const base::Time t = now_.Add(-age);
    const struct timespec times[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // symlink_status looks at the entry itself, so a dangling link still counts as existing.
  bool Exists(const std::string& rel) const { return fs::exists(fs::symlink_status(root_ + "/" + rel)); }

  std::string root_;
  // The nanosecond part is not zero, so a sweep that dropped fractions of a second would misjudge
  // the entry that is one nanosecond too young.
  const base::Time now_ = base::Unix(1767225600, 123456789);
};

constexpr base::Duration FiveMinutes = 5 * base::Minute;

TEST_F(TempSweep, RemovesOldTempFilesOnly) {
  struct Entry {
    std::string rel;
    base::Duration age;
    size_t size;
    bool removed;
  } entries[] = {
      {"audits/AB/.tmp-123", FiveMinutes, 10, true},                         // exactly the age
      {"audits/AB/.tmp-456", FiveMinutes - base::Second, 10, false},         // 4m59s
      {"audits/AB/.tmp-457", FiveMinutes - base::Nanosecond, 10, false},
      {"state/AB/.tmp-1", base::Hour, 7, true},
      {"state/AB/x.tmp-1", base::Hour, 7, false},                            // not at the start
      {"state/AB/last-invoice.json", base::Hour, 7, false},
      {".tmp-dir/.tmp-9", 10 * base::Minute, 5, true},                       // inside a .tmp- directory
      {".tmp-dir/keep.json", 10 * base::Minute, 5, false},
      {".tmp-top", 24 * base::Hour, 1, true},
      {"future/.tmp-2", -base::Hour, 1, false},                               // clock stepped back
  };
  for (const Entry& e : entries) Make(e.rel, e.age, e.size);

  auto r = SweepTempFiles(root_, FiveMinutes, now_);
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<std::string> want;
  int64_t want_bytes = 0;
  for (const Entry& e : entries) {
    EXPECT_EQ(Exists(e.rel), !e.removed) << e.rel;
    // The removed rows add up to 10 + 7 + 5 + 1 = 23 bytes.
    if (e.removed) {
      want.push_back(root_ + "/" + e.rel);
      want_bytes += static_cast<int64_t>(e.size);
    }
  }
  std::sort(want.begin(), want.end());  // the walk's lexical order matches a sort of these paths
  EXPECT_EQ(r->Removed, want);
  EXPECT_EQ(r->Bytes, want_bytes);
  EXPECT_TRUE(fs::is_directory(root_ + "/.tmp-dir")) << "a .tmp- directory is walked into, not deleted";
}

TEST_F(TempSweep, SymbolicLinksBelowTheRootAreNotFollowed) {
  const std::string outside = root_ + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/.tmp-1") << "x";
  // The file is old enough to be removed, so only the link in front of it can keep it.
  SetAge(outside + "/.tmp-1", base::Hour);
  fs::create_directories(root_ + "/data");
  fs::create_symlink(outside, root_ + "/data/linked");

  auto r = SweepTempFiles(root_ + "/data", FiveMinutes, now_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Removed.empty());
  EXPECT_TRUE(fs::exists(outside + "/.tmp-1"));

  // A root that is itself a link is swept: it is the data directory.
  auto via_link = SweepTempFiles(root_ + "/data/linked", FiveMinutes, now_);
  ASSERT_TRUE(via_link);
  // The reported path keeps the link's spelling rather than the resolved target.
  EXPECT_EQ(via_link->Removed, std::vector<std::string>{root_ + "/data/linked/.tmp-1"});
  // This folder lies beside root_, where TearDown does not reach.
  fs::remove_all(outside);
}

// A data directory that does not exist yet is a success with nothing removed, not an error.
TEST_F(TempSweep, MissingRootYieldsNothing) {
  auto r = SweepTempFiles(root_ + "/missing", FiveMinutes, now_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Removed.empty());
  EXPECT_EQ(r->Bytes, 0);
}

}  // namespace
}  // namespace mizo::storage
