/*
 * Drives the support snapshot endpoint and zipDir over real folders and checks both what reaches
 * the client and what stays on disk. Where the archive matters, the recorded body goes to the
 * system's unzip; the scratch folder, TMPDIR and the recent events are then inspected. Two tests
 * use a writer with a byte budget to see how a broken transfer ends. The tests need
 * /usr/bin/unzip, and one ownership case runs only as root.
 */
#include "internal/api/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/api/api_fixture_test.h"
#include "internal/base/json.h"
#include "testing/process.h"

namespace mizo::api {
namespace {

using namespace std::chrono_literals;

// A writer whose client went away after n bytes.
class BrokenWriter : public hs::ResponseRecorder {
 public:
  explicit BrokenWriter(std::size_t n) : left_(n) {}
  // A write larger than the remaining budget is refused whole and leaves the budget as it was.
  // With a budget of 10, a write of 4 bytes passes and leaves 6; a following one of 7 fails.
  base::Result<void> Write(std::string_view data) override {
    if (data.size() > left_) return base::Fail(base::New("write: broken pipe"));
    left_ -= data.size();
    return hs::ResponseRecorder::Write(data);
  }

 private:
  std::size_t left_;
};

// The API with a data directory (TMPDIR is the fixture's tmp()).
class SnapshotEndpoint : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    settings_.DataDir = dir_.string();
    settings_.Version = "2.0.0";
  }
  fs::path scratch() const { return tmp() / "mizo-snapshots"; }

  // unzip's verdict on an archive and the names it holds, one a line.
  struct Unzipped {
    int tested = -1;
    std::string names;
    std::string ui_state;  // the content of ui-state.json
  };
  Unzipped Unzip(const std::string& archive) {
    const fs::path file = dir_ / "snapshot.zip";
    std::ofstream(file, std::ios::binary) << archive;
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    Unzipped out;
    mizo::testing::Child test({"/usr/bin/unzip", "-tq", file.string()}, env);
    out.tested = test.Wait(30s).value_or(-2);
    mizo::testing::Child list({"/usr/bin/unzip", "-Z1", file.string()}, env);
    EXPECT_EQ(list.Wait(30s), 0) << list.Err();
    out.names = list.Out();
    // The exit status is ignored because the archive of the zipDir test holds no ui-state.json.
    mizo::testing::Child ui({"/usr/bin/unzip", "-p", file.string(), "ui-state.json"}, env);
    (void)ui.Wait(30s);
    out.ui_state = ui.Out();
    return out;
  }
  // The error code keeps a missing folder from throwing, so it gives the same empty list as an
  // empty one. Sorting makes the result comparable, as directories are read in no fixed order.
  static std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SnapshotEndpoint, ArchivePassesUnzipAndLeavesNothingBehind) {
  auto w = Call("POST", "/api/v3/support-snapshot");
  ASSERT_EQ(w->code, 200) << w->body;
  EXPECT_EQ(w->sent_header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
  const std::string disposition = w->sent_header.Get("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"mizo-support-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".zip\"")) << disposition;

  Unzipped z = Unzip(w->body);
  EXPECT_EQ(z.tested, 0);
  EXPECT_EQ(z.names, "info.json\nintents.json\nquarantine.json\nrecent-log.jsonl\nui-state.json\n");
  // The operator status document, indented, as the console reads it.
  EXPECT_TRUE(z.ui_state.starts_with("{\n  \"overall\": {\n    \"code\": ")) << z.ui_state.substr(0, 200);
  auto ui = base::json::Parse(z.ui_state);
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->Find("version")->Str(), "2.0.0");
  EXPECT_TRUE(Entries(scratch()).empty());
  struct stat st {};
  ASSERT_EQ(::lstat(scratch().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto events = Api().RecentEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "SUPPORT_SNAPSHOT");
  EXPECT_EQ(events[0].Message, "Napravljen dijagnostički snimak");
}

// Of the seven dated folders the two oldest, 01 and 02, must go. The request's own snapshot folder
// is deleted too, so it is not among the five left.
TEST_F(SnapshotEndpoint, LeftoversTrimmedToTheFiveNewest) {
  fs::create_directories(scratch());
  // Sets 0700 whatever the umask gave; with a wider mode the endpoint would pass this folder over
  // and trim nothing in it.
  fs::permissions(scratch(), fs::perms::owner_all, fs::perm_options::replace);
  for (int day = 1; day <= 7; ++day) fs::create_directories(scratch() / fmt::format("mizo-support-2026010{}T000000", day));
  fs::create_directories(scratch() / "other");
  // This has the prefix but is a file, and "other" is a folder without the prefix: neither counts
  // towards the five.
  std::ofstream(scratch() / "mizo-support-file") << "x";

  ASSERT_EQ(Call("POST", "/api/v3/support-snapshot")->code, 200);
  EXPECT_EQ(Entries(scratch()), (std::vector<std::string>{
                                    "mizo-support-20260103T000000", "mizo-support-20260104T000000",
                                    "mizo-support-20260105T000000", "mizo-support-20260106T000000",
                                    "mizo-support-20260107T000000", "mizo-support-file", "other"}));
}

TEST_F(SnapshotEndpoint, UntrustedScratchFolderIsNotUsed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symlink", [&] { fs::create_directory_symlink(elsewhere, scratch()); }},
      {"open to others",
       [&] {
         fs::create_directories(scratch());
         fs::permissions(scratch(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                         fs::perm_options::replace);
       }},
      {"someone else's",
       [&] {
         fs::create_directories(scratch());
         fs::permissions(scratch(), fs::perms::owner_all, fs::perm_options::replace);
         // A failure here leaves only the lambda, not the test. Changing the owner needs root, so
         // the loop skips this case for other users.
         ASSERT_EQ(::lchown(scratch().c_str(), 65534, 65534), 0) << "the test needs to run as root";
       }},
  };
  for (const Case& c : cases) {
    if (c.name == "someone else's" && ::geteuid() != 0) continue;
    fs::remove_all(scratch());
    c.plant();
    auto w = Call("POST", "/api/v3/support-snapshot");
    EXPECT_EQ(w->code, 200) << c.name << ": " << w->body;
    EXPECT_EQ(Unzip(w->body).tested, 0) << c.name;
    EXPECT_TRUE(Entries(elsewhere).empty()) << c.name;
    if (fs::is_directory(scratch())) {
      EXPECT_TRUE(Entries(scratch()).empty()) << c.name;
    }
    // Nothing but the planted folder is left in TMPDIR.
    EXPECT_EQ(Entries(tmp()), std::vector<std::string>{"mizo-snapshots"}) << c.name;
  }
}

// The bearer text in a quarantined file makes the snapshot fail before the answer starts, so the
// client gets a 500 with a JSON body rather than a cut-off ZIP.
TEST_F(SnapshotEndpoint, ForbiddenContentRefused) {
  fs::create_directories(dir_ / "quarantine" / "ABC");
  std::ofstream(dir_ / "quarantine" / "ABC" / "x.state") << R"({"note":"Bearer abc"})";
  auto w = Call("POST", "/api/v3/support-snapshot");
  EXPECT_EQ(w->code, 500);
  EXPECT_EQ(w->body, "{\"error\":\"snapshot failed\"}\n");
  EXPECT_TRUE(Entries(scratch()).empty());
  EXPECT_TRUE(Api().RecentEvents(0).empty());
}

// Ten bytes are less than the smallest ZIP, whose end record alone takes 22, so sending must fail.
// Unlike after a refusal, the snapshot folder stays.
TEST_F(SnapshotEndpoint, ClientGoneKeepsTheFolderForSupport) {
  hs::Request r = hs::NewRequest("POST", "/api/v3/support-snapshot");
  r.remote_addr = "127.0.0.1:40000";
  r.host = "127.0.0.1";
  BrokenWriter gone(10);
  Handler()(gone, r);
  const auto left = Entries(scratch());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("mizo-support-"));
  EXPECT_TRUE(Api().RecentEvents(0).empty());
}

TEST_F(SnapshotEndpoint, ZipFailuresAreReported) {
  fs::create_directories(dir_ / "tree" / "sub");
  std::string noise;
  // A linear congruential generator that wraps modulo 2^32; the top byte is used because the low
  // bits repeat quickly. The first step gives 1015568748, hence byte 60. Compressible data could
  // shrink the archive below the 1000-byte limit used later.
  for (uint32_t x = 1; noise.size() < 200000;) {  // does not compress
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  std::ofstream(dir_ / "tree" / "b.txt", std::ios::binary) << noise;
  std::ofstream(dir_ / "tree" / "sub" / "a.txt") << "a";
  hs::ResponseRecorder whole;
  ASSERT_TRUE(zipDir(whole, (dir_ / "tree").string()));
  Unzipped z = Unzip(whole.body);
  EXPECT_EQ(z.tested, 0);
  EXPECT_EQ(z.names, "b.txt\nsub/a.txt\n");

  // The client goes away in the middle, or only when the archive is closed.
  for (std::size_t n : {std::size_t{1000}, whole.body.size() - 10}) {
    // The second limit ends inside the 22-byte end record, so the file data gets through and
    // closing the archive fails.
    BrokenWriter broken(n);
    auto failed = zipDir(broken, (dir_ / "tree").string());
    ASSERT_FALSE(failed) << n;
    EXPECT_EQ(failed.error().Message(), "write: broken pipe");
  }

  fs::create_symlink(dir_ / "tree" / "b.txt", dir_ / "tree" / "c.txt");
  hs::ResponseRecorder linked;
  // The link alone fails the archive, although its target is a readable file.
  EXPECT_FALSE(zipDir(linked, (dir_ / "tree").string()));
  EXPECT_FALSE(zipDir(linked, (dir_ / "missing").string()));
}

}  // namespace
}  // namespace mizo::api
