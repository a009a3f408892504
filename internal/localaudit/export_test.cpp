/*
 * Runs Service::Export against real temporary folders and checks the outcome in up to three
 * places: the returned ExportResult, the files on the medium, and the fiscal log decoded back from
 * disk. SetUp points the service at a data folder and a log, Save puts packages there, Run exports
 * them to a medium, and Trace turns the log into short strings to compare. The log grows across
 * runs within a test, so a second run has to be told apart by position. The last two tests call
 * the path helpers directly and need no service.
 */
#include "internal/localaudit/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "testing/tempdir.h"

namespace mizo::localaudit {
namespace {

namespace fs = std::filesystem;

// Eight letters and digits, the shape IsCardFolderName accepts, because the uid becomes a folder
// name both under audits and on the medium.
constexpr std::string_view Card = "AB12CD34";

// A data directory with packages, a medium folder, and the service's fiscal
// log read back as events.
class LocalAuditExport : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    medium_ = tmp_ / "medium";
    fs::create_directories(data_);
    fs::create_directories(medium_);
    // The service and its AuditStore each hold a Layout. Save writes through the store's, so both
    // must name the same root.
    svc_.Layout.Root = data_;
    svc_.AuditStore.Layout.Root = data_;
    // Decides which tax-rates file ties a card to this service; see
    // OwnersInByteOrderWithinEnvironment.
    svc_.Environment = "sandbox";
    // A fixed clock lets LastCompletedAt be compared for equality.
    svc_.Now = [] { return base::Date(2025, 3, 1, 10, 15, 30, 0, base::Location::UTC()); };
    auto log = fiscallog::New(tmp_ / "log");
    ASSERT_TRUE(log) << log.error().Message();
    svc_.Log = *log;
  }

  // Saves a package of uid with counter n; returns its file name.
  std::string Save(std::string_view uid, uint32_t n, std::string payload = "cGF5") {
    const audit::Package p{.UID = std::string(uid), .Payload = std::move(payload), .Key = "a2V5", .IV = "aXY="};
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(svc_.AuditStore.Save(p, n));
    return base::BaseName(svc_.AuditStore.Path(p, n));
  }

  ExportResult Run(Media& m, SessionRef ref = {}) { return svc_.Export(base::Background(), m, ref, {}); }
  // Builds a new DirMedia for each run, so a second run can know of the first only through the
  // folder's contents and the service's own state.
  ExportResult Run() {
    DirMedia m(medium_, "vfat");
    return Run(m);
  }

  // Reads the log from its first line at every call, so the result covers all runs of the current
  // test so far.
  std::vector<fiscallog::Event> Events() {
    std::vector<fiscallog::Event> out;
    std::ifstream in(tmp_ / "log/mizo.log");
    for (std::string line; std::getline(in, line);) {
      auto e = fiscallog::Decode(line);
      EXPECT_TRUE(e) << line;
      // A line that does not decode fails the test but is left out, so the remaining events can
      // still be compared.
      if (e) out.push_back(*e);
    }
    return out;
  }
  // "EVENT" or "EVENT:detail" per event, detail the field the event carries.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      std::string t = e.Event;
      if (e.Event == "LOCAL_AUDIT_PACKAGE_COPIED") t += ":" + e.InvoiceNumber;
      // DurationMS carries a package count in this event, not a time: two packages copied for Card
      // give "LOCAL_AUDIT_STARTED:AB12CD34=2".
      if (e.Event == "LOCAL_AUDIT_STARTED") t += ":" + e.CardUID + "=" + std::to_string(e.DurationMS);
      if (e.Event == "LOCAL_AUDIT_ERROR") t += ":" + e.Message;
      out.push_back(t);
    }
    return out;
  }
  // Paths relative to the medium, folders marked with a trailing slash. Sorted, because directory
  // iteration has no defined order.
  std::vector<std::string> MediumFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(medium_)) {
      out.push_back(fs::relative(e.path(), medium_).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  mizo::testing::TempDir tmp_;
  std::string data_, medium_;
  Service svc_;
};

TEST_F(LocalAuditExport, CopiesInSigningOrderOnceOnly) {
  // Saved with 10 first, and as text "10" also sorts before "9". Only a numeric comparison of the
  // counters puts p9 ahead of p10.
  const std::string p10 = Save(Card, 10), p9 = Save(Card, 9);
  ExportResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.State, "COMPLETED");
  EXPECT_EQ(r.Snapshot.PackagesCopied, 2);
  EXPECT_EQ(r.Snapshot.MediaPath, medium_);
  EXPECT_TRUE(r.Snapshot.MediaPresent);
  EXPECT_EQ(r.Snapshot.LastCompletedAt, svc_.Now());
  EXPECT_EQ(Trace(), (std::vector<std::string>{"LOCAL_AUDIT_MEDIA_DETECTED", "LOCAL_AUDIT_PACKAGE_COPIED:" + p9,
                                               "LOCAL_AUDIT_PACKAGE_COPIED:" + p10, "LOCAL_AUDIT_STARTED:AB12CD34=2",
                                               "LOCAL_AUDIT_COMPLETED"}));
  for (const auto& e : Events()) EXPECT_EQ(e.Category, "FISCAL");
  EXPECT_EQ(base::ReadFile(medium_ + "/AB12CD34/" + p9), base::ReadFile(data_ + "/audits/AB12CD34/" + p9));
  struct stat st {};
  ASSERT_EQ(::stat((medium_ + "/AB12CD34/" + p9).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The packages stay pending in the data directory.
  EXPECT_TRUE(fs::exists(data_ + "/audits/AB12CD34/" + p9));

  // Again on the same medium: nothing copied, no audit started.
  const size_t events = Events().size();
  r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.PackagesCopied, 0);
  const std::vector<std::string> trace = Trace();
  EXPECT_EQ(std::vector<std::string>(trace.begin() + static_cast<long>(events), trace.end()),
            (std::vector<std::string>{"LOCAL_AUDIT_MEDIA_DETECTED", "LOCAL_AUDIT_COMPLETED"}));
}

TEST_F(LocalAuditExport, ConflictingFileFails) {
  const std::string p9 = Save(Card, 9);
  fs::create_directory(medium_ + "/AB12CD34");
  // Same name as the package but other bytes. An identical file is passed over, as the second run
  // above shows; a different one must stop the export and stay untouched.
  std::ofstream(medium_ + "/AB12CD34/" + p9) << "other bytes";
  ExportResult r = Run();
  const std::string want = "local audit: conflicting file \"" + p9 + "\" already on media with different content";
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), want);
  EXPECT_EQ(r.Snapshot.State, "ERROR");
  EXPECT_EQ(r.Snapshot.LastError, want);
  // The failure has to be visible in the service's own snapshot too, not just in the one returned
  // by Export.
  EXPECT_EQ(svc_.Snapshot().State, "ERROR");
  EXPECT_EQ(Trace().back(), "LOCAL_AUDIT_ERROR:" + want);
  EXPECT_EQ(Events().back().Level, "ERROR");
  EXPECT_EQ(base::ReadFile(medium_ + "/AB12CD34/" + p9).value_or(""), "other bytes");
}

TEST_F(LocalAuditExport, OwnersInByteOrderWithinEnvironment) {
  Save("AB12CD34", 1);
  Save("0000000Z", 1);
  Save("SANDBOX1", 1);  // tax rates of this environment
  Save("PRODONLY", 1);  // tax rates of another environment only
  Save("UPPERENV", 1);  // names are compared exactly: SANDBOX is not sandbox
  // One rates file for this environment is enough, so SANDBOX1 stays in although it has a
  // production file too. AB12CD34 and 0000000Z have no rates file at all and are exported as well.
  for (auto [uid, file] : {std::pair{"SANDBOX1", "tax-rates-sandbox.json"}, {"SANDBOX1", "tax-rates-production.json"},
                           {"PRODONLY", "tax-rates-production.json"}, {"UPPERENV", "tax-rates-SANDBOX.json"}}) {
    fs::create_directories(data_ + "/state/" + uid);
    std::ofstream(data_ + "/state/" + uid + "/" + file) << "[]";
  }
  // Not owner folders: 7 characters, a hyphen.
  fs::create_directories(data_ + "/audits/ABCDEFG");
  fs::create_directories(data_ + "/audits/ABCD-FGH");

  ExportResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Five packages were saved; those of PRODONLY and UPPERENV are left out.
  EXPECT_EQ(r.Snapshot.PackagesCopied, 3);
  std::vector<std::string> started;
  for (const std::string& t : Trace()) {
    if (t.starts_with("LOCAL_AUDIT_STARTED")) started.push_back(t);
  }
  // Digits sort before letters, so 0000000Z comes first although AB12CD34 was saved before it.
  EXPECT_EQ(started, (std::vector<std::string>{"LOCAL_AUDIT_STARTED:0000000Z=1", "LOCAL_AUDIT_STARTED:AB12CD34=1",
                                               "LOCAL_AUDIT_STARTED:SANDBOX1=1"}));
}

TEST_F(LocalAuditExport, SmallCapacityEndsPartial) {
  const std::string p1 = Save(Card, 1), p2 = Save(Card, 2), p3 = Save(Card, 3);
  const auto size = fs::file_size(data_ + "/audits/AB12CD34/" + p1);
  // Room for two packages of equal size and one byte more, so the third cannot fit.
  DirMedia m(medium_, "vfat", false, 2 * size + 1);
  ExportResult r = Run(m);
  // Running out of room is not an error: the state ends as PARTIAL, and the log has
  // LOCAL_AUDIT_PARTIAL followed by LOCAL_AUDIT_COMPLETED.
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.State, "PARTIAL");
  EXPECT_EQ(r.Snapshot.PackagesCopied, 2);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"LOCAL_AUDIT_MEDIA_DETECTED", "LOCAL_AUDIT_PACKAGE_COPIED:" + p1,
                                               "LOCAL_AUDIT_PACKAGE_COPIED:" + p2, "LOCAL_AUDIT_STARTED:AB12CD34=2",
                                               "LOCAL_AUDIT_PARTIAL", "LOCAL_AUDIT_COMPLETED"}));
  EXPECT_FALSE(fs::exists(medium_ + "/AB12CD34/" + p3));
}

TEST_F(LocalAuditExport, EmptyExport) {
  // A FolderMedia reports LOCAL_FOLDER, which is no supported filesystem for Inspect, yet the
  // export accepts it.
  FolderMedia folder(medium_);
  ExportResult r = Run(folder);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.State, "COMPLETED");
  EXPECT_EQ(r.Snapshot.PackagesCopied, 0);
  EXPECT_EQ(r.Snapshot.CommandsRun, 0);
  // With no packages, not even a card folder is created.
  EXPECT_TRUE(MediumFiles().empty());
}

TEST_F(LocalAuditExport, RefusedMedia) {
  Save(Card, 1);
  // The third argument of DirMedia makes the medium read-only, which is what the first case is
  // refused for.
  const struct {
    std::shared_ptr<Media> media;
    std::string want;
  } cases[] = {
      {std::make_shared<DirMedia>(medium_, "ntfs3", true), "local audit: media is not mounted writable"},
      {std::make_shared<DirMedia>(medium_, "exfat"), "local audit: unsupported filesystem \"exfat\" (require FAT/FAT32/NTFS)"},
      {std::make_shared<DirMedia>(tmp_ / "absent", "vfat"), "open " + (tmp_ / "absent") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    ExportResult r = Run(*c.media);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), c.want);
    EXPECT_EQ(r.Snapshot.State, "ERROR");
  }
  // Checked once after the loop: the medium must still be empty after all the refusals.
  EXPECT_TRUE(MediumFiles().empty());
}

TEST_F(LocalAuditExport, SymlinkedOwnerFolderFails) {
  Save(Card, 1);
  fs::create_directory(tmp_ / "outside");
  // The card's folder already exists on the medium as a link leading out of it. Following it would
  // write packages outside the medium.
  fs::create_directory_symlink(tmp_ / "outside", medium_ + "/AB12CD34");
  ExportResult r = Run();
  ASSERT_TRUE(r.Err);
  // Matches the error by type, so the wording may change without breaking this test.
  EXPECT_NE(base::As<RefusedEntryError>(r.Err), nullptr) << r.Err.Message();
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

TEST_F(LocalAuditExport, OversizedPackageFails) {
  // The payload alone is as long as the limit, so the file, which also holds the key and IV, is
  // sure to exceed it.
  const std::string big = Save(Card, 1, std::string(MaxPackageFileBytes, 'A'));
  ExportResult r = Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "local audit: file \"" + big + "\" exceeds 2097152 bytes");
}

// The console's export folder is the service's own: one replaced by a link
// is refused, and nothing is written where the link leads. A mount point
// reached through a link is still used.
TEST_F(LocalAuditExport, LinkedExportFolderIsRefused) {
  Save(Card, 1);
  const std::string linked = tmp_ / "linked";
  fs::create_directory_symlink(medium_, linked);
  FolderMedia folder(linked);
  ExportResult r = Run(folder);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "local audit: refusing \"" + linked + "\": symbolic link");
  EXPECT_EQ(r.Snapshot.State, "ERROR");
  EXPECT_TRUE(MediumFiles().empty());

  // The same link, this time as the root of a DirMedia, where it stands for a mount point.
  DirMedia stick(linked, "vfat");
  r = Run(stick);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Snapshot.PackagesCopied, 1);
}

// A folder medium that runs a step once, the first time the export asks for
// its free space (just before it writes the first package).
class FolderMeanwhile : public FolderMedia {
 public:
  FolderMeanwhile(std::string path, std::function<void()> meanwhile)
      : FolderMedia(std::move(path)), meanwhile_(std::move(meanwhile)) {}
  uint64_t AvailableBytes() const override {
    // The exchange empties the member before the step runs, so later calls find nothing to run and
    // go straight to the base class.
    if (auto step = std::exchange(meanwhile_, nullptr)) step();
    return FolderMedia::AvailableBytes();
  }

 private:
  // Mutable because AvailableBytes is const but has to use up the step.
  mutable std::function<void()> meanwhile_;
};

// The synchronisation worker may have TaxCore accept a listed package before
// the export reads it: it is settled and passed over. Any other failure to
// read a package still ends the export.
TEST_F(LocalAuditExport, PackageGoneBeforeItsRead) {
  // Each step changes p2 after the export has listed it but before it is read. The error is a
  // format pattern whose {} takes the path of that package.
  const struct {
    std::string name;
    std::function<void(Service&, const std::string& path)> meanwhile;
    std::string error;  // "" when the export completes
  } cases[] = {
      {"accepted meanwhile", [](Service& svc, const std::string& path) { ASSERT_TRUE(svc.AuditStore.Accepted(path)); },
       ""},
      {"replaced by a folder",
       [](Service&, const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       "open {}: not a regular file"},
      // Neither waited on nor followed.
      {"replaced by a FIFO",
       [](Service&, const std::string& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "open {}: not a regular file"},
      {"replaced by a link to a package",
       [](Service&, const std::string& path) {
         // The link leads to an intact package, so the refusal can come only from its being a
         // link.
         fs::rename(path, path + ".moved");
         fs::create_symlink(path + ".moved", path);
       },
       "open {}: symbolic link, not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case leaves a folder, FIFO or link at the package's path and perhaps copies on
    // the medium, so both sides start afresh.
    fs::remove_all(data_ + "/audits");
    fs::remove_all(medium_);
    fs::create_directories(medium_);
    std::vector<std::string> lines;
    // A new logger for each case, because it writes into this iteration's lines.
    svc_.Diag = std::make_shared<base::Logger>([&](std::string_view line) { lines.emplace_back(line); });
    const std::string p1 = Save(Card, 1), p2 = Save(Card, 2), p3 = Save(Card, 3);
    // The middle package, so the export has to carry on past the gap and still copy p3.
    const std::string gone = data_ + "/audits/AB12CD34/" + p2;
    FolderMeanwhile folder(medium_, [&] { c.meanwhile(svc_, gone); });
    ExportResult r = Run(folder);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.Err);
      // fmt::runtime is needed because the pattern comes from the table and is not known at
      // compile time.
      EXPECT_EQ(r.Err.Message(), fmt::format(fmt::runtime(c.error), gone));
      EXPECT_EQ(r.Snapshot.State, "ERROR");
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Snapshot.State, "COMPLETED");
    EXPECT_EQ(r.Snapshot.PackagesCopied, 2);
    EXPECT_EQ(MediumFiles(), (std::vector<std::string>{"AB12CD34/", "AB12CD34/" + p1, "AB12CD34/" + p3}));
    // Passing over a package leaves exactly one diagnostic line, and it names the file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("package=" + p2), std::string::npos) << lines[0];
  }
}

TEST(LocalAuditPaths, Ordinal) {
  // The number is read after the last hyphen, or from the start when there is none ("42"), and up
  // to the extension. No digits, a stray letter or a value beyond 64 bits give 0; leading zeros do
  // not make it octal, so "0012" is 12.
  const struct {
    std::string name;
    uint64_t want;
  } cases[] = {
      {"AB12CD34-AB12CD34-10.json", 10}, {"AB12CD34-AB12CD34-9.json", 9}, {"x-7", 7},     {"42", 42},
      {"x-.json", 0},                    {"x-1a.json", 0},                {".json", 0},   {"x-99999999999999999999", 0},
      {"x-0012.json", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(ordinalOf(c.name), c.want) << c.name;
}

TEST(LocalAuditPaths, SafeJoinAndPackageFile) {
  EXPECT_EQ(safeJoin("/media/x", {"AB12CD34", "AB12CD34.arp"}).value_or("?"), "/media/x/AB12CD34/AB12CD34.arp");
  // A trailing slash on the root is not doubled.
  EXPECT_EQ(safeJoin("/media/x/", {"a"}).value_or("?"), "/media/x/a");
  // An empty want means the join succeeds. Two dots are refused even inside a name, as in "a..b".
  // The element with a NUL needs its length spelled out, or the view would end at "a".
  const struct {
    std::initializer_list<std::string_view> elems;
    std::string want;
  } bad[] = {
      {{"..", "x"}, "local audit: unsafe path element \"..\""},
      {{"a..b"}, "local audit: unsafe path element \"a..b\""},
      {{"/etc"}, "local audit: unsafe path element \"/etc\""},
      {{std::string_view("a\0b", 3)}, "local audit: unsafe path element \"a\\x00b\""},
      {{"."}, ""},  // the root itself is inside
  };
  for (const auto& c : bad) {
    auto r = safeJoin("/media/x", c.elems);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
  // A package name must be one plain element: not empty, with neither kind of slash, and with no
  // leading dots that could climb out of the folder.
  for (std::string_view name : {"", "a/b", "a\\b", "..x"}) {
    auto r = packageFile("/media/x", "AB12CD34", name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "local audit: unsafe package name " + base::Quote(name));
  }
}

}  // namespace
}  // namespace mizo::localaudit
