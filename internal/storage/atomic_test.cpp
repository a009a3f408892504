#include "internal/storage/atomic.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mizo::storage {
namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(root_);
  }
  void SetUmask(mode_t m) { ::umask(m); }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in dir that begin with the temporary prefix.
  static std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(TempPrefix)) out.push_back(name);
    }
    return out;
  }

  std::string root_;
  mode_t old_umask_ = ::umask(022);
};

TEST_F(AtomicWrite, ModesWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t perm;
  } cases[] = {{000, 0600}, {077, 0600}, {000, 0644}, {077, 0644}, {022, 0600}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask=" << c.umask << " perm=" << c.perm);
    SetUmask(c.umask);
    const std::string top = root_ + "/case" + std::to_string(i++);
    const std::string path = top + "/state/ABCD/last-invoice.json";
    auto r = WriteAtomic(path, "{\"a\":1}", c.perm);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Read(path), "{\"a\":1}");
    EXPECT_EQ(ModeOf(path), c.perm);
    for (const std::string& d : {top, top + "/state", top + "/state/ABCD"}) EXPECT_EQ(ModeOf(d), 0700u) << d;
    // Replacing keeps the asked mode even when the old file had another.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(WriteAtomic(path, "", c.perm));
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(ModeOf(path), c.perm);
    EXPECT_TRUE(TempFiles(top + "/state/ABCD").empty());
  }
}

TEST_F(AtomicWrite, ModeIsSetBeforeAnyByteIsWritten) {
  SetUmask(000);
  const std::string path = root_ + "/pin/AB.json";
  bool checked = false;
  auto r = WriteAtomic(path, "secret", 0600, [&](WriteStep step) {
    if (step == WriteStep::Write) {
      auto tmps = TempFiles(root_ + "/pin");
      EXPECT_EQ(tmps.size(), 1u);
      if (tmps.size() == 1) {
        const std::string name = tmps[0];
        EXPECT_EQ(ModeOf(root_ + "/pin/" + name), 0600u);
        EXPECT_GT(name.size(), TempPrefix.size());
        EXPECT_EQ(name.find_first_not_of("0123456789", TempPrefix.size()), std::string::npos) << name;
      }
      checked = true;
    }
    return base::Error();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(checked);
}

TEST_F(AtomicWrite, FailedStepLeavesOldContentAndNoTempFile) {
  const std::string dir = root_ + "/intents";
  const std::string path = dir + "/ABCD.json";
  ASSERT_TRUE(WriteAtomic(path, "old", 0600));
  for (WriteStep step : {WriteStep::MakeDir, WriteStep::CreateTemp, WriteStep::Chmod, WriteStep::Write,
                         WriteStep::Sync, WriteStep::Close, WriteStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    const base::Error injected = base::New("disk on fire");
    auto r = WriteAtomic(path, "new content", 0600,
                         [&](WriteStep s) { return s == step ? injected : base::Error(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), injected)) << "step errors are returned unchanged";
    EXPECT_EQ(r.error().Message(), "disk on fire");
    EXPECT_EQ(Read(path), "old");
    EXPECT_TRUE(TempFiles(dir).empty());
  }
}

TEST_F(AtomicWrite, FailedDirectoryFlushComesAfterTheRename) {
  const std::string path = root_ + "/a.json";
  const base::Error injected = base::New("EIO");
  auto r = WriteAtomic(path, "new", 0600,
                       [&](WriteStep s) { return s == WriteStep::SyncDir ? injected : base::Error(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fsync directory for durability: EIO");
  EXPECT_TRUE(base::Is(r.error(), injected));
  EXPECT_EQ(Read(path), "new");
  EXPECT_TRUE(TempFiles(root_).empty());
}

TEST_F(AtomicWrite, PlatformFailures) {
  // A directory at the target: the rename fails and the directory survives.
  const std::string target = root_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::ofstream(target + "/inside") << "x";
  auto r = WriteAtomic(target, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("rename " + root_ + "/.tmp-", 0), 0u) << r.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_TRUE(TempFiles(root_).empty());

  // A file where a directory must go.
  std::ofstream(root_ + "/file") << "x";
  r = WriteAtomic(root_ + "/file/sub/x.json", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::Errno(r.error()), ENOTDIR) << r.error().Message();
  EXPECT_EQ(Read(root_ + "/file"), "x");
}

TEST_F(AtomicWrite, ReadersSeeWholeFiles) {
  const std::string path = root_ + "/state/X/audit-cycle.json";
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteAtomic(path, a, 0600));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      auto r = WriteAtomic(path, i % 2 ? a : b, 0600);
      EXPECT_TRUE(r) << r.error().Message();
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const std::string got = Read(path);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_TRUE(TempFiles(root_ + "/state/X").empty());
}

}  // namespace
}  // namespace mizo::storage
