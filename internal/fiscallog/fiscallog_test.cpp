/*
 * Runs the log against real files in a temporary folder and compares what is on disk with the
 * bytes, file names and modes expected. The fixture fixes the time zone and hands each logger a
 * clock that reads a field of the test, so time stamps and rotation names can be written out
 * literally. Many tests follow one path: prepare files with chosen contents and modification
 * times, open a logger, log events, close it, then read the folder back. Size limits of a few
 * bytes and events stamped on another day stand in for long running times. The last tests cover
 * redaction and the suppressor that sits on top of a logger.
 */
#include "internal/fiscallog/fiscallog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fiscallog/suppress.h"

namespace mizo::fiscallog {
namespace {

namespace fs = std::filesystem;

// A private log folder, the Belgrade zone and a clock the test moves.
class FiscalLog : public ::testing::Test {
 protected:
  // The zone is set before now_ is built, because Local() goes through the process zone and the
  // expected lines carry the +01:00 and +02:00 offsets of Belgrade.
  void SetUp() override {
    // The value is copied into a string, since the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "Europe/Belgrade", 1);
    ::tzset();
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and
    // root_ is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "mizo-fiscallog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only the root exists at this point; the logs folder is left for New to create, which lets a
    // test check its mode.
    dir_ = (root_ / "logs").string();
    now_ = Local(2026, 12, 16, 9, 30, 0, 125);
  }
  void TearDown() override {
    // An empty saved_tz_ means TZ was not set before the test, so it is removed again and not set
    // to an empty string, which would be a different setting.
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    fs::remove_all(root_);
  }

  static base::Time Local(int y, int mo, int d, int h, int mi, int s, int ms) {
    return base::Date(y, mo, d, h, mi, s, ms * 1000000LL, base::Location::Local());
  }

  // The lambda reads now_ at each call, so assigning now_ moves the clock of a logger that is
  // already open. It holds a pointer to the fixture and takes no lock, so a test must not change
  // now_ while other threads are logging.
  Clock TestClock() {
    return [this] { return now_; };
  }

  // Zeros select the defaults of New. A failed open is recorded as a test failure and yields an
  // absent logger, so the test runs on without dereferencing an error.
  Logger Open(int64_t max_bytes = 0, int max_files = 0, int max_age_days = 0) {
    auto log = New(dir_, "", max_bytes, max_files, max_age_days, TestClock());
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : Logger();
  }

  std::string Current() const { return dir_ + "/mizo.log"; }

  // A file that cannot be opened reads as an empty string, so a comparison with "" does not show
  // that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names of the rotated files, in name order.
  std::vector<std::string> Rotated() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // This also accepts the bare name "mizo.log.", which Prune passes over because it requires
      // at least one character after the prefix.
      if (n.starts_with("mizo.log.")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void WriteFile(const std::string& path, const std::string& content, base::Time mtime) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that is flushed and closed at the end of this statement. The time
    // must be set after that, or the write would move it again.
    std::ofstream(path, std::ios::binary) << content;
    SetMtime(path, mtime);
  }

  static void SetMtime(const std::string& path, base::Time t) {
    // utimensat takes the access time first and the modification time second; the log looks only
    // at the second.
    timespec ts[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // Timestamp and SchemaVersion stay zero for Log to fill in. A test that calls Encode directly
  // has to set both if it wants the same bytes as Log writes.
  static Event Sample(std::string name = "INVOICE_SIGNED") {
    Event e;
    e.Level = LevelInfo;
    e.Category = CategoryFiscal;
    e.Event = std::move(name);
    return e;
  }

  std::optional<std::string> saved_tz_;
  fs::path root_;
  std::string dir_;
  base::Time now_;
};

TEST_F(FiscalLog, EventLinesByteForByte) {
  struct Case {
    std::string name;
    Event event;
    std::string line;
  };
  Event full;
  full.SchemaVersion = 7;  // always written as 1
  full.Level = LevelWarn;
  full.Category = CategoryOperational;
  full.Event = "AUDIT_UPLOAD_FAILED";
  full.CorrelationID = "c-9";
  full.Count = 3;
  full.RequestID = "req-1";
  // The largest 64-bit unsigned value, which would come out wrong if it passed through a signed
  // integer or a double on its way to the text.
  full.CardSessionID = 18446744073709551615ull;
  full.CardUID = "ABCD1234";
  full.InvoiceNumber = "ABCD1234-ABCD1234-42";
  full.ErrorCode = "2310";
  full.APDU = "88130400";
  full.SW = "6A80";
  full.TaxCoreOp = "AUDIT";
  full.DurationMS = 1250;
  full.Message = "odgovor <b> & \xE2\x80\xA8 kraj \xFF";
  Event summer = Sample();
  summer.Timestamp = Local(2026, 7, 1, 12, 0, 0, 0);
  Event utc = Sample("CLOCK_CHECK");
  // 500 nanoseconds must appear as .0000005, with the trailing zeros dropped. The instant is 09:30
  // in Belgrade, so it falls on the day of the open file.
  utc.Timestamp = base::Date(2026, 12, 16, 8, 30, 0, 500, base::Location::UTC());
  // Level is written through String and not OptString, so clearing it must leave "level":"" in the
  // line.
  utc.Level.clear();

  const std::vector<Case> cases = {
      {"clock fills the time stamp", Sample(),
       R"({"schemaVersion":1,"timestamp":"2026-12-16T09:30:00.125+01:00","level":"INFO","category":"FISCAL",)"
       R"("event":"INVOICE_SIGNED"})"
       "\n"},
      {"every member, escaped text", full,
       R"({"schemaVersion":1,"timestamp":"2026-12-16T09:30:00.125+01:00","level":"WARN",)"
       R"("category":"OPERATIONAL","event":"AUDIT_UPLOAD_FAILED","correlationId":"c-9","count":3,)"
       R"("requestId":"req-1","cardSessionId":18446744073709551615,"cardUid":"ABCD1234",)"
       R"("invoiceNumber":"ABCD1234-ABCD1234-42","errorCode":"2310","apdu":"88130400","sw":"6A80",)"
       R"("taxCoreOp":"AUDIT","durationMs":1250,"message":"odgovor \u003cb\u003e \u0026 \u2028 kraj \ufffd"})"
       "\n"},
      {"explicit summer time, whole second", summer,
       R"({"schemaVersion":1,"timestamp":"2026-07-01T12:00:00+02:00","level":"INFO","category":"FISCAL",)"
       R"("event":"INVOICE_SIGNED"})"
       "\n"},
      {"explicit UTC keeps its zone, empty level written", utc,
       R"({"schemaVersion":1,"timestamp":"2026-12-16T08:30:00.0000005Z","level":"","category":"FISCAL",)"
       R"("event":"CLOCK_CHECK"})"
       "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    // Large limits: the explicit summer and UTC days must not matter here
    // beyond a possible day rotation, which leaves the line in a new file.
    Logger log = Open();
    // For the summer event, 20260701 differs from the open day 20261216, so the empty file is
    // moved aside first and the line still ends up in the current file.
    log.Log(tc.event);
    ASSERT_TRUE(log.Close());
    EXPECT_EQ(Read(Current()), tc.line);
  }
  // The last case removed the folder before opening, so both modes come from what New created and
  // not from the test.
  struct stat st {};
  ASSERT_EQ(::stat(Current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FiscalLog, DecodeReadsWrittenLine) {
  Event e = Sample();
  e.Timestamp = now_;
  e.SchemaVersion = 1;
  e.CardSessionID = 5;
  // The line feed must be escaped inside the JSON string; written raw, it would split one event
  // into two lines.
  e.Message = "a\nb";
  auto line = Encode(e);
  ASSERT_TRUE(line);
  auto back = Decode(*line);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Timestamp.Equal(e.Timestamp));
  EXPECT_EQ(back->Event, "INVOICE_SIGNED");
  EXPECT_EQ(back->CardSessionID, 5u);
  EXPECT_EQ(back->Message, "a\nb");
  // Encoding the decoded event again must give the same bytes, which also covers the members not
  // compared one by one and the zone offset of the time stamp.
  EXPECT_EQ(*Encode(*back), *line);
}

TEST_F(FiscalLog, UnencodableEventIsDropped) {
  Logger log = Open();
  Event e = Sample();
  e.Timestamp = base::Date(10000, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  auto line = Encode(e);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  // Log returns on the failed encoding before it reaches the rotation check, so such an event
  // neither writes nor rotates, and the next one goes out normally.
  log.Log(e);
  log.Log(Sample("NEXT"));
  ASSERT_TRUE(log.Close());
  std::string content = Read(Current());
  EXPECT_EQ(content.find("INVOICE_SIGNED"), std::string::npos);
  EXPECT_NE(content.find("NEXT"), std::string::npos);
}

TEST_F(FiscalLog, AbsentDiscardAndClosedLoggersWriteNothing) {
  Logger absent;
  absent.Log(Sample());
  EXPECT_TRUE(absent.Close());

  Logger discard = Discard();
  discard.Log(Sample());
  EXPECT_TRUE(discard.Close());

  Logger log = Open();
  log.Log(Sample("BEFORE"));
  Logger copy = log;  // copies share the open log
  // Close clears has_file in the state both handles share, so the later Log on the other handle
  // returns early and its Close reports success without closing the descriptor a second time.
  ASSERT_TRUE(copy.Close());
  log.Log(Sample("AFTER"));
  EXPECT_TRUE(log.Close());
  std::string content = Read(Current());
  EXPECT_NE(content.find("BEFORE"), std::string::npos);
  EXPECT_EQ(content.find("AFTER"), std::string::npos);
}

TEST_F(FiscalLog, NewFailures) {
  auto empty = New("", "", 0, 0, 0, TestClock());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "fiscallog: dir is required");

  // A plain file in the middle of the path makes the folder creation fail, and the expected error
  // names that component, not the full path.
  WriteFile((root_ / "plain").string(), "x", now_);
  auto under_file = New((root_ / "plain" / "logs").string(), "", 0, 0, 0, TestClock());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "mkdir " + (root_ / "plain").string() + ": not a directory");

  fs::create_directories(dir_ + "/mizo.log");  // cannot be opened for writing
  auto dir_as_file = New(dir_, "", 0, 0, 0, TestClock());
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().Message(), "open " + Current() + ": is a directory");
}

TEST_F(FiscalLog, SizeRotation) {
  // Built with the stamp and schema version that Log will fill in, so its length is exactly what
  // Log adds to the file size.
  const std::string line = *Encode([&] { Event e = Sample(); e.Timestamp = now_; e.SchemaVersion = 1; return e; }());
  const auto len = static_cast<int64_t>(line.size());
  const std::string prefill(60, 'x');
  struct Case {
    std::string name;
    std::string prefill;
    int64_t max_bytes;
    std::vector<std::string> rotated;  // contents of the rotated files
    std::string current;
  };
  // The prefill is 61 bytes with its line feed. With a limit of 61 + len the sum equals the limit
  // and the line is appended; with 60 + len it is one over and rotates. In the last case 0 + len
  // exceeds 10, so even the empty file is moved aside, which gives the one empty rotated content,
  // and the line is then written without a second check.
  const std::vector<Case> cases = {
      {"reaching the limit exactly is allowed", prefill + "\n", 61 + len, {}, prefill + "\n" + line},
      {"one byte over rotates first", prefill + "\n", 60 + len, {prefill + "\n"}, line},
      {"a line longer than the limit goes whole into a fresh file", "", 10, {""}, line},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    // The modification time is today by the test clock, so only the size can cause a rotation
    // here.
    if (!tc.prefill.empty()) WriteFile(Current(), tc.prefill, now_);
    Logger log = Open(tc.max_bytes);
    log.Log(Sample());
    ASSERT_TRUE(log.Close());
    std::vector<std::string> rotated;
    for (const std::string& n : Rotated()) rotated.push_back(Read(dir_ + "/" + n));
    EXPECT_EQ(rotated, tc.rotated);
    EXPECT_EQ(Read(Current()), tc.current);
  }
  // The rotated name is the clock's local time, fixed width.
  EXPECT_EQ(Rotated(), std::vector<std::string>{"mizo.log.20261216T093000.125"});
}

TEST_F(FiscalLog, SizeCountsFromTheFreshFile) {
  const int64_t len = static_cast<int64_t>(
      Encode([&] { Event e = Sample(); e.Timestamp = now_; e.SchemaVersion = 1; return e; }())->size());
  // The stamps differ only in their seconds digit, so the five lines have equal length. Lines one
  // and two fill the limit exactly, and lines three and five each rotate, because the count
  // restarts at zero with the new file.
  Logger log = Open(2 * len);
  for (int i = 0; i < 5; ++i) {
    log.Log(Sample());
    now_ = now_.Add(base::Second);
  }
  ASSERT_TRUE(log.Close());
  // Two lines per file: 2 + 2 rotated, 1 current.
  EXPECT_EQ(Rotated().size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(Read(Current()).size()), len);
}

TEST_F(FiscalLog, DayRotation) {
  Logger log = Open();
  log.Log(Sample("FIRST"));
  Event next_day = Sample("NEXT_DAY");
  // The day is taken from the event's stamp, while the rotated name comes from the clock. The
  // clock has not moved, so the name below still says 16 December.
  next_day.Timestamp = Local(2026, 12, 17, 0, 0, 1, 0);
  log.Log(next_day);  // far below the size limit
  ASSERT_TRUE(log.Close());
  ASSERT_EQ(Rotated(), std::vector<std::string>{"mizo.log.20261216T093000.125"});
  EXPECT_NE(Read(dir_ + "/mizo.log.20261216T093000.125").find("FIRST"), std::string::npos);
  EXPECT_NE(Read(Current()).find("NEXT_DAY"), std::string::npos);
}

TEST_F(FiscalLog, ReopenTakesTheDayOfTheFile) {
  struct Case {
    std::string name;
    base::Time mtime;
    size_t rotated;
  };
  const std::vector<Case> cases = {
      {"written yesterday: the first event today rotates", Local(2026, 12, 15, 23, 59, 0, 0), 1},
      {"written today: no rotation", Local(2026, 12, 16, 0, 0, 1, 0), 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    // The content must not be empty: Open gives an empty file today's date and looks at the
    // modification time only when there are bytes. In the first case that yields 20261215 against
    // the event's 20261216.
    WriteFile(Current(), "{}\n", tc.mtime);
    Logger log = Open();
    log.Log(Sample());
    ASSERT_TRUE(log.Close());
    EXPECT_EQ(Rotated().size(), tc.rotated);
  }
}

TEST_F(FiscalLog, RotationsInOneMillisecondKeepEveryFile) {
  WriteFile(dir_ + "/mizo.log.20261216T093000.125", "earlier\n", now_);
  // Opening creates an empty current file, and event A moves it to .126 because .125 is taken. B
  // then moves A's file to .127 and C moves B's to .128. The four files stay under the default
  // count limit of five.
  Logger log = Open(10);  // every line rotates first
  log.Log(Sample("A"));
  log.Log(Sample("B"));
  log.Log(Sample("C"));
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(Rotated(), (std::vector<std::string>{"mizo.log.20261216T093000.125", "mizo.log.20261216T093000.126",
                                                 "mizo.log.20261216T093000.127", "mizo.log.20261216T093000.128"}));
  EXPECT_EQ(Read(dir_ + "/mizo.log.20261216T093000.125"), "earlier\n");
  EXPECT_NE(Read(dir_ + "/mizo.log.20261216T093000.127").find(R"("event":"A")"), std::string::npos);
  EXPECT_NE(Read(dir_ + "/mizo.log.20261216T093000.128").find(R"("event":"B")"), std::string::npos);
  EXPECT_NE(Read(Current()).find(R"("event":"C")"), std::string::npos);
}

TEST_F(FiscalLog, PruneByCount) {
  for (const char* n : {"mizo.log.20261201T080000.000", "mizo.log.20261202T080000.000", "mizo.log.20261203T080000.000"}) {
    WriteFile(dir_ + "/" + n, "old\n", now_);
  }
  WriteFile(dir_ + "/mizo.log.", "no stamp\n", now_);  // not a rotated file
  WriteFile(dir_ + "/other.log.20261201T080000.000", "x\n", now_);
  Logger log = Open(10, 2);
  // Four names are three stamped files and the bare "mizo.log.".
  EXPECT_EQ(Rotated().size(), 4u) << "opening does not prune";
  // The rotation adds a fourth stamped file, and with a limit of two the names of 1 and 2
  // December, first in sort order, are deleted. The file of the other log does not match the
  // prefix and is left alone.
  log.Log(Sample());
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(Rotated(), (std::vector<std::string>{"mizo.log.", "mizo.log.20261203T080000.000",
                                                 "mizo.log.20261216T093000.125"}));
  EXPECT_TRUE(fs::exists(dir_ + "/other.log.20261201T080000.000"));
}

TEST_F(FiscalLog, PruneByAge) {
  WriteFile(dir_ + "/mizo.log.20261213T080000.000", "old\n", Local(2026, 12, 13, 8, 0, 0, 0));
  WriteFile(dir_ + "/mizo.log.20261215T230000.000", "young\n", Local(2026, 12, 15, 23, 0, 0, 0));
  // The age limit is one day. With the clock at 09:31 on 16 December the cutoff is 09:31 on the
  // 15th, so the file last written on the 13th goes and the one from 23:00 on the 15th stays. The
  // modification time decides, not the stamp in the name.
  Logger log = Open(0, 0, 1);
  now_ = Local(2026, 12, 16, 9, 31, 0, 0);
  log.Log(Sample());
  EXPECT_EQ(Rotated().size(), 2u) << "no rotation, no pruning";
  Event tomorrow = Sample();
  tomorrow.Timestamp = Local(2026, 12, 17, 9, 0, 0, 0);
  log.Log(tomorrow);  // rotates, then prunes against the clock
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(Rotated(), (std::vector<std::string>{"mizo.log.20261215T230000.000", "mizo.log.20261216T093100.000"}));
}

TEST_F(FiscalLog, FailedReopenLosesEventsUntilItWorks) {
  // No line fits in 10 bytes, so each event goes through Rotate and opens the path anew, and none
  // is written on to a descriptor whose file has since been removed.
  Logger log = Open(10);
  log.Log(Sample("FIRST"));
  fs::remove_all(dir_);
  fs::create_directories(dir_ + "/mizo.log");  // the reopen now fails
  log.Log(Sample("LOST"));
  fs::remove(dir_ + "/mizo.log");
  log.Log(Sample("BACK"));
  ASSERT_TRUE(log.Close());
  EXPECT_NE(Read(Current()).find("BACK"), std::string::npos);
}

// A reopen that failed after a rotation by a long line is tried again by
// every later event, also by the short ones that would fit under the old
// size: once the folder is back, nothing more is lost.
TEST_F(FiscalLog, LogFolderRemovedAndRestoredLosesNothingAfterTheRestore) {
  const int64_t len = static_cast<int64_t>(
      Encode([&] { Event e = Sample("SHORT"); e.Timestamp = now_; e.SchemaVersion = 1; return e; }())->size());
  Logger log = Open(4 * len);  // room for the three lines after the restore
  log.Log(Sample("SHORT"));
  // The open descriptor outlives the removal. Open creates a missing file but not a missing
  // folder, so each reopen fails until the folder is back.
  fs::remove_all(root_);
  Event long_line = Sample("LONG");
  // The line is longer than 3 * len and the file already holds len, so the sum passes 4 * len and
  // forces a rotation. The following short event would fit by size; it tries again only because fd
  // is -1.
  long_line.Message = std::string(static_cast<size_t>(3 * len), 'm');
  log.Log(long_line);  // rotates; the reopen fails: lost
  log.Log(Sample("SHORT"));  // still no folder: lost, and tried again
  ASSERT_TRUE(fs::create_directories(dir_));
  for (const char* name : {"AFTER_ONE", "AFTER_TWO", "AFTER_THREE"}) log.Log(Sample(name));
  ASSERT_TRUE(log.Close());

  std::vector<std::string> events;
  std::istringstream lines(Read(Current()));
  // A line that does not decode becomes an empty name, so it fails the comparison below and is not
  // skipped silently.
  for (std::string line; std::getline(lines, line);) events.push_back(Decode(line).value_or(Event{}).Event);
  EXPECT_EQ(events, (std::vector<std::string>{"AFTER_ONE", "AFTER_TWO", "AFTER_THREE"}));
  // There was no current file to move when the reopen succeeded, so nothing was renamed.
  EXPECT_TRUE(Rotated().empty());
}

TEST_F(FiscalLog, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4, kEach = 200;
  // About 31 lines of some 130 bytes fit in one file, so 800 lines rotate roughly 25 times while
  // the threads compete. The count limit of 1000 keeps the count rule from deleting files whose
  // lines are counted below. The clock stands still, so each rotation finds its name by stepping
  // on in milliseconds.
  Logger log = Open(4096, 1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e = Sample("WRITER_" + std::to_string(t));
        // Starts at one because a zero count is left out of the line.
        e.Count = i + 1;
        log.Log(e);
      }
    });
  }
  // All writers must finish before Close, since events logged after it are dropped and the total
  // would fall short.
  for (auto& w : writers) w.join();
  ASSERT_TRUE(log.Close());
  EXPECT_GT(Rotated().size(), 10u);
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::istringstream in(Read(entry.path().string()));
    for (std::string l; std::getline(in, l);) {
      ++lines;
      EXPECT_TRUE(Decode(l)) << l;
    }
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// Contains finds one invoice's event in the files written since a moment:
// the current file and rotated ones, passing over lines that are not events.
TEST_F(FiscalLog, ContainsSearchesFilesWrittenSince) {
  const auto line = [&](std::string name, std::string invoice) {
    Event e = Sample(std::move(name));
    e.Timestamp = now_;
    e.InvoiceNumber = std::move(invoice);
    return *Encode(e);
  };
  const std::string wanted = line("INVOICE_SIGNED", "INV-7");
  // A file counts when its modification time is not before this moment. The cases set their files
  // one minute to either side of it.
  const base::Time since = now_;
  const base::Time before = now_.Add(-base::Minute);
  const base::Time after = now_.Add(base::Minute);
  struct File {
    std::string name;
    std::string content;
    base::Time mtime;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    bool found;
  };
  // INV-70 contains the needle INV-7, so it passes the text filter and only match can reject it.
  // The run of 3 MiB exceeds the 1 MiB line limit and is dropped although it ends in the needle,
  // and the search must pick up again at the next line feed.
  const Case cases[] = {
      {"no files", {}, false},
      {"in the current file", {{"mizo.log", line("OTHER", "INV-7") + wanted, after}}, true},
      {"in a rotated file", {{"mizo.log.20261216T093100.000", wanted, after}, {"mizo.log", "", after}}, true},
      {"only in a file last written before", {{"mizo.log.20261216T092900.000", wanted, before}}, false},
      {"another invoice", {{"mizo.log", line("INVOICE_SIGNED", "INV-70") + line("INVOICE_SIGNED", "INV-8"), after}},
       false},
      {"another event of the invoice", {{"mizo.log", line("INVOICE_REJECTED", "INV-7"), after}}, false},
      {"after lines that are not events",
       {{"mizo.log", "INV-7 not json\n" + std::string(3 << 20, 'x') + "INV-7\n\n" + wanted, after}}, true},
      {"a last line without its line feed", {{"mizo.log", wanted.substr(0, wanted.size() - 1), after}}, true},
      {"a line cut by a crash", {{"mizo.log", wanted.substr(0, wanted.size() / 2), after}}, false},
      {"another log's file", {{"other.log", wanted, after}}, false},
  };
  const auto match = [](const Event& e) { return e.Event == "INVOICE_SIGNED" && e.InvoiceNumber == "INV-7"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const File& f : c.files) WriteFile(dir_ + "/" + f.name, f.content, f.mtime);
    // Opening adds an empty current file where a case has none and does not touch the times of
    // existing files, so since still decides which are searched.
    Logger log = Open();
    auto found = log.Contains(since, "INV-7", match);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, c.found);
    ASSERT_TRUE(log.Close());
  }

  // What this logger writes itself is found too.
  fs::remove_all(dir_);
  Logger log = Open();
  EXPECT_FALSE(*log.Contains(before, "INV-7", match));
  Event e = Sample();
  e.InvoiceNumber = "INV-7";
  log.Log(e);
  // Found while the logger is still open: Log writes straight to the descriptor without buffering,
  // so a second open of the same path sees the line.
  EXPECT_TRUE(*log.Contains(before, "INV-7", match));

  EXPECT_FALSE(*Logger().Contains(before, "INV-7", match));
  EXPECT_FALSE(*Discard().Contains(before, "INV-7", match));
}

TEST(FiscalLogRedact, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A value runs to the next blank, so "x;" is taken with its semicolon. In "authorization:
  // Bearer" nothing follows the scheme word, so the word itself is the value. In "authorization:"
  // the pattern gives up the optional colon and takes it as the value. "bearerish" is not followed
  // as a scheme word because no blank comes right after "bearer", so z stays.
  const Case cases[] = {
      {"Authorization: abc123", "[REDACTED]"},
      {"Authorization: Bearer abc123", "[REDACTED]"},
      {"x TaxCoreAuthenticationToken=tok y", "x [REDACTED] y"},
      {"nothing to hide here", "nothing to hide here"},
      {"", ""},
      {"BEARER\tabc def", "[REDACTED] def"},
      {"taxcoreauthenticationtoken :  v1.2.3\nnext line", "[REDACTED]\nnext line"},
      {"authorization = bearer   xyz rest", "[REDACTED] rest"},
      {"authorization: Bearer", "[REDACTED]"},
      {"authorization:", "[REDACTED]"},
      {"Bearer: x; authorization: y", "[REDACTED] [REDACTED]"},
      {"authorization: bearerish z", "[REDACTED] z"},
      {"header authorization: ab\xFF\xFE" "cd tail", "header [REDACTED] tail"},
      {"token: abc", "token: abc"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Redact(tc.in), tc.want) << tc.in;
  }
}

TEST_F(FiscalLog, LogRedactsMessageAndRequestID) {
  Logger log = Open();
  Event e = Sample();
  e.RequestID = "bearer secret-request";
  // The keyword, colon, blank and T0k3n become one marker, while the words on either side remain.
  e.Message = "TaxCore said TaxCoreAuthenticationToken: T0k3n invalid";
  e.CardUID = "authorization";  // other members are written as given
  log.Log(e);
  ASSERT_TRUE(log.Close());
  std::string content = Read(Current());
  EXPECT_NE(content.find(R"("requestId":"[REDACTED]")"), std::string::npos) << content;
  EXPECT_NE(content.find(R"("message":"TaxCore said [REDACTED] invalid")"), std::string::npos) << content;
  EXPECT_NE(content.find(R"("cardUid":"authorization")"), std::string::npos) << content;
}

TEST_F(FiscalLog, SuppressorLogsStartAndEnd) {
  Logger log = Open();
  std::shared_ptr<Suppressor> s = NewSuppressor(log);
  EXPECT_FALSE(s->Active("taxcore"));
  // Three repeats, each followed by 500 ms, are expected to give a start line from the first event
  // alone and, on recovery, a line with a count of 3 and 1500 ms.
  for (int i = 0; i < 3; ++i) {
    Event e = Sample("TAXCORE_UNREACHABLE");
    e.Message = "try " + std::to_string(i);
    s->Repeatable("taxcore", e);
    now_ = now_.Add(base::Millisecond * 500);
    EXPECT_TRUE(s->Active("taxcore"));
  }
  now_ = now_.Add(base::Microsecond * 999);  // truncated away
  s->Recovered("taxcore", Sample("TAXCORE_REACHABLE"));
  EXPECT_FALSE(s->Active("taxcore"));
  // Neither a second recovery of the same key nor one for a key that was never active may write
  // anything; the check for exactly two lines below covers both.
  s->Recovered("taxcore", Sample("TAXCORE_REACHABLE_AGAIN"));
  s->Recovered("never", Sample("NEVER_ACTIVE"));
  ASSERT_TRUE(log.Close());

  std::vector<std::string> lines;
  std::istringstream in(Read(Current()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  auto start = Decode(lines[0]);
  auto end = Decode(lines[1]);
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->Event, "TAXCORE_UNREACHABLE");
  EXPECT_EQ(start->Message, "try 0");
  EXPECT_EQ(start->Count, 0);
  EXPECT_EQ(end->Event, "TAXCORE_REACHABLE");
  EXPECT_EQ(end->Count, 3);
  EXPECT_EQ(end->DurationMS, 1500);
}

TEST(FiscalLogSuppressor, WithoutLoggerStillTracks) {
  // An absent logger has no clock and writes nothing, yet the state of each key must still be
  // followed from active to recovered and back.
  Suppressor s{Logger()};
  s.Repeatable("k", Event{});
  EXPECT_TRUE(s.Active("k"));
  EXPECT_FALSE(s.Active("other"));
  s.Recovered("k", Event{});
  EXPECT_FALSE(s.Active("k"));
  s.Repeatable("k", Event{});  // a new condition
  EXPECT_TRUE(s.Active("k"));
}

}  // namespace
}  // namespace mizo::fiscallog
