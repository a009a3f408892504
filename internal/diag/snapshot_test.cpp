/*
 * Runs WriteSnapshot on a throwaway data directory and compares the folder it leaves with exact
 * text, modes and error messages. The fixture builds a new temporary tree for each test; tests
 * fill the data directory through Put, take the snapshot through Snapshot and look at the outcome
 * through Read and ModeOf. Clock and free-space numbers are fixed, so the folder's path is known
 * in advance: Folder serves both to check the returned path and to plant something there before
 * the call.
 */
#include "internal/diag/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/fs.h"

namespace mizo::diag {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

// Folder spells this instant out by hand as 20261216T093000, and SameSecondReusesTheFolder expects
// 093001 one second later, so a new time here means changing both.
const base::Time kNow = base::Date(2026, 12, 16, 9, 30, 0, 0, base::Location::UTC());

// The members are public because the lambdas in LogTailVariants reach them through a
// SnapshotTest&, which protected access from a derived test class would not allow.
class SnapshotTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string; afterwards it
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "mizo-snap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/data";
    // Only named here, not created: WriteSnapshot has to make the output directory itself.
    out_ = tmp_ + "/out";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  void Put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // snapshot reads it. An existing file is replaced, not appended to.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    auto data = base::ReadFile(path);
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. An
    // unreadable file is recorded as a failure and reads as empty.
    EXPECT_TRUE(data.has_value()) << path;
    return data.value_or("");
  }
  static mode_t ModeOf(const std::string& path) {
    // lstat reports a symbolic link itself instead of its target. The mask keeps the set-id and
    // sticky bits too, so comparing with 0700 also proves that those are clear.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  base::Result<std::string> Snapshot(base::Time now = kNow) {
    // The 32 MiB free lie between the minimum of 16 MiB and the warning level of 64 MiB, which is
    // what makes the expected state "LOW"; 32 of 128 MiB gives the 25 percent.
    return WriteSnapshot(out_, root_, "2.0.0", "abc123", "unknown", 16 * MiB, 64 * MiB,
                         SnapshotEnv{[now] { return now; }, [](const std::string&) {
                                       return base::Result<diskfree::Stats>(diskfree::Stats{32 * MiB, 128 * MiB, 9});
                                     }});
  }
  std::string Folder() const { return out_ + "/mizo-support-20261216T093000"; }

  std::string tmp_, root_, out_;
};

TEST_F(SnapshotTest, WritesTheFourFiles) {
  Put("intents/ABC.json",
      R"({"uid":"ABC","sessionId":7,"requestId":"req-1","requestHash":"00ff","timestamp":"2026-12-16T09:29:59.5Z",)"
      R"("state":"SIGN_STARTED","sdcTime":"2026-12-16T09:29:59.5Z","preSignTotalCounter":41,"request":{"a":1}})");
  // Not JSON, so intents.json has no entry for it, yet info.json still counts it and lists BAD
  // among the intents.
  Put("intents/BAD.json", "{not json");
  // The storage report lists this intent as DEF, after its file name, while intents.json shows
  // DEF2, the uid from its content.
  Put("intents/DEF.json",
      R"({"uid":"DEF","uid":"DEF2","state":"AMBIGUOUS","totalCounter":12345678901234567890,"Timestamp":"x"})");
  // Of the three files put under quarantine/ABC, only the one ending in .state is expected in
  // quarantine.json, and the report counts them as one quarantined item.
  Put("quarantine/ABC/ABC-ABC-0.json", "{}");
  Put("quarantine/ABC/ABC-ABC-0.json.state",
      R"({"state":"QUARANTINED","attemptCount":1,"reason":"a<b"})");
  Put("quarantine/ABC/notes.txt", "skipped");
  Put("logs/mizo.log", "{\"event\":\"A\"}\n{\"event\":\"B\"}\n");

  auto dir = Snapshot();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  ASSERT_EQ(*dir, Folder());
  EXPECT_EQ(ModeOf(*dir), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no particular order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"info.json", "intents.json", "quarantine.json", "recent-log.jsonl"}));
  for (const std::string& n : names) EXPECT_EQ(ModeOf(*dir + "/" + n), 0600u) << n;

  // The temporary root differs on each run and is spliced into the expected text. The 28 log bytes
  // are two lines of 14, each 13 characters and a newline.
  EXPECT_EQ(Read(*dir + "/info.json"), R"({
  "version": "2.0.0",
  "commit": "abc123",
  "buildTime": "unknown",
  "takenAt": "2026-12-16T09:30:00Z",
  "storage": {
    "root": ")" + root_ + R"(",
    "state": "LOW",
    "freeBytes": 33554432,
    "totalBytes": 134217728,
    "freePercent": 25,
    "auditPendingCount": 0,
    "quarantineCount": 1,
    "intentCount": 3,
    "intentUids": [
      "ABC",
      "BAD",
      "DEF"
    ],
    "tempFiles": 0,
    "logBytes": 28
  }
})");
  // Numbers pass through a 64-bit float; the later duplicate wins; names match exactly.
  EXPECT_EQ(Read(*dir + "/intents.json"), R"([
  {
    "preSignTotalCounter": 41,
    "requestId": "req-1",
    "state": "SIGN_STARTED",
    "timestamp": "2026-12-16T09:29:59.5Z",
    "totalCounter": null,
    "uid": "ABC"
  },
  {
    "preSignTotalCounter": null,
    "requestId": null,
    "state": "AMBIGUOUS",
    "timestamp": null,
    "totalCounter": 12345678901234567000,
    "uid": "DEF2"
  }
])");
  // The state file's content keeps its own key order, unlike the sorted keys of intents.json, but
  // it is indented anew and its "<" is written as an escape.
  EXPECT_EQ(Read(*dir + "/quarantine.json"), R"({
  "ABC/ABC-ABC-0.json.state": {
    "state": "QUARANTINED",
    "attemptCount": 1,
    "reason": "a\u003cb"
  }
})");
  // One newline is added after the tail, so a log that already ends in a newline ends in two.
  EXPECT_EQ(Read(*dir + "/recent-log.jsonl"), "{\"event\":\"A\"}\n{\"event\":\"B\"}\n\n");
}

// With nothing to list, the two optional lists are missing from info.json, while the other files
// still hold an empty array and an empty object.
TEST_F(SnapshotTest, EmptyDataDirectory) {
  auto dir = Snapshot();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  const std::string info = Read(*dir + "/info.json");
  EXPECT_EQ(info.find("auditPerUid"), std::string::npos);
  EXPECT_EQ(info.find("intentUids"), std::string::npos);
  EXPECT_EQ(Read(*dir + "/intents.json"), "[]");
  EXPECT_EQ(Read(*dir + "/quarantine.json"), "{}");
}

// A state file far larger than any the service writes is not copied in,
// like one that cannot be read.
TEST_F(SnapshotTest, OversizedStateFileIsLeftOut) {
  // The content is valid JSON with 102400 filler characters, so only its size can keep it out. The
  // snapshot still succeeds, unlike with a small file that is not JSON.
  Put("quarantine/ABC/ABC-ABC-0.json.state", R"({"state":"QUARANTINED","reason":")" + std::string(100 << 10, 'x') + "\"}");
  auto dir = Snapshot();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(Read(*dir + "/quarantine.json"), "{}");
}

// A missing logs folder gives "{}" and a newline, but a folder without mizo.log gives an empty
// file, even when a rotated log lies there. In the filter case the plain words "a secret word"
// stay, while the quoted key "Secret" drops its line.
TEST_F(SnapshotTest, LogTailVariants) {
  struct Case {
    const char* name;
    std::function<void(SnapshotTest&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no logs folder", [](SnapshotTest&) {}, "{}\n"},
      {"empty logs folder", [](SnapshotTest& t) { fs::create_directories(t.root_ + "/logs"); }, ""},
      {"no current log", [](SnapshotTest& t) { t.Put("logs/mizo.log.20261215T000000.000", "{}\n"); }, ""},
      {"lines mentioning secrets are left out",
       [](SnapshotTest& t) {
         // The literal with the Kelvin sign is split because a hex escape takes in all hex digits
         // that follow, so the "e" of "en" would become part of it.
         t.Put("logs/mizo.log",
               "keep 1\n"
               "x TOKEN y\n"
               "TaxCoreAuthenticationToken=abc\n"
               "my Password\n"
               "{\"Secret\":1}\n"
               "a secret word\n"
               "Bearer x\n"
               "AUTHORIZATION\n"
               "-----BEGIN CERTIFICATE-----\n"
               "to\xE2\x84\xAA" "en\n"  // with the Kelvin sign, lower-cased like Go
               "partial line");
       },
       "keep 1\na secret word\npartial line\n"},
  };
  for (const Case& c : cases) {
    // Only the data directory is reset. The output folder stays and, with the same clock, is
    // reused, so each case also shows that the previous case's log file was fully replaced.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.setup(*this);
    auto dir = Snapshot();
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().Message();
    EXPECT_EQ(Read(*dir + "/recent-log.jsonl"), c.want) << c.name;
  }
}

TEST_F(SnapshotTest, LongLogIsCutAtAWholeLine) {
  // 3 MiB of numbered lines of 64 bytes each.
  std::string log;
  // The loop ends at exactly 49152 lines, because 3 MiB is a multiple of the 64-byte line.
  for (int i = 0; log.size() < 3 * MiB; ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + "}";
    line.resize(63, ' ');
    log += line + "\n";
  }
  Put("logs/mizo.log", log);
  auto dir = Snapshot();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  const std::string tail = Read(*dir + "/recent-log.jsonl");

  const std::string last2 = log.substr(log.size() - 2 * MiB);
  const std::string want = last2.substr(last2.find('\n') + 1) + "\n";
  EXPECT_EQ(tail.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MiB each.
  EXPECT_TRUE(tail == want);
  EXPECT_TRUE(tail.starts_with("{\"n\":")) << tail.substr(0, 70);
  EXPECT_TRUE(tail.ends_with("\n\n"));
}

TEST_F(SnapshotTest, ForbiddenContentDeletesTheFolder) {
  // The reason text is copied into quarantine.json as it stands, so the bearer value gets as far
  // as the final scan. Only the snapshot folder is removed, not the output directory around it.
  Put("quarantine/ABC/ABC-ABC-0.json.state", R"({"state":"QUARANTINED","reason":"got Bearer abc"})");
  auto dir = Snapshot();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(),
            "support snapshot aborted: forbidden content detected in " + Folder() + "/quarantine.json");
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_TRUE(fs::exists(out_));
}

TEST_F(SnapshotTest, StateFileThatIsNotJSONFailsTheSnapshot) {
  Put("quarantine/ABC/ABC-ABC-0.json.state", "{broken");
  auto dir = Snapshot();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().Message().find("json: error calling MarshalJSON for type json.RawMessage"),
            std::string::npos)
      << dir.error().Message();
  // What was written stays; nothing after the failure was.
  EXPECT_TRUE(fs::exists(Folder() + "/info.json"));
  // Shows the order of writing: the info and intents files are complete before the quarantine file
  // is encoded, and the failed encoding leaves no partial file.
  EXPECT_TRUE(fs::exists(Folder() + "/intents.json"));
  EXPECT_FALSE(fs::exists(Folder() + "/quarantine.json"));
}

TEST_F(SnapshotTest, FailedSnapshotNeverKeepsASecret) {
  // This value is already in intents.json when the broken state file stops the snapshot. The
  // caller still gets the JSON error, but the folder must be gone.
  Put("intents/ABC.json", R"({"uid":"ABC","requestId":"Authorization: abc"})");
  Put("quarantine/ABC/ABC-ABC-0.json.state", "{broken");
  auto dir = Snapshot();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().Message().find("json: error calling MarshalJSON"), std::string::npos)
      << dir.error().Message();
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(SnapshotTest, SameSecondReusesTheFolder) {
  Put("logs/mizo.log", "first\n");
  auto first = Snapshot();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::ofstream(*first + "/ui-state.json") << "{}";  // added by a caller afterwards
  Put("logs/mizo.log", "second\n");
  // 999 ms later is still the same second, since the name cuts the fraction off; a full second
  // later gives a new folder. The caller's extra file shows that reuse does not empty the folder.
  auto second = Snapshot(kNow.Add(999 * base::Millisecond));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Read(*second + "/recent-log.jsonl"), "second\n\n");
  EXPECT_TRUE(fs::exists(*second + "/ui-state.json"));

  auto next = Snapshot(kNow.Add(base::Second));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, out_ + "/mizo-support-20261216T093001");
}

// A folder with the predictable name that someone else may have prepared
// is not written into.
TEST_F(SnapshotTest, RefusesUnsafeExistingFolders) {
  // Both link targets lie outside out_, so they survive the cleanup between cases and can be
  // checked for changes after each one.
  const std::string target = tmp_ + "/victim";
  std::ofstream(target) << "precious";
  const std::string other = tmp_ + "/elsewhere";
  fs::create_directories(other);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // part of the error text
  };
  std::vector<Case> cases = {
      {"symlinked file",
       [&] {
         fs::create_directories(Folder());
         fs::permissions(Folder(), fs::perms::owner_all);
         fs::create_symlink(target, Folder() + "/info.json");
       },
       "info.json: it is a symbolic link"},
      {"folder writable by others",
       [&] {
         fs::create_directories(Folder());
         // Set explicitly because the umask would normally take write permission away from a newly
         // created folder.
         fs::permissions(Folder(), fs::perms::all);
       },
       "is writable by other users (mode 0777)"},
      {"folder is a link",
       [&] {
         fs::create_directories(out_);
         fs::create_directory_symlink(other, Folder());
       },
       "exists and is not a directory"},
  };
  // Only root may give a folder to another user, so the case is added only then. Its mode stays
  // 0700, leaving the owner as the sole reason to refuse.
  if (::geteuid() == 0) {
    cases.push_back({"folder of another user",
                     [&] {
                       fs::create_directories(Folder());
                       fs::permissions(Folder(), fs::perms::owner_all);
                       ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
                     },
                     "belongs to another user (uid 65534)"});
  }
  for (const Case& c : cases) {
    // remove_all deletes a symbolic link without following it, so the linked folder itself stays.
    fs::remove_all(out_);
    c.prepare();
    auto dir = Snapshot();
    ASSERT_FALSE(dir.has_value()) << c.name;
    EXPECT_NE(dir.error().Message().find(c.want), std::string::npos) << c.name << ": " << dir.error().Message();
    EXPECT_EQ(Read(target), "precious") << c.name;
    EXPECT_TRUE(fs::is_empty(other)) << c.name;
  }
}

}  // namespace
}  // namespace mizo::diag
