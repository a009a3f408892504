/*
 * Runs the recorder against real files in a temporary folder and compares status JSON, listings
 * and file contents with exact expected text. The fixture's Make builds the Recorder with a clock
 * that reads now_, so a test decides the next session id by moving now_ between two Start calls.
 * The usual path is Make, Start, Write, then Stop or Status, after which the file is read back
 * from disk. The last test needs no recorder and encodes one filled Transaction directly.
 */
#include "internal/analyzertrace/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/tempdir.h"

namespace mizo::analyzertrace {
namespace {

namespace fs = std::filesystem;

// An encoding failure turns into "?", which equals no JSON the tests expect, so it shows up as a
// failed comparison instead of a read of a missing value.
std::string StatusJSON(const Status& s) {
  base::json::Writer w;
  WriteJSON(w, s);
  return w.Finish().value_or("?");
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recorder on a folder that does not exist yet, with a clock the test
// moves.
class TraceRecorder : public ::testing::Test {
 protected:
  // Zero for cap or keep selects the recorder's defaults. The clock captures this and reads now_
  // at each call, so later changes to now_ reach a recorder already built. A second Make destroys
  // the first Recorder and leaves references to it dangling.
  Recorder& Make(int64_t cap = 0, int keep = 0) {
    rec_ = std::make_unique<Recorder>(Options{
        .Dir = dir(), .MaxFileBytes = cap, .KeepSessions = keep, .Now = [this] { return now_; }});
    return *rec_;
  }
  std::string dir() const { return tmp_ / "analyzer"; }
  // Takes a session id such as 2026-12-17T09-30-00. The ID in a listing, which Resolve expects, is
  // the whole file name instead.
  std::string file(std::string_view id) const { return dir() + "/analyzer-session-" + std::string(id) + ".jsonl"; }
  // AnalyzerSessionID stays empty because the recorder fills it in. BodyLength is read from
  // tx.RawBody after the move, since body no longer holds the text by then.
  static Transaction Tx(std::string body = "{}") {
    Transaction tx;
    tx.Timestamp = base::Date(2026, 12, 17, 9, 30, 0, 120000000, base::Location::UTC());
    tx.TraceID = "0123456789abcdef";
    tx.Method = "POST";
    tx.Path = "/api/v3/invoices";
    tx.RawBody = std::move(body);
    tx.BodyLength = static_cast<int64_t>(tx.RawBody.size());
    return tx;
  }

  // Members are destroyed in reverse order, so rec_ goes first, while now_, which its clock reads,
  // and the folder of its files still exist.
  testing::TempDir tmp_{"mizo-trace"};
  base::Time now_ = base::Date(2026, 12, 17, 9, 30, 0, 500000000, base::Location::UTC());
  std::unique_ptr<Recorder> rec_;
};

// The cap of 0 is reported as the default in force, 32 << 20 = 33554432. Neither building the
// recorder nor asking for its status or listing creates the folder; that is left to Start.
TEST_F(TraceRecorder, StatusBeforeAnySessionAndWithoutFolder) {
  Recorder& r = Make();
  EXPECT_FALSE(r.Active());
  EXPECT_EQ(StatusJSON(r.Status()), R"({"active":false,"count":0,"maxFileBytes":33554432})");
  EXPECT_TRUE(r.List().empty());
  base::json::Writer w;
  WriteJSON(w, r.List());
  EXPECT_EQ(w.Finish().value_or("?"), "null");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(TraceRecorder, StartWritesStopsAndKeepsTheLastSession) {
  Recorder& r = Make();
  auto started = r.Start();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(StatusJSON(*started),
            R"({"active":true,"sessionId":"2026-12-17T09-30-00","count":0,)"
            R"("file":"analyzer-session-2026-12-17T09-30-00.jsonl","startedAt":"2026-12-17T09:30:00Z",)"
            R"("maxFileBytes":33554432})");
  // Only the owner may read or write a session file, since its lines hold whole request bodies.
  struct stat st {};
  ASSERT_EQ(::stat(file("2026-12-17T09-30-00").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start while recording changes nothing.
  ASSERT_TRUE(r.Write(Tx()));
  // Five seconds on, a new session would be called 2026-12-17T09-30-05, so the unchanged id below
  // proves that Start did not open one.
  now_ = now_.Add(5 * base::Second);
  auto again = r.Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SessionID, "2026-12-17T09-30-00");
  EXPECT_EQ(again->Count, 1);
  EXPECT_EQ(r.List().size(), 1u);

  // Stop answers the state before it; Status afterwards keeps id and count.
  Status stopped = r.Stop();
  EXPECT_TRUE(stopped.Active);
  EXPECT_EQ(stopped.File, "analyzer-session-2026-12-17T09-30-00.jsonl");
  EXPECT_EQ(StatusJSON(r.Status()),
            R"({"active":false,"sessionId":"2026-12-17T09-30-00","count":1,"maxFileBytes":33554432})");
  EXPECT_FALSE(r.Active());
  ASSERT_TRUE(r.Write(Tx()));  // dropped
  EXPECT_EQ(r.Status().Count, 1);
  // The compiler may evaluate the two arguments in either order. The result is the same, because a
  // Stop without a running session changes nothing.
  EXPECT_EQ(StatusJSON(r.Stop()), StatusJSON(r.Status()));  // a stop without a session

  // One line only, as the Write after Stop was dropped. Empty texts such as query are left out,
  // while contentLength keeps its default of -1 and the response is written even when there was no
  // answer. The fraction of 120000000 ns loses its trailing zeros and becomes .12.
  const std::string text = Slurp(file("2026-12-17T09-30-00"));
  EXPECT_EQ(text,
            R"({"timestamp":"2026-12-17T09:30:00.12Z","traceId":"0123456789abcdef",)"
            R"("analyzerSessionId":"2026-12-17T09-30-00","method":"POST","path":"/api/v3/invoices",)"
            R"("contentLength":-1,"bodyPresent":true,"bodyLength":2,"rawBody":"{}",)"
            R"("response":{"status":0,"body":"","length":0,"durationMs":0}})"
            "\n");
}

TEST_F(TraceRecorder, RestartWithinTheSecondAppendsToTheSameFile) {
  Recorder& r = Make();
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(r.Write(Tx()));
  ASSERT_TRUE(r.Write(Tx()));
  r.Stop();
  // The clock goes from 09:30:00.5 to 09:30:00.9, and the id drops the fraction, so both sessions
  // share one name. Count starts again at 0 for the second session while the file goes on growing:
  // two lines from the first and one from the second make three.
  now_ = now_.Add(400 * base::Millisecond);  // 09:30:00.9
  auto second = r.Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SessionID, "2026-12-17T09-30-00");
  EXPECT_EQ(second->Count, 0);
  ASSERT_TRUE(r.Write(Tx()));
  EXPECT_EQ(r.Status().Count, 1);
  const std::string text = Slurp(file("2026-12-17T09-30-00"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(r.List().size(), 1u);
}

TEST_F(TraceRecorder, CapKeepsTheCrossingLineWholeAndDropsTheRest) {
  // With a cap of 100 bytes, the first line, whose body alone is 300, crosses it at once. It must
  // still be written whole with its newline, or the file would end in a broken line.
  Recorder& r = Make(100);
  ASSERT_TRUE(r.Start());
  Transaction big = Tx(std::string(300, 'x'));
  ASSERT_TRUE(r.Write(big));
  const std::string first = Slurp(file("2026-12-17T09-30-00"));
  EXPECT_GT(first.size(), 300u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  ASSERT_TRUE(r.Write(Tx()));  // silently dropped
  EXPECT_EQ(Slurp(file("2026-12-17T09-30-00")), first);
  EXPECT_EQ(r.Status().Count, 1);
  EXPECT_EQ(r.Status().MaxFileBytes, 100);

  // A new session has a fresh budget.
  r.Stop();
  // One minute later the id is 2026-12-17T09-31-00, hence another file, and the bytes counted
  // against the cap start from zero.
  now_ = now_.Add(base::Minute);
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(r.Write(Tx()));
  EXPECT_EQ(r.Status().Count, 1);
}

TEST_F(TraceRecorder, EleventhSessionPrunesTheOldestByModificationTime) {
  fs::create_directories(dir());
  // Ten files whose modification times run against their names; one of
  // them is no trace at all but carries the prefix.
  const base::Time base_time = base::Date(2026, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  std::vector<std::string> names;
  // File i gets the time 10 - i hours after midnight: names[0] has 10:00 and is the newest,
  // names[9] has 01:00 and is the oldest. Sorting by name would give the opposite order, so a
  // listing or pruning that used names would fail here.
  for (int i = 0; i < 10; ++i) {
    std::string name = i == 4 ? "analyzer-session-notes.txt" : "analyzer-session-2026-01-0" + std::to_string(i) + ".jsonl";
    // The temporary stream is closed at the end of this statement. A write flushed after utime
    // would replace the modification time set below.
    std::ofstream(dir() + "/" + name) << "{}\n";
    const time_t t = static_cast<time_t>(base_time.Unix() + (10 - i) * 3600);
    utimbuf times{t, t};
    ASSERT_EQ(::utime((dir() + "/" + name).c_str(), &times), 0);
    names.push_back(name);
  }
  std::ofstream(dir() + "/other.jsonl") << "{}\n";
  fs::create_directories(dir() + "/analyzer-session-folder");

  Recorder& r = Make();
  std::vector<FileInfo> listed = r.List();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front().Name, names[0]);  // newest first
  EXPECT_EQ(listed.back().Name, names[9]);
  EXPECT_EQ(listed.front().ID, listed.front().Name);
  EXPECT_EQ(listed.front().Size, 3);

  // The new file is the eleventh with the prefix, so one has to go: names[9], although its name
  // sorts after the other dated ones from January. The file without the prefix and the folder with
  // it do not count towards the ten and are left alone.
  ASSERT_TRUE(r.Start());
  listed = r.List();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front().Name, "analyzer-session-2026-12-17T09-30-00.jsonl");
  EXPECT_FALSE(fs::exists(dir() + "/" + names[9]));
  EXPECT_TRUE(fs::exists(dir() + "/" + names[8]));
  EXPECT_TRUE(fs::exists(dir() + "/other.jsonl"));
  EXPECT_TRUE(fs::exists(dir() + "/analyzer-session-folder"));
}

TEST_F(TraceRecorder, ResolveFindsOnlyListedSessionFiles) {
  Recorder& r = Make();
  ASSERT_TRUE(r.Start());
  // Both files made here exist on disk, so their refusal below comes from the name check and not
  // from a missing file.
  fs::create_directories(dir() + "/sub");
  std::ofstream(dir() + "/sub/analyzer-session-x.jsonl") << "{}\n";
  std::ofstream(tmp_ / "analyzer-session-outside.jsonl") << "{}\n";

  const std::string id = "analyzer-session-2026-12-17T09-30-00.jsonl";
  EXPECT_EQ(r.Resolve(id), dir() + "/" + id);
  for (std::string_view bad : {"", "/", "\\", "..", "a..b", "analyzer-session-..", "../analyzer-session-outside.jsonl",
                               "sub/analyzer-session-x.jsonl", "analyzer-session-a\\b", "other.jsonl",
                               "analyzer-session-missing.jsonl"}) {
    EXPECT_EQ(r.Resolve(bad), std::nullopt) << bad;
  }
}

TEST_F(TraceRecorder, StartFailsWhenTheFolderCannotBeMade) {
  // A regular file takes the folder's path, so creating the folder fails. The failed Start must
  // leave no session id behind, and List treats the unreadable folder as empty.
  std::ofstream(dir()) << "a file where the folder should be";
  Recorder& r = Make();
  auto started = r.Start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(r.Active());
  EXPECT_EQ(r.Status().SessionID, "");
  EXPECT_TRUE(r.List().empty());
}

TEST(TraceTransaction, EncodesEveryKeyInOrder) {
  Transaction tx;
  // 10:30 in a zone one hour ahead of UTC has to come out as 09:30Z, and a whole second is written
  // without a fraction.
  tx.Timestamp = base::Date(2026, 12, 17, 10, 30, 0, 0, base::Location::Fixed("", 3600));
  tx.TraceID = "00ff00ff00ff00ff";
  tx.AnalyzerSessionID = "s";
  tx.Method = "POST";
  tx.Path = "/api/v3/invoices";
  tx.Query = "a=1";
  tx.RemoteAddr = "127.0.0.1:4000";
  tx.ContentType = "application/json";
  tx.ContentLength = 9;
  tx.RequestID = "r1";
  tx.BodyLength = 9;
  tx.BodyTruncated = true;
  tx.RawBody = "<a>&\xff";
  tx.RawBodySha256 = "ab";
  // The map sorts its keys, so Accept is written before User-Agent whatever the order here.
  tx.Headers = {{"User-Agent", "pos"}, {"Accept", "*/*"}};
  tx.Response = {.Status = 400, .ContentType = "application/json; charset=utf-8", .Body = "\"2805\"", .DurationMs = 3};
  InvoiceAnalysis a;
  a.DuplicateCaseCollision = true;
  a.OfficialErrorCode = "2805";
  a.Diagnosis.JSONSyntaxValid = true;
  a.Diagnosis.InvoiceType = "Normal";
  a.Diagnosis.ItemsCount = 2;
  a.Diagnosis.FieldIssues = {{.Field = "items[0].name", .Reason = "max_length", .Value = "", .Actual = "2049", .Max = "2048"}};
  tx.Analysis = a;
  auto line = Encode(tx);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"timestamp":"2026-12-17T09:30:00Z","traceId":"00ff00ff00ff00ff","analyzerSessionId":"s",)"
            R"("method":"POST","path":"/api/v3/invoices","query":"a=1","remoteAddr":"127.0.0.1:4000",)"
            R"("contentType":"application/json","contentLength":9,"requestId":"r1","bodyPresent":true,)"
            R"("bodyLength":9,"bodyTruncated":true,"rawBody":"\u003ca\u003e\u0026\ufffd","rawBodySha256":"ab",)"
            R"("headers":{"Accept":"*/*","User-Agent":"pos"},)"
            R"("response":{"status":400,"contentType":"application/json; charset=utf-8","body":"\"2805\"",)"
            R"("length":6,"durationMs":3},)"
            R"("invoiceAnalysis":{"jsonSyntaxValid":true,"duplicateCaseCollision":true,"unknownFieldsPresent":false,)"
            R"("officialErrorCode":"2805","invoiceType":"Normal","itemsCount":2,"paymentsCount":0,)"
            R"("hasBuyerId":false,"hasReferentDocument":false,)"
            R"("fieldIssues":[{"field":"items[0].name","reason":"max_length","actual":"2049","max":"2048"}]}})");
}

}  // namespace
}  // namespace mizo::analyzertrace
