/*
 * Exercises the atomic write, its no-replace variant and the no-replace rename on a real file
 * system, with a fresh folder for each test. Two seams reach inside a write: a fault callback
 * makes one chosen step fail, and StepRecorder wraps the platform calls and logs them, so that a
 * test can compare the exact sequence of writes, flushes and renames. Results are also judged from
 * outside, by content, permission bits and the absence of leftover temporary names. The umask
 * belongs to the whole process, so the fixture puts it back after each test.
 */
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

// gtest builds a new fixture object per test, so the initialiser of old_umask_ has already set a
// known umask of 022 when SetUp runs.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template must be a writable string, and it
    // holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-atomic-XXXXXX").string();
    // A fatal failure here makes gtest skip the test body, so no test builds paths on an empty
    // root_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Runs after a failed ASSERT in the body too, so a test may return early without restoring the
  // umask itself.
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(root_);
  }
  void SetUmask(mode_t m) { ::umask(m); }

  // Returns an empty string for a file that cannot be opened as well as for an empty one; a test
  // that expects "" needs another check that the file exists.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps the permission, set-id and sticky bits and drops the file type. It follows symbolic
  // links, and a failed stat is reported and yields 0.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in dir that begin with the temporary prefix.
  static std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> out;
    // Looks at this one folder without descending, and throws when the folder does not exist, so
    // callers pass one that has been made already.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(TempPrefix)) out.push_back(name);
    }
    return out;
  }

  std::string root_;
  // The umask can only be read by setting it, so this one call both saves the old value and
  // installs 022.
  mode_t old_umask_ = ::umask(022);
};

TEST_F(AtomicWrite, ModesWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t perm;
  } cases[] = {{000, 0600}, {077, 0600}, {000, 0644}, {077, 0644}, {022, 0600}};
  // Both directions matter: under umask 000 a mode that is too wide would stay visible, and under
  // 077 a plain create with 0644 would end up as 0600.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask=" << c.umask << " perm=" << c.perm);
    SetUmask(c.umask);
    // A new top folder per case means that the write has to create three levels itself, whose
    // modes are checked below.
    const std::string top = root_ + "/case" + std::to_string(i++);
    const std::string path = top + "/state/ABCD/last-invoice.json";
    auto r = WriteAtomic(path, "{\"a\":1}", c.perm);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Read(path), "{\"a\":1}");
    EXPECT_EQ(ModeOf(path), c.perm);
    for (const std::string& d : {top, top + "/state", top + "/state/ABCD"}) EXPECT_EQ(ModeOf(d), 0700u) << d;
    // Replacing keeps the asked mode even when the old file had another.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Empty data is a valid write and must truncate the old content. Read alone would not notice a
    // missing file here, but the stat in ModeOf does.
    ASSERT_TRUE(WriteAtomic(path, "", c.perm));
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(ModeOf(path), c.perm);
    EXPECT_TRUE(TempFiles(top + "/state/ABCD").empty());
  }
}

// The hook runs just before the Write step, when the temporary file exists but is still empty.
// With umask 000 nothing but the write's own choice of mode can narrow it to 0600.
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
        // The digit search below also returns npos for a name that ends right after the prefix, so
        // the length is checked separately.
        EXPECT_GT(name.size(), TempPrefix.size());
        EXPECT_EQ(name.find_first_not_of("0123456789", TempPrefix.size()), std::string::npos) << name;
      }
      // Without this flag the test would pass even if the hook were never called for the Write
      // step.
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
  // SyncDir is left out because it comes after the rename, when the old content is already gone;
  // the next test covers it. The folder exists by now, so the MakeDir case also requires the hook
  // to be asked when there is nothing to create.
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

// The one failure that leaves new content behind: the result is an error, yet the target reads
// "new". The message gains a prefix while the injected error stays reachable through base::Is.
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
  // rfind with position 0 is a prefix test; the random digits that follow cannot be predicted, so
  // only the start of the message is compared.
  EXPECT_EQ(r.error().Message().rfind("rename " + root_ + "/.tmp-", 0), 0u) << r.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_TRUE(TempFiles(root_).empty());

  // A file where a directory must go.
  std::ofstream(root_ + "/file") << "x";
  r = WriteAtomic(root_ + "/file/sub/x.json", "data", 0600);
  ASSERT_FALSE(r);
  // The errno must remain retrievable from the returned error, whatever text is wrapped around it.
  EXPECT_EQ(base::Errno(r.error()), ENOTDIR) << r.error().Message();
  EXPECT_EQ(Read(root_ + "/file"), "x");
}

TEST_F(AtomicWrite, ReadersSeeWholeFiles) {
  const std::string path = root_ + "/state/X/audit-cycle.json";
  // The two contents differ in both letter and length, so a truncated file or a mixture of the two
  // equals neither.
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteAtomic(path, a, 0600));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      // Starts with b, since a is already in place, and then alternates, so each write really
      // changes the content under the reader.
      auto r = WriteAtomic(path, i % 2 ? a : b, 0600);
      EXPECT_TRUE(r) << r.error().Message();
    }
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even when the writer finishes before this loop
  // begins.
  while (!done || reads == 0) {
    const std::string got = Read(path);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_TRUE(TempFiles(root_ + "/state/X").empty());
}

// Records the durable calls of one write as text, through the real calls:
//   "sync-dir DIR"              a folder flushed
//   "write"                     bytes written to the temporary file (one entry per run of writes)
//   "sync-file N"               the temporary file flushed after N bytes
//   "sync-file other"           another file flushed
//   "rename TEMP TARGET FLAGS"  TEMP as ".tmp-*"; FLAGS "replace" or "noreplace"
//   "link TEMP TARGET"
class StepRecorder {
 public:
  // refuse_noreplace: the no-replace rename fails with EINVAL, as on a file
  // system without it.
  DurableCalls Calls(bool refuse_noreplace = false) {
    // The real calls are copied into each lambda, but the lambdas also hold this, so the recorder
    // must outlive the write that uses them.
    const DurableCalls real = PlatformCalls();
    DurableCalls c;
    c.Write = [this, real](int fd, const void* buf, size_t n) {
      // The first descriptor written to is taken as the temporary file; SyncFile compares against
      // it to tell that file from others.
      if (temp_fd_ < 0) temp_fd_ = fd;
      // The system may accept the data in several pieces, so consecutive writes are folded into
      // one entry to keep the sequence predictable.
      if (steps.empty() || steps.back() != "write") steps.push_back("write");
      const ssize_t r = real.Write(fd, buf, n);
      // Counts only accepted bytes, so the number in the "sync-file N" entry shows how much had
      // been written when the flush came.
      if (r > 0) written_ += static_cast<size_t>(r);
      return r;
    };
    c.SyncFile = [this, real](int fd) {
      steps.push_back(fd == temp_fd_ ? "sync-file " + std::to_string(written_) : "sync-file other");
      return real.SyncFile(fd);
    };
    c.Rename = [this, real, refuse_noreplace](const char* from, const char* to, unsigned flags) {
      steps.push_back("rename " + Temp(from) + " " + to + (flags == 0 ? " replace" : " noreplace"));
      temp_fd_ = -2;  // closed by now: a later descriptor of that number is another file
      // The attempt is logged before it is refused, so the fallback shows as a "noreplace" rename
      // followed by a link. A plain rename has flags 0 and still goes through.
      if (refuse_noreplace && flags != 0) {
        errno = EINVAL;
        return -1;
      }
      return real.Rename(from, to, flags);
    };
    c.Link = [this, real](const char* from, const char* to) {
      steps.push_back("link " + Temp(from) + " " + to);
      return real.Link(from, to);
    };
    c.SyncDir = [this, real](int fd, const std::string& dir) {
      steps.push_back("sync-dir " + dir);
      return real.SyncDir(fd, dir);
    };
    return c;
  }

  std::vector<std::string> steps;

 private:
  // Hides the random digits so that paths can be compared as text: "/r/.tmp-123" becomes
  // "/r/.tmp-*". A name without the prefix is kept, so a wrong temporary name shows up in the
  // failure. Without a slash, rfind gives npos, npos + 1 wraps to 0, and the whole path counts as
  // the name.
  static std::string Temp(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return path.substr(0, path.rfind('/') + 1) + (name.starts_with(TempPrefix) ? ".tmp-*" : name);
  }
  // -1 until the first write and -2 after the rename; neither can equal a real descriptor.
  int temp_fd_ = -1;
  size_t written_ = 0;
};

// Dropping or reordering any durable step of either write fails here.
TEST_F(AtomicWrite, DurableStepsRunInOrder) {
  const std::string data = "{\"payload\":\"x\"}";
  // The data is 15 bytes long, so the expected entry is "sync-file 15": a flush issued before all
  // the bytes are written would show a smaller number.
  const std::string n = std::to_string(data.size());
  struct Case {
    std::string name;
    bool no_replace;
    bool refuse_noreplace;
    std::string existing;  // planted content; "" for none
    // For "a/b" the new entries are b in {R}/a and a in {R}, so both of those parents must be
    // flushed, and before the first byte is written.
    std::string sub;       // folders below root_ made by the write
    std::vector<std::string> want;  // {D}: the target's folder, {T}: the target
  } cases[] = {
      {"replace", false, false, "old", "", {"write", "sync-file " + n, "rename {D}/.tmp-* {T} replace", "sync-dir {D}"}},
      {"replace, new folders", false, false, "", "a/b",
       {"sync-dir {R}/a", "sync-dir {R}", "write", "sync-file " + n, "rename {D}/.tmp-* {T} replace",
        "sync-dir {D}"}},
      {"no-replace", true, false, "", "", {"write", "sync-file " + n, "rename {D}/.tmp-* {T} noreplace", "sync-dir {D}"}},
      {"no-replace by link", true, true, "", "",
       {"write", "sync-file " + n, "rename {D}/.tmp-* {T} noreplace", "link {D}/.tmp-* {T}", "sync-dir {D}"}},
      {"no-replace, same bytes there", true, false, data, "",
       {"write", "sync-file " + n, "rename {D}/.tmp-* {T} noreplace", "sync-file other", "sync-dir {D}"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = root_ + "/case" + std::to_string(i++);
    // Made here rather than by the write, so that flushes for creating folders appear only in the
    // case that sets sub.
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    const std::string dir = c.sub.empty() ? top : top + "/" + c.sub;
    const std::string target = dir + "/p.json";
    if (!c.existing.empty()) std::ofstream(target) << c.existing;
    StepRecorder rec;
    const WriteSeams seams{.Fault = {}, .Calls = rec.Calls(c.refuse_noreplace)};
    auto r = c.no_replace ? WriteAtomicNoReplace(target, data, 0600, seams) : WriteAtomic(target, data, 0600, seams);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // Replaces placeholders until none is left; this ends only because no value contains its own
      // key. In the second case "{R}/a" becomes the path of case1 followed by "/a".
      for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", target}, {"{D}", dir}, {"{R}", top}}) {
        for (size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, key.size(), value);
      }
      want.push_back(w);
    }
    // Compares whole sequences, so an extra step fails just as a missing or reordered one does.
    EXPECT_EQ(rec.steps, want);
    EXPECT_EQ(Read(target), data);
    EXPECT_TRUE(TempFiles(dir).empty());
  }
}

TEST_F(AtomicWrite, NoReplaceNeverTouchesAnotherFile) {
  // What stands at the target: a file of other bytes, a folder, a FIFO
  // (comparing must not wait on it) or a link to a file of the very bytes
  // (which is no package written).
  enum class Target { kFile, kFolder, kFIFO, kLinkToSameBytes };
  struct Case {
    std::string name;
    bool refuse_noreplace;
    Target target;
  } cases[] = {{"rename", false, Target::kFile},
               {"link", true, Target::kFile},
               {"folder at the target", false, Target::kFolder},
               {"FIFO at the target", false, Target::kFIFO},
               {"link to the same bytes at the target", false, Target::kLinkToSameBytes}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and the link case depends on that: symlink creates no parents,
    // so an earlier case must have made audits/U.
    const std::string path = root_ + "/audits/U/U-U-" + std::to_string(++i) + ".json";
    switch (c.target) {
      case Target::kFile:
        ASSERT_TRUE(WriteAtomic(path, "first", 0600));
        // Differs from the 0600 asked for below, so a write that touched the mode of the existing
        // file would be noticed.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        break;
      case Target::kFolder:
        std::filesystem::create_directories(path + "/inside");
        break;
      case Target::kFIFO:
        std::filesystem::create_directories(root_ + "/audits/U");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Target::kLinkToSameBytes:
        // Following the link would find exactly the bytes being written and count them as done;
        // the conflict expected below shows that the link itself is what gets judged.
        ASSERT_TRUE(WriteAtomic(root_ + "/elsewhere", "second", 0600));
        ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), path.c_str()), 0);
        break;
    }
    StepRecorder rec;
    auto r = WriteAtomicNoReplace(path, "second", 0600, WriteSeams{.Fault = {}, .Calls = rec.Calls(c.refuse_noreplace)});
    ASSERT_FALSE(r);
    const auto* conflict = base::As<ConflictError>(r.error());
    ASSERT_NE(conflict, nullptr) << r.error().Message();
    EXPECT_EQ(r.error().Message(), path + " already exists with other content");
    EXPECT_TRUE(base::IsExist(r.error()));
    struct stat st {};
    // lstat examines the entry itself; stat would follow the link and report a regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    switch (c.target) {
      case Target::kFile:
        EXPECT_EQ(Read(path), "first");
        EXPECT_EQ(ModeOf(path), 0640u);
        break;
      case Target::kFolder:
        EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
        break;
      case Target::kFIFO:
        // Only the type is checked, because opening a FIFO for reading would block while nobody
        // writes to it.
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case Target::kLinkToSameBytes:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        break;
    }
    EXPECT_TRUE(TempFiles(root_ + "/audits/U").empty());
  }
}

TEST_F(AtomicWrite, NoReplaceCreatesWithTheAskedMode) {
  // This umask would cut a plain 0644 create down to 0600, so the mode check below fails if the
  // umask has any say.
  SetUmask(077);
  const std::string path = root_ + "/audits/U/U-U-1.json";
  ASSERT_TRUE(WriteAtomicNoReplace(path, "pkg", 0644));
  EXPECT_EQ(Read(path), "pkg");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(root_ + "/audits/U"), 0700u);
  // Asked again with the same bytes: written already.
  ASSERT_TRUE(WriteAtomicNoReplace(path, "pkg", 0644));
  EXPECT_TRUE(TempFiles(root_ + "/audits/U").empty());
}

TEST_F(AtomicWrite, RenameNoReplace) {
  const std::string from = root_ + "/from", to = root_ + "/to";
  std::ofstream(from) << "a";
  std::ofstream(to) << "b";
  auto r = RenameNoReplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<ConflictError>(r.error()), nullptr);
  // A bare rename compares no content, so the message lacks the "with other content" that the
  // write adds.
  EXPECT_EQ(r.error().Message(), to + " already exists");
  EXPECT_EQ(Read(from), "a");
  EXPECT_EQ(Read(to), "b");

  ASSERT_EQ(::unlink(to.c_str()), 0);
  ASSERT_TRUE(RenameNoReplace(from, to));
  EXPECT_EQ(Read(to), "a");
  EXPECT_FALSE(std::filesystem::exists(from));

  // A missing source must be reported as not existing, distinct from the conflict for an occupied
  // target.
  r = RenameNoReplace(root_ + "/missing", root_ + "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Message();
}

}  // namespace
}  // namespace mizo::storage
