/*
 * Checks the logger's line format, quoting, output to a file, behaviour under threads and
 * default-logger handling. Most tests log into an in-memory sink, strip the time stamp after
 * checking its shape and compare the rest exactly. The stamp has its own fixture, which switches
 * the process's time zone and restores it afterwards. The default logger and TZ are process-wide
 * state, so tests that change them must put them back.
 */
#include "internal/base/log.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

// Collects records; the logger serialises calls, so no lock here.
struct Capture {
  std::vector<std::string> lines;
  // The sink holds this, so a Capture must not be copied or moved: the copy would share a logger
  // that still appends to the first object's lines.
  std::shared_ptr<Logger> logger =
      std::make_shared<Logger>([this](std::string_view line) { lines.emplace_back(line); });
};

// The record without its time stamp, after checking the stamp's form.
std::string WithoutTime(const std::string& line) {
  // The pattern takes in the blank after the stamp, so what is left starts with the level. The
  // line feed stays, which is why expected texts end in \n.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
  return m.suffix();
}

TEST(Logger, LineHasLevelMessageAndAttributesInOrder) {
  Capture c;
  struct Named {
    std::string String() const { return "named"; }
  };
  // One attribute for each kind of value the format handles. The error text is quoted for its
  // blank, and 1 << 40 needs 64 bits: 1099511627776.
  c.logger->Warn("SIGN_RECOVERY_NOT_SIGNED", {{"uid", "ABCD1234"},
                                              {"attempt", 3},
                                              {"ok", false},
                                              {"err", New("card gone")},
                                              {"ratio", 0.25},
                                              {"bytes", std::uint64_t{1} << 40},
                                              {"kind", Named{}}});
  c.logger->Info("card ready");
  // The keys are out of alphabetical order on purpose: b must still come before a.
  c.logger->Error("x", std::vector<Attr>{{"b", 2}, {"a", 1}});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(WithoutTime(c.lines[0]),
            "WARN SIGN_RECOVERY_NOT_SIGNED uid=ABCD1234 attempt=3 ok=false err=\"card gone\" "
            "ratio=0.25 bytes=1099511627776 kind=named\n");
  EXPECT_EQ(WithoutTime(c.lines[1]), "INFO card ready\n");
  EXPECT_EQ(WithoutTime(c.lines[2]), "ERROR x b=2 a=1\n");
}

TEST(Logger, QuotesValuesThatWouldNotReadBack) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Non-ASCII letters, '/' and ':' need no quotes. The bytes c2 a0 are a no-break space, which
  // counts as non-printable. That literal is split because the hex escape would otherwise take in
  // the b of "break".
  const Case cases[] = {
      {"plain", "plain"},
      {"Ђорђе/č", "Ђорђе/č"},
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a=b", R"("a=b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& tc : cases) {
    Capture c;
    c.logger->Info("M", {{"k", tc.value}});
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(WithoutTime(c.lines[0]), "INFO M k=" + tc.written + "\n");
  }
}

TEST(Logger, MessageWithLineBreakStaysOnOneLine) {
  Capture c;
  c.logger->Error("first\nsecond", {{"key with blank", 1}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(WithoutTime(c.lines[0]), "ERROR \"first\\nsecond\" \"key with blank\"=1\n");
}

TEST(Logger, WritesToFile) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    // The logger does not own the file, so leaving this scope must not close it; f is still read
    // and closed below.
    Logger logger(f);
    logger.Info("STARTED", {{"port", 5000}});
  }
  std::rewind(f);
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(WithoutTime(buf), "INFO STARTED port=5000\n");
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  // The sink copies byte by byte into one shared text, so records that
  // reached it at the same time would interleave.
  std::string all;
  auto logger = std::make_shared<Logger>([&all](std::string_view line) {
    for (char ch : line) {
      all += ch;
      // Yielding in the middle of a record invites other threads in, so missing serialisation
      // would be likely to show.
      if (ch == ' ') std::this_thread::yield();
    }
  });
  constexpr int kThreads = 8, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The logger can
    // be captured by reference since the threads are joined before it goes away.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) logger->Info("TICK", {{"thread", t}, {"seq", i}});
    });
  }
  // The shared text may be read without a lock only once all the writers have ended.
  for (auto& th : threads) th.join();

  const std::regex record(R"(INFO TICK thread=(\d+) seq=(\d+))");
  std::map<int, int> next_seq;  // per thread, records arrive in order
  std::size_t start = 0, count = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string body = WithoutTime(all.substr(start, end - start));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, record)) << body;
    const int t = std::stoi(m[1]);
    // A new map entry starts at 0, so each thread must count 0, 1, 2 and so on with no gap, repeat
    // or swap.
    EXPECT_EQ(std::stoi(m[2]), next_seq[t]++);
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRecords));
}

TEST(Logger, DefaultIsReplaceableAndOptionalLoggersFallBack) {
  Capture c;
  std::shared_ptr<Logger> previous = SetDefaultLogger(c.logger);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(DefaultLogger(), c.logger);

  OrDefault(nullptr)->Info("FROM_DEFAULT");
  Capture own;
  OrDefault(own.logger)->Info("FROM_OWN");
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(own.lines.size(), 1u);

  // The captured logger writes into the local c, so it must be out of the default slot before c is
  // destroyed. The logger found at the start goes back last.
  SetDefaultLogger(nullptr);  // back to a standard-error logger
  EXPECT_NE(DefaultLogger(), nullptr);
  EXPECT_NE(DefaultLogger(), c.logger);
  SetDefaultLogger(previous);
}

class LogTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since a later setenv may invalidate the pointer from getenv. An empty
    // optional means TZ was not set, and TearDown then unsets it.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* posix_tz) {
    setenv("TZ", posix_tz, 1);
    // Makes the C library read TZ again; without it, conversions could go on using the earlier
    // zone.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LogTimeTest, LocalRFC3339WithMilliseconds) {
  using namespace std::chrono;
  struct Case {
    const char* tz;  // POSIX rules, so no zone database is needed
    sys_time<milliseconds> t;
    std::string want;
  };
  // Both instants are 08:00 UTC. POSIX zone strings count west as positive, so CET-1 is one hour
  // ahead of UTC: 09:00 in January and 10:00 in May with summer time, while <-0330>3:30 gives
  // 04:30.
  const auto may1 = sys_days{2024y / May / 1} + 8h + 123ms;
  const auto jan1 = sys_days{2024y / January / 1} + 8h + 5ms;
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", may1, "2024-05-01T10:00:00.123+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", jan1, "2024-01-01T09:00:00.005+01:00"},
      {"<-0330>3:30", may1, "2024-05-01T04:30:00.123-03:30"},
      {"UTC0", may1, "2024-05-01T08:00:00.123Z"},
      {"UTC0", sys_time<milliseconds>(-500ms), "1969-12-31T23:59:59.500Z"},
  };
  for (const Case& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(LogTime(c.t), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace mizo::base
