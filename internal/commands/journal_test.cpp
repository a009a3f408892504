/*
 * Drives the command journal in a temporary folder with a clock the tests move by hand, then reads
 * the entry files back to compare what is on disk with what the calls returned. Entries go through
 * Receive or Execute, then MarkReported, then List. States that a crash or damage would leave are
 * made by writing the files directly. Run functions count their calls, because the main promise
 * under test is that a payload runs at most once, also when two threads offer it.
 */
#include "internal/commands/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "testing/tempdir.h"

namespace mizo::commands {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Command and not in the unnamed one below. The type is cast to int because a uint8_t would be
// printed as a character.
void PrintTo(const Command& c, std::ostream* os) {
  *os << "{" << c.CommandID << " type " << int(c.Type) << " payload " << c.Payload << " uid " << c.UID
      << " received " << c.ReceivedAt << " reported " << c.ReportedAt << " " << c.State << " " << c.Result << "}";
}

namespace {

namespace fs = std::filesystem;

// Several tests spell this UID out in folder names and expected JSON, so changing it here means
// changing it there too.
constexpr std::string_view kUID = "TEST0001";

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and the
// clock at its first value.
class CommandJournal : public ::testing::Test {
 protected:
  CommandJournal() {
    journal_.Layout.Root = dir_.path();
    // The lambda reads clock_ at each call, so moving clock_ in a test takes effect at once, also
    // for copies of the journal. Those copies must not outlive the fixture.
    journal_.Now = [this] { return clock_; };
  }

  // ReceivedAt and State are left empty, as for a command that has just arrived; the journal fills
  // them in.
  static Command Incoming(std::string id, std::string payload, std::uint8_t type = 1) {
    return Command{.CommandID = std::move(id), .Type = type, .Payload = std::move(payload),
                   .UID = std::string(kUID)};
  }
  // A run that counts its calls and succeeds.
  RunFunc Counting(int* runs) {
    // Only the pointer is captured, so the caller's counter must outlive the returned function.
    return [runs](const Command&) -> base::Result<std::string> {
      ++*runs;
      return std::string(R"({"applied":true})");
    };
  }
  // Built by hand and not through Journal::Path, so a change of the file layout makes the tests
  // fail instead of being followed silently.
  std::string FileOf(std::string_view id) const {
    return dir_.path() + "/commands/" + std::string(kUID) + "/" + std::string(id) + ".json";
  }
  // A missing or unreadable file reads as empty text.
  std::string Read(std::string_view id) const {
    auto data = base::ReadFile(FileOf(id));
    return data ? *data : "";
  }

  mizo::testing::TempDir dir_{"journal"};
  // The half second shows that fractions of a second are stored; in the file it appears as .5.
  base::Time clock_ = base::Date(2026, 12, 17, 10, 0, 0, 500000000, base::Location::UTC());
  Journal journal_;
};

TEST_F(CommandJournal, NewEntryFileHasZeroReportTimeAndNoResult) {
  EntryResult r = journal_.Receive(Incoming("c1", R"({"a": 1})"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.entry.State, StateReceived);
  // The whole text is compared, which pins the member order as well. The blank in the payload is
  // gone, because the file keeps the compact form.
  EXPECT_EQ(Read("c1"),
            R"({"commandId":"c1","type":1,"payload":{"a":1},"uid":"TEST0001",)"
            R"("receivedAt":"2026-12-17T10:00:00.5Z","reportedAt":"0001-01-01T00:00:00Z","state":"RECEIVED"})");

  // Without a payload the file says null.
  ASSERT_FALSE(journal_.Receive(Incoming("c2", "")).Err);
  EXPECT_NE(Read("c2").find(R"("payload":null)"), std::string::npos);
}

TEST_F(CommandJournal, ReceiveReturnsTheStoredEntryUnchanged) {
  ASSERT_FALSE(journal_.Receive(Incoming("c1", R"("x")")).Err);
  const std::string before = Read("c1");
  clock_ = clock_.Add(std::chrono::hours(1));
  // Payload, type and time all differ from the first offer, yet the stored entry wins: Receive
  // does not compare payloads, only Execute does.
  EntryResult again = journal_.Receive(Incoming("c1", R"("other")", 7));
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.entry.Payload, R"("x")");
  EXPECT_EQ(again.entry.Type, 1);
  // Byte for byte the same, so the second offer did not even renew the receipt time.
  EXPECT_EQ(Read("c1"), before);
}

TEST_F(CommandJournal, SamePayloadRunsOnceChangedPayloadRunsAgain) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool runs_again;
  };
  // Payloads are compared by meaning only as far as blanks and null go: blanks between tokens do
  // not matter, and an absent payload equals null. Any other difference counts as a new command.
  const std::vector<Case> cases = {
      {"same text", R"({"a":1})", R"({"a":1})", false},
      {"same after compaction", R"({"a":1})", "{ \"a\" : 1 }", false},
      {"absent then null", "", "null", false},
      {"null then absent", "null", "", false},
      {"changed", R"({"a":1})", R"({"a":2})", true},
      {"absent then value", "", R"("x")", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id of its own for each case keeps the entries of earlier cases out of the comparison.
    const std::string id = "cmd" + std::to_string(n++);
    int runs = 0;
    EntryResult first = journal_.Execute(Counting(&runs), Incoming(id, c.first));
    ASSERT_FALSE(first.Err) << first.Err.Message();
    ASSERT_EQ(first.entry.State, StateExecuted);
    // Reporting the first outcome sets ReportedAt, so that a rerun can be seen to clear it.
    ASSERT_TRUE(journal_.MarkReported(first.entry));

    // Taken from the file and not from first.entry, because the second call also returns what it
    // decodes from the file.
    const Command stored = journal_.Load(kUID, id).entry;
    // Without this step a fresh entry would carry the same receipt time as the old one and could
    // not be told from it.
    clock_ = clock_.Add(std::chrono::seconds(1));
    EntryResult second = journal_.Execute(Counting(&runs), Incoming(id, c.second));
    ASSERT_FALSE(second.Err) << second.Err.Message();
    if (c.runs_again) {
      EXPECT_EQ(runs, 2);
      EXPECT_EQ(second.entry.State, StateExecuted);
      EXPECT_TRUE(second.entry.ReportedAt.IsZero()) << "the old report time is gone";
      EXPECT_TRUE(second.entry.ReceivedAt.Equal(clock_));
    } else {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(second.entry, stored);
    }
  }
}

TEST_F(CommandJournal, StoredOutcomesAreNotRunAgain) {
  for (std::string_view state : {StateExecuted, StateFailed, StateReported, StateExecuting}) {
    SCOPED_TRACE(state);
    const std::string id = "stored-" + std::string(state);
    Command stored = Incoming(id, R"("p")");
    stored.State = std::string(state);
    ASSERT_FALSE(journal_.Receive(stored).Err);
    // Receive stores RECEIVED; put the wanted state on disk as a crash left it.
    std::string text = Read(id);
    // The search is case-sensitive: it passes over the key receivedAt, and none of the ids
    // contains the capital form, so the first match is the state value. 8 is the length of
    // RECEIVED.
    text.replace(text.find("RECEIVED"), 8, state);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Execute reads it.
    std::ofstream(FileOf(id), std::ios::trunc) << text;

    int runs = 0;
    EntryResult r = journal_.Execute(Counting(&runs), Incoming(id, R"("p")"));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(r.entry.State, state);
    // Nothing was saved either: an entry that is not run again keeps its file unchanged.
    EXPECT_EQ(Read(id), text);
  }
  // An EXECUTING entry is left alone even when the payload changed.
  int runs = 0;
  // Uses the entry left by the last pass of the loop. Execute looks at EXECUTING before it
  // compares payloads, since the interrupted run may already have had its effect.
  EntryResult r = journal_.Execute(Counting(&runs), Incoming("stored-EXECUTING", R"("new")"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(r.entry.State, StateExecuting);
}

TEST_F(CommandJournal, RunIsSavedExecutingBeforeItStarts) {
  std::string seen;
  EntryResult r = journal_.Execute(
      [&](const Command& c) -> base::Result<std::string> {
        EXPECT_EQ(c.State, StateExecuting);
        // Read from inside the run, this is the file a crash at this moment would leave behind.
        seen = Read("c1");
        return std::string("{}");
      },
      Incoming("c1", ""));
  ASSERT_FALSE(r.Err);
  EXPECT_NE(seen.find(R"("state":"EXECUTING")"), std::string::npos) << seen;
  // The closing brace is part of the searched text, so the result must also be the last member.
  EXPECT_NE(Read("c1").find(R"("state":"EXECUTED","result":{}})"), std::string::npos) << Read("c1");
}

TEST_F(CommandJournal, SecondOfferDuringRunDoesNotRunIt) {
  // started tells the test that the first run has begun, which means its EXECUTING entry is
  // already saved; release keeps that run open until the second offer has been answered.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int runs = 0;
  std::thread first([&] {
    journal_.Execute(
        [&](const Command&) -> base::Result<std::string> {
          ++runs;
          started.set_value();
          released.wait();
          return std::string("{}");
        },
        Incoming("c1", R"("p")"));
  });
  started.get_future().wait();
  int second_runs = 0;
  // This call needs the card's lock while the first run is still waiting. If Execute held the lock
  // during a run, the test would hang here instead of failing.
  EntryResult second = journal_.Execute(Counting(&second_runs), Incoming("c1", R"("p")"));
  release.set_value();
  // The first thread writes runs and the final entry, so both may be read only after the join.
  first.join();
  EXPECT_FALSE(second.Err);
  EXPECT_EQ(second.entry.State, StateExecuting);
  EXPECT_EQ(second_runs, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(journal_.Load(kUID, "c1").entry.State, StateExecuted);
}

TEST_F(CommandJournal, FailingRunIsRecordedNotReturned) {
  EntryResult r = journal_.Execute(
      [](const Command&) -> base::Result<std::string> { return base::Fail(base::New(R"(bad "payload")")); },
      Incoming("c1", ""));
  // Err stands for trouble with the journal itself; the failure of the run is found only in the
  // state and the result.
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.entry.State, StateFailed);
  // The quotes in the message are escaped, so the stored result stays valid JSON.
  EXPECT_EQ(r.entry.Result, R"({"error":"bad \"payload\""})");
  EXPECT_FALSE(r.entry.Succeeded());
  EXPECT_NE(Read("c1").find(R"("result":{"error":"bad \"payload\""})"), std::string::npos);
}

TEST_F(CommandJournal, Succeeded) {
  struct Case {
    std::string_view state;
    std::string result;
    bool want;
  };
  // The check looks for the word error with a quote on both sides. A value "error" therefore
  // counts as a failure even under another key, while "no errors" does not match. FAILED is never
  // a success, whatever its result says.
  const std::vector<Case> cases = {
      {StateExecuted, R"({"applied":true})", true},
      {StateReported, R"({"applied":true})", true},
      {StateExecuted, R"({"note":"error"})", false},  // the quoted word, wherever it is
      {StateExecuted, R"({"note":"no errors"})", true},
      {StateFailed, R"({"applied":true})", false},
      {StateReceived, "", false},
      {StateExecuting, "", false},
  };
  for (const Case& c : cases) {
    Command e{.State = std::string(c.state), .Result = c.result};
    EXPECT_EQ(e.Succeeded(), c.want) << c.state << " " << c.result;
  }
}

TEST_F(CommandJournal, MarkReported) {
  // These states are refused before the stored entry is looked up, so the commands need not exist,
  // and the refusal must not create their files.
  for (std::string_view state : {StateReceived, StateExecuting}) {
    Command e = Incoming("c-" + std::string(state), "");
    e.State = std::string(state);
    auto r = journal_.MarkReported(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "command c-" + std::string(state) + " not reportable");
    EXPECT_FALSE(fs::exists(FileOf(e.CommandID)));
  }

  int runs = 0;
  EntryResult done = journal_.Execute(Counting(&runs), Incoming("c1", ""));
  ASSERT_TRUE(journal_.MarkReported(done.entry));
  // MarkReported changes the caller's entry as well as the file, so the same object can be passed
  // again below.
  EXPECT_EQ(done.entry.State, StateReported);
  EXPECT_TRUE(done.entry.ReportedAt.Equal(clock_));
  EXPECT_EQ(journal_.Load(kUID, "c1").entry.State, StateReported);

  // Reporting again renews the time.
  clock_ = clock_.Add(std::chrono::seconds(90));
  // Accepted because REPORTED is itself reportable and the receipt time and payload still match
  // the file.
  ASSERT_TRUE(journal_.MarkReported(done.entry));
  EXPECT_TRUE(journal_.Load(kUID, "c1").entry.ReportedAt.Equal(clock_));
}

TEST_F(CommandJournal, MarkReportedLeavesAFresherEntryAlone) {
  int runs = 0;
  // A copy of the first outcome, as a task would hold it while its report is on the way.
  Command old = journal_.Execute(Counting(&runs), Incoming("c1", R"("a")")).entry;
  clock_ = clock_.Add(std::chrono::seconds(1));
  // The changed payload replaces the entry under the same id. Receipt time and payload now both
  // differ from old; either difference alone would be enough for the refusal.
  EntryResult fresh = journal_.Execute(Counting(&runs), Incoming("c1", R"("b")"));
  ASSERT_EQ(runs, 2);
  auto marked = journal_.MarkReported(old);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().Message(), "command c1 was received again while being reported");
  // Compares all fields, so the newer outcome is still EXECUTED and has no report time.
  EXPECT_EQ(journal_.Load(kUID, "c1").entry, fresh.entry);
}

TEST_F(CommandJournal, RefusesNamesBeforeTouchingFiles) {
  // The length 3 is needed for the name with a NUL: built from the plain literal, the string would
  // end after "a" and be a valid id.
  const std::vector<std::string> ids = {"a/b", "../x", std::string("a\0b", 3), ".tmp-123", ".", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    int runs = 0;
    EXPECT_TRUE(journal_.Receive(Incoming(id, "")).Err);
    EXPECT_TRUE(journal_.Execute(Counting(&runs), Incoming(id, "")).Err);
    EXPECT_TRUE(journal_.Load(kUID, id).Err);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(journal_.Receive(Incoming("", "")).Err.Message(), "command UID and ID required");
  Command no_uid = Incoming("c1", "");
  no_uid.UID.clear();
  EXPECT_EQ(journal_.Receive(no_uid).Err.Message(), "command UID and ID required");
  // For the ids that are not empty, the card's lock is taken before the name is checked, so this
  // also shows that locking leaves no commands folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() + "/commands")) << "nothing may have been created";
}

TEST_F(CommandJournal, UndecodableEntryFailsEveryTime) {
  // No entry has been received yet, so the folder has to be made by hand before a file can be put
  // into it.
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/commands/TEST0001", 0700));
  std::ofstream(FileOf("c1")) << "{not json";
  int runs = 0;
  // The second pass shows that the first neither removed nor replaced the file. Treating it as
  // missing would let a command run that may have run before.
  for (int i = 0; i < 2; ++i) {
    EntryResult r = journal_.Execute(Counting(&runs), Incoming("c1", ""));
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.entry, Command{});
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Read("c1"), "{not json");
}

TEST_F(CommandJournal, ListSkipsWhatIsNotAnEntry) {
  // The card has no folder yet, which is an empty list and not an error.
  auto none = journal_.List(kUID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  int runs = 0;
  // Stored before "a", so the order checked below comes from the file names and not from the order
  // of creation.
  ASSERT_FALSE(journal_.Execute(Counting(&runs), Incoming("b", "")).Err);
  ASSERT_FALSE(journal_.Receive(Incoming("a", "")).Err);
  const std::string dir = dir_.path() + "/commands/TEST0001";
  // The folder ending in .json and the two files without that ending are passed over without a
  // report; only a name that could be an entry is worth one.
  fs::create_directory(dir + "/sub.json");
  std::ofstream(dir + "/.tmp-4711") << "{}";
  std::ofstream(dir + "/notes.txt") << "{}";
  std::ofstream(dir + "/bad.json") << "[1,";
  // Neither waited on nor followed: reported as unreadable.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  // The target is a valid entry, so following the link would list "a" twice.
  fs::create_symlink(dir + "/a.json", dir + "/link.json");

  std::vector<std::pair<std::string, std::string>> corrupt;
  journal_.OnCorrupt = [&](const std::string& name, const base::Error& err) {
    corrupt.emplace_back(name, err.Message());
  };
  auto list = journal_.List(kUID);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].CommandID, "a");
  EXPECT_EQ((*list)[0].State, StateReceived);
  EXPECT_EQ((*list)[1].CommandID, "b");
  EXPECT_EQ((*list)[1].State, StateExecuted);
  // Three reports in name order: bad, fifo, link. Only the first was read at all and so has the
  // decode prefix; the other two fail on opening.
  ASSERT_EQ(corrupt.size(), 3u);
  EXPECT_EQ(corrupt[0].first, "bad.json");
  EXPECT_TRUE(corrupt[0].second.starts_with("decode: ")) << corrupt[0].second;
  EXPECT_EQ(corrupt[1].first, "fifo.json");
  EXPECT_EQ(corrupt[1].second, "open " + dir + "/fifo.json: not a regular file");
  EXPECT_EQ(corrupt[2].first, "link.json");
  EXPECT_EQ(corrupt[2].second, "open " + dir + "/link.json: symbolic link, not followed");
}

// Listed every cycle, a corrupt file is reported once for each form it
// takes (path, size, modification time), by every copy sharing the memo,
// and left in place.
TEST_F(CommandJournal, CorruptFileReportedOncePerIdentity) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/commands/TEST0001", 0700));
  const std::string bad = FileOf("bad");
  // Gives a time one hour back plus the given seconds, counted from the moment of the call.
  // Setting the times explicitly keeps the steps apart even when the writes follow each other
  // closely.
  const auto at = [](int seconds) {
    return fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds);
  };
  std::ofstream(bad) << "[1,";
  fs::last_write_time(bad, at(0));

  std::vector<std::string> reported;
  journal_.OnCorrupt = [&](const std::string& name, const base::Error& err) {
    reported.push_back(name + ": " + err.Message());
  };
  journal_.Reported = std::make_shared<CorruptReports>();
  // The copy shares the memo through its shared_ptr and reports into the same vector.
  const Journal copy = journal_;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t reports;  // in all, after ten listings
  };
  // "[1," has 3 bytes and "[1,2," has 5, so the size gives the second form away; "[3,4," also has
  // 5 and only its time differs. The corrupt file is removed before Receive, which would otherwise
  // fail on it. The last step is reported although a file like it was seen first, because the memo
  // keeps only the latest identity of a path.
  const Step steps[] = {
      {"first listings", [] {}, 1},
      {"listed again", [] {}, 1},
      {"longer", [&] { std::ofstream(bad) << "[1,2,"; fs::last_write_time(bad, at(0)); }, 2},
      {"same size, later", [&] { std::ofstream(bad) << "[3,4,"; fs::last_write_time(bad, at(1)); }, 3},
      {"whole again", [&] { fs::remove(bad); ASSERT_FALSE(journal_.Receive(Incoming("bad", "")).Err); }, 3},
      {"corrupt again as first seen", [&] { std::ofstream(bad) << "[1,"; fs::last_write_time(bad, at(0)); }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int i = 0; i < 10; ++i) {
      // Even passes use the journal and odd ones its copy, so a memo kept per copy would report
      // twice.
      auto list = (i % 2 == 0 ? journal_ : copy).List(kUID);
      ASSERT_TRUE(list) << list.error().Message();
    }
    EXPECT_EQ(reported.size(), step.reports);
  }
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(reported.back().starts_with("bad.json: decode: ")) << reported.back();
  EXPECT_EQ(Read("bad"), "[1,");

  // A journal with no memo of its own reports at every listing.
  Journal forgetful = journal_;
  // Drops the memo of this copy only. Its two listings add two reports to the four above, which
  // makes six.
  forgetful.Reported = nullptr;
  ASSERT_TRUE(forgetful.List(kUID));
  ASSERT_TRUE(forgetful.List(kUID));
  EXPECT_EQ(reported.size(), 6u);
}

TEST_F(CommandJournal, CorruptFileReportedOnceAcrossThreads) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/commands/TEST0001", 0700));
  std::ofstream(FileOf("bad")) << "{";
  // Atomic because OnCorrupt runs in the listing threads; if the memo failed, several would count
  // at once.
  std::atomic<int> reports{0};
  journal_.OnCorrupt = [&](const std::string&, const base::Error&) { ++reports; };
  journal_.Reported = std::make_shared<CorruptReports>();
  std::vector<std::thread> listers;
  for (int t = 0; t < 8; ++t) {
    // Each thread lists through its own copy, and the copies have only the memo in common. Eight
    // threads with 50 listings each make 400 chances to report, and checking and recording under
    // one lock lets a single one through.
    listers.emplace_back([j = journal_] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(j.List(kUID));
    });
  }
  for (std::thread& t : listers) t.join();
  EXPECT_EQ(reports.load(), 1);
}

TEST_F(CommandJournal, ReadsKeysInAnyCase) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/commands/TEST0001", 0700));
  // The keys vary in letter case, "extra" is unknown, and reportedAt and result are left out, none
  // of which may make decoding fail.
  std::ofstream(FileOf("c1")) << R"({"COMMANDID":"c1","Type":5,"PAYLOAD":[1, 2],"uid":"TEST0001",)"
                                 R"("receivedat":"2026-01-02T03:04:05Z","State":"FAILED","extra":1})";
  EntryResult r = journal_.Load(kUID, "c1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.entry.Type, 5);
  // Load returns the payload as written, with its blank; compaction happens only when an entry is
  // saved or payloads are compared.
  EXPECT_EQ(r.entry.Payload, "[1, 2]");
  EXPECT_EQ(r.entry.State, StateFailed);
  // A time missing from the file stays zero, which means not yet reported.
  EXPECT_TRUE(r.entry.ReportedAt.IsZero());
}

}  // namespace
}  // namespace mizo::commands
