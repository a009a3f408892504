/*
 * Exercises the audit store on real files in a temporary folder: saving, walking, state files,
 * quarantine and acceptance. The fixture roots a Store there and collects what OnCorrupt reports,
 * so a test can compare what a walk offered with what it complained about. Good packages are
 * planted through Saved, which uses the store itself, while WriteFile and direct system calls put
 * damaged or foreign files in its way. Walk then runs Pending with a visitor that takes
 * everything, and the checks look at the returned packages, the reports and the files left on
 * disk.
 */
#include "internal/audit/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/storage/atomic.h"
#include "testing/tempdir.h"

namespace mizo::audit {
namespace {

namespace fs = std::filesystem;

// Expected file names and folders in the tests spell this value out, so changing it means changing
// them too.
constexpr std::string_view UID = "ABCD1234";

// gtest builds a new fixture for each test, so the store and the collected reports start fresh
// every time.
class AuditStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the store would work under "/audits"; a fatal failure in SetUp keeps the
    // test body from running.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    store_.Layout.Root = root_;
    store_.OnCorrupt = [this](const std::string& path, const base::Error& err) {
      corrupt_.emplace_back(path, err.Message());
    };
  }
  // Tests vary only the payload: two packages saved under one counter then differ in bytes, which
  // is what makes them conflict.
  Package Pkg(std::string payload = "cGF5") const {
    return Package{.UID = std::string(UID), .Payload = std::move(payload), .Key = "a2V5", .IV = "aXY="};
  }
  // The payload names the counter (42 gives "p42"), so a file's content tells which call wrote it.
  // Do not pass 0: Save and Path would each read the clock and the returned path could be another
  // one.
  std::string Saved(uint32_t counter) {
    const Package p = Pkg("p" + std::to_string(counter));
    // EXPECT rather than ASSERT, as gtest's fatal checks work only in functions returning void.
    EXPECT_TRUE(store_.Save(p, counter));
    return store_.Path(p, counter);
  }
  // Put together by hand, not through Layout, so a changed folder scheme shows up as a failing
  // test.
  std::string AuditDir() const { return root_ + "/audits/" + std::string(UID); }
  std::string QuarantineDir() const { return root_ + "/quarantine/" + std::string(UID); }
  // Goes round the store's atomic write. The folder must exist already, since a stream makes none;
  // tests call Saved or create_directories first.
  static void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

  // The file names offered by one walk.
  std::vector<PendingPackage> Walk() {
    // Holds copies, because the package given to the visitor lives only as long as the call.
    std::vector<PendingPackage> seen;
    auto r = store_.Pending(UID, [&](const PendingPackage& p) -> base::Result<void> {
      seen.push_back(p);
      return base::Ok();
    });
    // gtest evaluates the streamed part only when the check fails, so error() is not asked of a
    // success.
    EXPECT_TRUE(r) << r.error().Message();
    return seen;
  }
  static std::vector<std::string> Names(const std::vector<PendingPackage>& seen) {
    std::vector<std::string> names;
    for (const auto& p : seen) names.push_back(fs::path(p.Path).filename().string());
    return names;
  }

  // Declared first and so destroyed last: the folder outlives the store that works in it.
  testing::TempDir tmp_{"mizo-auditstore"};
  std::string root_;
  Store store_;
  // Path and message of each report, in the order the walk made them.
  std::vector<std::pair<std::string, std::string>> corrupt_;
};

TEST_F(AuditStore, SaveWritesThePackageFile) {
  const std::string path = Saved(42);
  EXPECT_EQ(path, AuditDir() + "/ABCD1234-ABCD1234-42.json");
  // The UID appears in the file name only, not in the JSON.
  EXPECT_EQ(ReadFile(path), R"({"payload":"p42","key":"a2V5","iv":"aXY="})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(AuditDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a counter the name takes another number from the clock.
  const std::string unnamed = store_.Path(Pkg(), 0);
  // The match keeps iterators into the searched string, so unnamed must stay a variable and not
  // become a temporary.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(unnamed, m, std::regex(".*/ABCD1234-ABCD1234-([0-9]+)\\.json")));
  EXPECT_NE(m[1].str(), "0");
  // Reads the clock again, so its file name is not known here; the test counts files instead, this
  // one and number 42.
  ASSERT_TRUE(store_.Save(Pkg(), 0));
  EXPECT_EQ(Names(Walk()).size(), 2u);
}

// The name depends on UID and counter alone. Counter 5 with "p5" repeats the same bytes, counter 5
// with "other" is the conflict.
TEST_F(AuditStore, SaveNeverReplacesAPackage) {
  const std::string path = Saved(5);
  const std::string first = ReadFile(path);

  // The very same package again counts as saved.
  ASSERT_TRUE(store_.Save(Pkg("p5"), 5));
  EXPECT_EQ(ReadFile(path), first);

  // Another package of the same name is refused and the first one kept.
  auto other = store_.Save(Pkg("other"), 5);
  ASSERT_FALSE(other);
  EXPECT_NE(base::As<storage::ConflictError>(other.error()), nullptr) << other.error().Message();
  EXPECT_EQ(other.error().Message(), path + " already exists with other content");
  EXPECT_EQ(ReadFile(path), first);
  // The refused write must not leave a second package file behind either.
  EXPECT_EQ(Names(Walk()), (std::vector<std::string>{"ABCD1234-ABCD1234-5.json"}));
}

TEST_F(AuditStore, SaveQuarantinedKeepsAPackageWhoseNameIsTaken) {
  const std::string taken = Saved(9);
  // The quarantine is another folder, so the same base name is free there although audits/ already
  // has it.
  auto aside = store_.SaveQuarantined(Pkg("rebuilt"), 9, ReasonNameTaken);
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_EQ(*aside, QuarantineDir() + "/ABCD1234-ABCD1234-9.json");
  EXPECT_EQ(ReadFile(*aside), R"({"payload":"rebuilt","key":"a2V5","iv":"aXY="})");
  const MetadataResult m = store_.metadata(*aside);
  EXPECT_FALSE(m.Err);
  EXPECT_EQ(m.Metadata.State, "QUARANTINED");
  EXPECT_EQ(m.Metadata.Reason, "PACKAGE_NAME_TAKEN");
  EXPECT_EQ(ReadFile(taken), R"({"payload":"p9","key":"a2V5","iv":"aXY="})");

  // The quarantine never replaces either; the same bytes count as kept.
  EXPECT_TRUE(store_.SaveQuarantined(Pkg("rebuilt"), 9, ReasonNameTaken));
  auto third = store_.SaveQuarantined(Pkg("third"), 9, ReasonNameTaken);
  ASSERT_FALSE(third);
  EXPECT_NE(base::As<storage::ConflictError>(third.error()), nullptr) << third.error().Message();
  EXPECT_EQ(ReadFile(*aside), R"({"payload":"rebuilt","key":"a2V5","iv":"aXY="})");

  // A package whose name is taken in the quarantine is not moved there.
  auto moved = store_.Quarantine(taken, UID, "x");
  ASSERT_FALSE(moved);
  EXPECT_NE(base::As<storage::ConflictError>(moved.error()), nullptr) << moved.error().Message();
  EXPECT_EQ(ReadFile(taken), R"({"payload":"p9","key":"a2V5","iv":"aXY="})");
  // The refused move ends Quarantine before it writes a state, so the reason is not "x".
  EXPECT_EQ(store_.metadata(*aside).Metadata.Reason, "PACKAGE_NAME_TAKEN");
}

TEST_F(AuditStore, PendingWalksInFileNameOrder) {
  EXPECT_TRUE(Walk().empty());  // no folder yet

  for (uint32_t n : {9u, 100u, 10u}) Saved(n);
  // Has the right ending, so only the check for folders keeps it out of the walk.
  fs::create_directories(AuditDir() + "/folder.json");
  WriteFile(AuditDir() + "/notes.txt", "x");
  WriteFile(AuditDir() + "/.tmp-123", "x");

  const auto seen = Walk();
  // Names compare byte by byte: "10." comes before "100" because '.' sorts below '0', and both
  // come before "9" because '1' does.
  EXPECT_EQ(Names(seen), (std::vector<std::string>{"ABCD1234-ABCD1234-10.json", "ABCD1234-ABCD1234-100.json",
                                                   "ABCD1234-ABCD1234-9.json"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Path, AuditDir() + "/ABCD1234-ABCD1234-10.json");
  EXPECT_EQ(seen[0].Package, (Package{.UID = std::string(UID), .Payload = "p10", .Key = "a2V5", .IV = "aXY="}));
  EXPECT_EQ(seen[0].Metadata, (Metadata{.State = "PENDING"}));
  // Foreign files and folders are passed over silently, not reported.
  EXPECT_TRUE(corrupt_.empty());
}

TEST_F(AuditStore, PendingReadsTheStateFiles) {
  const std::string plain = Saved(1);
  const std::string partial = Saved(2);
  const std::string retried = Saved(3);
  const std::string quarantined = Saved(4);
  const std::string rejected = Saved(5);
  const std::string undecodable = Saved(6);
  const std::string unreadable = Saved(7);

  // Has no state member, so PENDING is filled in while the count of 2 is kept.
  WriteFile(partial + ".state", R"({"attemptCount":2})");
  const Metadata failure{.State = "TEMPORARY_FAILURE",
                         .AttemptCount = 3,
                         .FirstFailureAt = base::ParseRFC3339("2024-03-05T10:00:00Z").value(),
                         .LastFailureAt = base::ParseRFC3339("2024-03-05T10:20:30.5Z").value(),
                         .Reason = "transport"};
  ASSERT_TRUE(store_.SaveMetadata(retried, failure));
  ASSERT_TRUE(store_.SaveMetadata(quarantined, {.State = "QUARANTINED"}));
  ASSERT_TRUE(store_.SaveMetadata(rejected, {.State = "PERMANENT_REJECT"}));
  // The count stands before the bad state on purpose of the check: it is read before the number
  // fails to fit a string, so 4 survives with PENDING.
  WriteFile(undecodable + ".state", R"({"attemptCount":4,"state":7})");
  fs::create_directories(unreadable + ".state");  // exists, cannot be read as a file

  const auto seen = Walk();
  // Numbers 4 and 5 are absent because their states, QUARANTINED and PERMANENT_REJECT, take them
  // out of the walk.
  ASSERT_EQ(Names(seen), (std::vector<std::string>{"ABCD1234-ABCD1234-1.json", "ABCD1234-ABCD1234-2.json",
                                                   "ABCD1234-ABCD1234-3.json", "ABCD1234-ABCD1234-6.json",
                                                   "ABCD1234-ABCD1234-7.json"}));
  EXPECT_EQ(seen[0].Metadata, (Metadata{.State = "PENDING", .AttemptCount = 0}));
  EXPECT_EQ(seen[1].Metadata, (Metadata{.State = "PENDING", .AttemptCount = 2}));
  EXPECT_EQ(seen[2].Metadata, failure);
  EXPECT_EQ(seen[3].Metadata, (Metadata{.State = "PENDING", .AttemptCount = 4}));
  // The state is empty and not PENDING: nothing could be read, so metadata returns the bare record
  // with its error.
  EXPECT_EQ(seen[4].Metadata, Metadata{});
  EXPECT_TRUE(corrupt_.empty());  // state files are never reported

  // metadata itself tells what went wrong.
  EXPECT_FALSE(store_.metadata(plain).Err);
  EXPECT_TRUE(store_.metadata(undecodable).Err);
  EXPECT_TRUE(store_.metadata(unreadable).Err);
}

TEST_F(AuditStore, MetadataJSONForm) {
  Metadata m{.State = "TEMPORARY_FAILURE",
             .AttemptCount = 2,
             .FirstFailureAt = base::ParseRFC3339("2024-03-05T10:00:00Z").value(),
             .LastFailureAt = base::ParseRFC3339("2024-03-05T10:20:30.120Z").value(),
             .Reason = "x<y"};
  EXPECT_EQ(EncodeMetadata(m).value(),
            R"({"state":"TEMPORARY_FAILURE","attemptCount":2,"firstFailureAt":"2024-03-05T10:00:00Z",)"
            R"("lastFailureAt":"2024-03-05T10:20:30.12Z","reason":"x\u003cy"})");
  m.Reason.clear();
  EXPECT_EQ(EncodeMetadata(m).value(),
            R"({"state":"TEMPORARY_FAILURE","attemptCount":2,"firstFailureAt":"2024-03-05T10:00:00Z",)"
            R"("lastFailureAt":"2024-03-05T10:20:30.12Z"})");
  // An unset time is written as the first day of year 1, not left out; only an empty reason is.
  EXPECT_EQ(EncodeMetadata(Metadata{}).value(),
            R"({"state":"","attemptCount":0,"firstFailureAt":"0001-01-01T00:00:00Z","lastFailureAt":"0001-01-01T00:00:00Z"})");

  Metadata back;
  // The reason was cleared above, so this also shows that a missing member leaves the field empty.
  ASSERT_TRUE(DecodeMetadata(EncodeMetadata(m).value(), &back));
  EXPECT_EQ(back, m);

  // JSON has no form for a year past 9999: an error, not a crash.
  m.LastFailureAt = base::Date(10000, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  auto far = EncodeMetadata(m);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST_F(AuditStore, UndecodablePackageIsQuarantined) {
  Saved(1);
  const std::string empty = AuditDir() + "/ABCD1234-ABCD1234-2.json";
  // An empty file is regular and readable, so it passes the read and fails only in decoding, the
  // case that leads to quarantine.
  WriteFile(empty, "");
  WriteFile(empty + ".state", R"({"state":"TEMPORARY_FAILURE","attemptCount":5})");
  Saved(3);

  // Taken before the walk as a lower bound for the failure times, which the store reads from the
  // clock itself.
  const base::Time before = base::NowUTC();
  // The walk has a side effect here: it moves number 2 away while offering 1 and 3.
  EXPECT_EQ(Names(Walk()), (std::vector<std::string>{"ABCD1234-ABCD1234-1.json", "ABCD1234-ABCD1234-3.json"}));
  ASSERT_EQ(corrupt_.size(), 1u);
  // The report names the place in audits/ where the file was found, not where it went.
  EXPECT_EQ(corrupt_[0].first, empty);
  EXPECT_EQ(corrupt_[0].second, "decode unexpected end of JSON input (quarantined)");

  const std::string moved = QuarantineDir() + "/ABCD1234-ABCD1234-2.json";
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(ReadFile(moved), "");
  Metadata m;
  ASSERT_TRUE(DecodeMetadata(ReadFile(moved + ".state"), &m));
  EXPECT_EQ(m.State, "QUARANTINED");
  // A fresh record: the count of 5 in the old state file is not carried over.
  EXPECT_EQ(m.AttemptCount, 1u);
  EXPECT_EQ(m.Reason, "CORRUPTED_PACKAGE");
  EXPECT_FALSE(m.FirstFailureAt.Before(before));
  EXPECT_FALSE(m.LastFailureAt.Before(m.FirstFailureAt));
  EXPECT_TRUE(m.LastFailureAt.Location().IsUTC());
  // The old state file stays behind, unseen by the walk.
  EXPECT_TRUE(fs::exists(empty + ".state"));

  // Emptied so that only the second walk's reports are checked; with the bad file moved there must
  // be none.
  corrupt_.clear();
  EXPECT_EQ(Names(Walk()).size(), 2u);
  EXPECT_TRUE(corrupt_.empty());
}

TEST_F(AuditStore, CorruptFilesThatCannotBeMovedOrRead) {
  // Unreadable: reported on every walk, left in place.
  const std::string dangling = AuditDir() + "/ABCD1234-ABCD1234-1.json";
  Saved(2);
  // The target does not exist, so following the link would look just like a missing file.
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), dangling.c_str()), 0);
  // Undecodable while the quarantine folder cannot be made.
  const std::string garbage = AuditDir() + "/ABCD1234-ABCD1234-3.json";
  WriteFile(garbage, "not json");
  // A plain file where the quarantine's parent folder belongs makes MkdirAll fail, so the
  // undecodable package cannot be moved.
  WriteFile(root_ + "/quarantine", "a file in the way");

  store_.OnCorrupt = nullptr;
  EXPECT_EQ(Names(Walk()), (std::vector<std::string>{"ABCD1234-ABCD1234-2.json"}));  // no hook: nothing reported

  store_.OnCorrupt = [this](const std::string& path, const base::Error& err) {
    corrupt_.emplace_back(path, err.Message());
  };
  // Neither bad file can leave audits/, so a second walk must find and report both again.
  for (int walk = 0; walk < 2; ++walk) {
    corrupt_.clear();
    EXPECT_EQ(Names(Walk()), (std::vector<std::string>{"ABCD1234-ABCD1234-2.json"}));
    ASSERT_EQ(corrupt_.size(), 2u);
    EXPECT_EQ(corrupt_[0].first, dangling);
    EXPECT_TRUE(corrupt_[0].second.starts_with("open " + dangling + ": ")) << corrupt_[0].second;
    EXPECT_EQ(corrupt_[1].first, garbage);
    // "not json" starts like the literal null, so the decoder wants 'u' after the 'n' and meets
    // 'o'.
    EXPECT_TRUE(corrupt_[1].second.starts_with("decode invalid character 'o' in literal null (expecting 'u'); "
                                               "quarantine mkdir "))
        << corrupt_[1].second;
  }
  EXPECT_TRUE(fs::exists(garbage));
}

// Whatever stands under a package's or a state file's name, the walk
// returns at once: a package file that is no regular file of ours is
// reported and left alone, a state file that is none reads as unreadable
// and hides nothing.
TEST_F(AuditStore, FilesNotWhatTheySeem) {
  // ftruncate sets the length without writing data, so a file of 512 MiB takes next to no disk
  // space. That size is over both limits, 64 KiB for a state and 16 MiB for a package.
  const auto sparse = [](const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const std::string fifo_state = Saved(1);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here; a walk
  // that simply opened it would hang.
  ASSERT_EQ(::mkfifo((fifo_state + ".state").c_str(), 0600), 0);
  const std::string linked_state = Saved(2);
  const std::string elsewhere = root_ + "/elsewhere.state";
  // The linked file says QUARANTINED: if the link were followed, package 2 would drop out of the
  // walk.
  WriteFile(elsewhere, R"({"state":"QUARANTINED","attemptCount":1})");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked_state + ".state").c_str()), 0);
  const std::string huge_state = Saved(3);
  sparse(huge_state + ".state", off_t{512} << 20);
  const std::string fifo_package = AuditDir() + "/ABCD1234-ABCD1234-4.json";
  ASSERT_EQ(::mkfifo(fifo_package.c_str(), 0600), 0);
  const std::string linked_package = AuditDir() + "/ABCD1234-ABCD1234-5.json";
  const std::string copy = root_ + "/copy.json";
  // The content is a valid package, so the link itself is the only ground for refusing it.
  WriteFile(copy, EncodePackage(Pkg("p5")));
  ASSERT_EQ(::symlink(copy.c_str(), linked_package.c_str()), 0);
  const std::string huge_package = AuditDir() + "/ABCD1234-ABCD1234-6.json";
  sparse(huge_package, off_t{512} << 20);
  Saved(7);

  // Shared between this test and the thread, since a packaged_task cannot be copied and the
  // detached thread may need it after this function is done with it.
  auto task = std::make_shared<std::packaged_task<std::vector<PendingPackage>()>>([this] { return Walk(); });
  auto walked = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // Waits with a limit, so a walk blocked on a pipe becomes a failure and not a test run that
  // hangs.
  if (walked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the walk did not return";
    std::abort();  // it holds the fixture
  }
  const std::vector<PendingPackage> seen = walked.get();
  EXPECT_EQ(Names(seen), (std::vector<std::string>{"ABCD1234-ABCD1234-1.json", "ABCD1234-ABCD1234-2.json",
                                                   "ABCD1234-ABCD1234-3.json", "ABCD1234-ABCD1234-7.json"}));
  // Package 2 would show a count of 1 had its linked state been read.
  for (const PendingPackage& p : seen) EXPECT_EQ(p.Metadata.AttemptCount, 0u) << p.Path;

  ASSERT_EQ(corrupt_.size(), 3u);
  const std::pair<std::string, std::string> reported[] = {
      {fifo_package, ": not a regular file"},
      {linked_package, ": symbolic link, not followed"},
      {huge_package, ": larger than 16777216 bytes"},
  };
  // The reports come in walk order, 4, 5, 6, the order of the table above.
  for (std::size_t i = 0; i < corrupt_.size(); ++i) {
    EXPECT_EQ(corrupt_[i].first, reported[i].first);
    EXPECT_TRUE(corrupt_[i].second.ends_with(reported[i].first + reported[i].second)) << corrupt_[i].second;
  }
  // symlink_status looks at the name without opening it, so the check cannot block on the pipe.
  EXPECT_TRUE(fs::exists(fs::symlink_status(fifo_package)));
  EXPECT_TRUE(fs::exists(huge_package));

  const std::pair<std::string, std::string> unreadable[] = {
      {fifo_state, ": not a regular file"},
      {linked_state, ": symbolic link, not followed"},
      {huge_state, ": larger than 65536 bytes"},
  };
  for (const auto& [path, why] : unreadable) {
    const MetadataResult m = store_.metadata(path);
    ASSERT_TRUE(m.Err) << path;
    EXPECT_TRUE(m.Err.Message().ends_with(path + ".state" + why)) << m.Err.Message();
    // Nothing of the refused file gets through, not even the QUARANTINED behind the link.
    EXPECT_EQ(m.Metadata, Metadata{});
  }
}

// A package that an upload settled after the listing is simply no longer
// pending: passed over, not reported as unreadable.
TEST_F(AuditStore, PackageGoneDuringTheWalkIsNoCorruption) {
  const std::string first = Saved(1), second = Saved(2);
  Saved(3);
  std::vector<std::string> names;
  auto r = store_.Pending(UID, [&](const PendingPackage& p) -> base::Result<void> {
    names.push_back(fs::path(p.Path).filename().string());
    // Removes package 2 while the visitor is still at package 1. The listing already holds its
    // name, so the walk goes on to a file that is gone.
    if (p.Path == first) MIZO_TRY_VOID(store_.Accepted(second));
    return base::Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(names, (std::vector<std::string>{"ABCD1234-ABCD1234-1.json", "ABCD1234-ABCD1234-3.json"}));
  EXPECT_TRUE(corrupt_.empty()) << corrupt_.front().second;
}

TEST_F(AuditStore, VisitorErrorEndsTheWalk) {
  for (uint32_t n = 1; n <= 5; ++n) Saved(n);
  const base::Error stop = base::New("stop here");
  int calls = 0;
  auto r = store_.Pending(UID, [&](const PendingPackage&) -> base::Result<void> {
    // Fails on the second of five packages; the count of 2 below shows that the other three are
    // not offered.
    if (++calls == 2) return base::Fail(stop);
    return base::Ok();
  });
  ASSERT_FALSE(r);
  // Compared with the error the visitor made, so a walk that wrapped it in its own text would fail
  // here.
  EXPECT_EQ(r.error(), stop);
  EXPECT_EQ(calls, 2);
}

TEST_F(AuditStore, ListingFailureIsReturned) {
  fs::create_directories(root_ + "/audits");
  // A file in place of the card's folder gives ENOTDIR, which must not be mistaken for the missing
  // folder that means nothing is pending.
  WriteFile(AuditDir(), "not a folder");
  auto r = store_.Pending(UID, [](const PendingPackage&) -> base::Result<void> { return base::Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(base::Errno(r.error()), ENOTDIR) << r.error().Message();
}

TEST_F(AuditStore, Accepted) {
  const std::string bare = Saved(1);
  const std::string with_state = Saved(2);
  ASSERT_TRUE(store_.SaveMetadata(with_state, {.State = "TEMPORARY_FAILURE", .AttemptCount = 1}));

  EXPECT_TRUE(store_.Accepted(bare));
  EXPECT_TRUE(store_.Accepted(with_state));
  // Covers state files too, so a leftover one would be noticed.
  EXPECT_TRUE(fs::is_empty(AuditDir()));

  // A missing package is an error, while the missing state file of the first call was not.
  auto gone = store_.Accepted(bare);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error()));
  EXPECT_EQ(gone.error().Message(), "remove " + bare + ": no such file or directory");
}

TEST_F(AuditStore, Quarantine) {
  const std::string path = Saved(7);
  // Count 9 and reason "old" are set so that the checks below can tell a fresh record from a
  // carried one.
  ASSERT_TRUE(store_.SaveMetadata(path, {.State = "TEMPORARY_FAILURE", .AttemptCount = 9, .Reason = "old"}));
  ASSERT_TRUE(store_.Quarantine(path, UID, "TaxCore status 2: invalid signature"));

  const std::string moved = QuarantineDir() + "/ABCD1234-ABCD1234-7.json";
  EXPECT_EQ(ReadFile(moved), R"({"payload":"p7","key":"a2V5","iv":"aXY="})");
  const MetadataResult m = store_.metadata(moved);
  EXPECT_FALSE(m.Err);
  EXPECT_EQ(m.Metadata.State, "QUARANTINED");
  EXPECT_EQ(m.Metadata.AttemptCount, 1u);
  EXPECT_EQ(m.Metadata.Reason, "TaxCore status 2: invalid signature");
  struct stat st {};
  ASSERT_EQ(::stat(QuarantineDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((moved + ".state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old state file still lies in audits/, but without its package it offers nothing.
  EXPECT_TRUE(Walk().empty());

  // A package that is already gone: the move fails and nothing is written.
  auto again = store_.Quarantine(path, UID, "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsNotExist(again.error()));
  EXPECT_TRUE(again.error().Message().starts_with("rename " + path + " " + moved + ": ")) << again.error().Message();
  // The rename fails first, so the state of the package already in quarantine keeps its reason and
  // does not become "x".
  EXPECT_EQ(store_.metadata(moved).Metadata.Reason, "TaxCore status 2: invalid signature");
}

}  // namespace
}  // namespace mizo::audit
