/*
 * Runs the report endpoints through the API fixture against files planted in a logs folder, then
 * checks the free helpers directly. Plant fixes both content and modification time, because the
 * list is ordered by time. Line builds log lines with the program's own encoder, and Events
 * fetches and parses the events view, whose count is read by Count. Tests create the logs folder
 * before they plant, as Plant does not.
 */
#include "internal/api/reports.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "internal/api/api_fixture_test.h"
#include "internal/base/json.h"

namespace mizo::api {
namespace {

namespace json = base::json;

// The API with its data directory set; reports are written into its logs
// folder by the tests.
class Reports : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    settings_.DataDir = dir_.string();
    // The list test expects this number in the retention text, as "(30 dana)"; with 0 the text
    // carries no number.
    settings_.LogRetentionDays = 30;
  }
  fs::path logs() const { return dir_ / "logs"; }
  // Writes a report and sets its modification time (seconds after a fixed
  // instant).
  void Plant(const std::string& name, const std::string& content, int age) {
    // The temporary stream is flushed and closed at the end of this statement. A stream still open
    // would write later and spoil the time set below.
    std::ofstream(logs() / name, std::ios::binary) << content;
    // A larger age is an older file: 100 gives 1799999900.
    const time_t t = 1800000000 - age;
    utimbuf times{t, t};
    // A failed ASSERT leaves Plant only; the test that called it goes on.
    ASSERT_EQ(::utime((logs() / name).c_str(), &times), 0);
  }
  static std::string Line(std::string_view level, std::string_view category, std::string_view event,
                          std::string_view message = {}, std::string_view request_id = {}) {
    // The quarter second in the timestamp lets a test see that the events view shows whole seconds
    // with the offset, "2026-12-17T10:00:00+01:00".
    fiscallog::Event e{.SchemaVersion = 1,
                       .Timestamp = base::Date(2026, 12, 17, 10, 0, 0, 250000000, base::Location::Fixed("", 3600)),
                       .Level = std::string(level),
                       .Category = std::string(category),
                       .Event = std::string(event),
                       .RequestID = std::string(request_id),
                       .Message = std::string(message)};
    // The encoded text has to end in its own newline, since the tests join lines without adding
    // one.
    return fiscallog::Encode(e).value();
  }
  json::Value Events(std::string_view query, const std::string& name = "mizo.log.1") {
    // The query goes into the target as given, so callers escape blanks themselves, as in
    // "q=%20req-14%20".
    auto w = Call("GET", "/api/v3/reports/" + name + "/events" + (query.empty() ? "" : "?") + std::string(query));
    EXPECT_EQ(w->code, 200) << query << ": " << w->body;
    EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
    auto v = json::Parse(w->body);
    EXPECT_TRUE(v) << w->body;
    // ASSERT is not possible in a function that returns a value, so a failed parse is recorded
    // above and an empty value returned.
    return v ? *v : json::Value();
  }
  static int64_t Count(const json::Value& v) {
    // No test expects -1, so a decode that writes nothing shows up as a wrong count.
    int64_t n = -1;
    (void)json::Decode(*v.Find("count"), &n);
    return n;
  }
};

TEST_F(Reports, ListedNewestFirstWithRetention) {
  fs::create_directories(logs());
  // Ages 0, 50 and 100 fix the expected order whatever the order of planting. The file without the
  // "mizo.log" prefix and the directory are left out, which makes three reports of five entries.
  Plant("mizo.log", "{}\n", 0);
  Plant("mizo.log.20261201T000000.000", "{}\n{}\n", 100);
  Plant("mizo.log backup ..copy", "x", 50);
  Plant("other.log", "x", 10);
  fs::create_directories(logs() / "mizo.log.d");

  auto w = Call("GET", "/api/v3/reports");
  EXPECT_EQ(w->code, 200);
  EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
  auto v = json::Parse(w->body);
  ASSERT_TRUE(v);
  const auto& reports = v->Find("reports")->Items();
  ASSERT_EQ(reports.size(), 3u) << w->body;
  EXPECT_EQ(reports[0].Find("id")->Str(), "mizo.log");
  // Both blanks become "_" and the ".." goes, while "name" keeps the spelling on disk.
  EXPECT_EQ(reports[1].Find("id")->Str(), "mizo.log_backup_copy");
  EXPECT_EQ(reports[1].Find("name")->Str(), "mizo.log backup ..copy");
  EXPECT_EQ(reports[2].Find("id")->Str(), "mizo.log.20261201T000000.000");
  // Two lines of three bytes each, "{}" and a newline.
  EXPECT_EQ(reports[2].Find("size")->Raw(), "6");
  EXPECT_EQ(v->Find("retention")->Str(), "Izveštaji se čuvaju u skladu sa politikom čuvanja (30 dana).");

  // A report with a blank in its name is served under its id.
  EXPECT_EQ(Call("GET", "/api/v3/reports/mizo.log_backup_copy")->body, "x");
}

TEST_F(Reports, NoLogsFolderAndNoRetention) {
  settings_.Log = {};
  fs::remove_all(logs());
  settings_.LogRetentionDays = 0;
  auto w = Call("GET", "/api/v3/reports");
  // A missing folder gives null for the list, not an empty array or an error; clients have to
  // accept both forms.
  EXPECT_EQ(w->body,
            "{\"reports\":null,\"retention\":\"Izveštaji se čuvaju u skladu sa politikom čuvanja.\"}\n");
  EXPECT_EQ(Call("GET", "/api/v3/reports/mizo.log")->body, "{\"error\":\"report not found\"}\n");
  EXPECT_EQ(Call("GET", "/api/v3/reports/mizo.log/events")->code, 404);
}

TEST_F(Reports, ListShowsFiftyButEveryReportDownloads) {
  fs::create_directories(logs());
  // The index serves as name, content and age, so "mizo.log.00" is the newest and 50 and 51 fall
  // off the list of fifty.
  for (int i = 0; i < 52; ++i) Plant(fmt::format("mizo.log.{:02d}", i), std::to_string(i), i);
  auto v = json::Parse(Call("GET", "/api/v3/reports")->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("reports")->Items().size(), 50u);
  auto oldest = Call("GET", "/api/v3/reports/mizo.log.51");
  EXPECT_EQ(oldest->code, 200);
  EXPECT_EQ(oldest->body, "51");
}

TEST_F(Reports, DownloadAndRefusals) {
  fs::create_directories(logs());
  Plant("mizo.log.1", "line one\nline two\n", 5);
  fs::create_directories(logs() / "mizo.log.d");
  std::ofstream(dir_ / "secret.txt") << "outside";
  // The target exists and is readable, so the 404 below shows that the link is refused, not that
  // its file is absent.
  fs::create_symlink(dir_ / "secret.txt", logs() / "mizo.log.link");

  auto w = Call("GET", "/api/v3/reports/mizo.log.1");
  EXPECT_EQ(w->code, 200);
  EXPECT_EQ(w->body, "line one\nline two\n");
  EXPECT_EQ(w->sent_header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w->sent_header.Get("Content-Disposition"), "attachment; filename=\"mizo.log.1\"");
  EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
  auto events = Api().RecentEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "REPORT_DOWNLOADED");
  EXPECT_EQ(events[0].Message, "Preuzet izveštaj: mizo.log.1");

  // Escaped slashes, "..", a directory, a link, an absent name and an escaped backslash all get
  // the same answer, so a client cannot tell the reasons apart.
  for (std::string_view bad : {"..%2F..%2Fetc%2Fpasswd", "mizo.log..1", "mizo.log.d", "mizo.log.link",
                               "mizo.log.missing", "mizo.log.1%5Cx"}) {
    auto r = Call("GET", "/api/v3/reports/" + std::string(bad));
    EXPECT_EQ(r->code, 404) << bad;
    EXPECT_EQ(r->body, "{\"error\":\"report not found\"}\n") << bad;
  }
}

TEST_F(Reports, EventFiltersAndLimits) {
  fs::create_directories(logs());
  std::string text;
  for (int i = 0; i < 150; ++i) {
    text += Line("INFO", "FISCAL", "INVOICE_SIGNED", fmt::format("signed {}", i), fmt::format("req-{}", i)) ;
    text += Line("WARN", "OPERATIONAL", "QUEUE_FULL", fmt::format("full {}", i));
  }
  // The 300 lines above, this malformed one and the error below make 302 events; the two blank
  // lines do not count.
  text += "not json at all\n\n   \n";
  text += Line("ERROR", "OPERATIONAL", "INTERNAL_ERROR", "Panic Recovered");
  Plant("mizo.log.1", text, 5);

  struct Case {
    std::string query;
    int64_t count;
  };
  // "level=ALL" is no filter, as the malformed line still counts in its 302. "operational" matches
  // without regard to case: 150 warnings and one error. The blanks around "req-14" are trimmed
  // before matching.
  const Case cases[] = {
      {"", 200},                      // the default limit, the newest
      {"limit=0", 200},
      {"limit=-5", 200},
      {"limit=abc", 200},
      {"limit=5000", 302},            // at most 2000: everything
      {"level=warn&limit=5", 5},
      {"level=ALL&limit=1000", 302},
      {"category=operational&limit=1000", 151},
      {"level=INFO&limit=100", 100},
      {"q=PANIC", 1},
      {"q=%20req-14%20&limit=2000", 11},  // req-14 and req-140 .. req-149
      {"level=ERROR&category=FISCAL", 0},
  };
  for (const Case& c : cases) {
    json::Value v = Events(c.query);
    EXPECT_EQ(Count(v), c.count) << c.query;
    EXPECT_EQ(v.Find("events")->Items().size(), static_cast<std::size_t>(c.count)) << c.query;
    EXPECT_EQ(v.Find("name")->Str(), "mizo.log.1");
    // Truncation speaks of bytes left unread, not of events cut by the limit, so it stays false
    // even with "limit=5".
    EXPECT_EQ(v.Find("truncated")->Raw(), "false");
  }

  json::Value warn = Events("level=warn&limit=5");
  for (const json::Value& e : warn.Find("events")->Items()) EXPECT_EQ(e.Find("level")->Str(), "WARN");
  // Events keep the order of the file, so the five kept run from "full 145" to "full 149".
  EXPECT_EQ(warn.Find("events")->Items().back().Find("message")->Str(), "full 149");  // the newest kept

  // Unfiltered, the malformed line shows; any filter drops it.
  json::Value all = Events("limit=2000&raw=1");
  const auto& items = all.Find("events")->Items();
  const json::Value& bad = items[items.size() - 2];
  EXPECT_EQ(bad.Find("malformed")->Raw(), "true");
  EXPECT_EQ(bad.Find("raw")->Str(), "not json at all");
  EXPECT_EQ(bad.Find("time")->Str(), "");
  EXPECT_EQ(bad.Find("level")->Str(), "");
  const json::Value& last = items.back();
  EXPECT_EQ(last.Find("time")->Str(), "2026-12-17T10:00:00+01:00");
  EXPECT_EQ(last.Find("event")->Str(), "INTERNAL_ERROR");
  EXPECT_NE(last.Find("raw")->Str().find("\"INTERNAL_ERROR\""), std::string::npos);
  EXPECT_EQ(Events("limit=2000&raw=0").Find("events")->Items().back().Find("raw"), nullptr);
  // The text of the malformed line does contain "not", but a filtered view leaves that line out.
  EXPECT_EQ(Events("limit=2000&q=not").Find("count")->Raw(), "0");
}

TEST_F(Reports, EventsReadOnlyTheLastMiB) {
  fs::create_directories(logs());
  // Lines of over 900 bytes put fewer than 1200 in a MiB, so the limit of 2000 cannot hide a wrong
  // count.
  const std::string line = Line("INFO", "FISCAL", "INVOICE_SIGNED", std::string(900, 'x'));
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += line;
  Plant("mizo.log.1", big, 5);
  json::Value v = Events("limit=2000");
  EXPECT_EQ(v.Find("truncated")->Raw(), "true");
  const int64_t whole_lines = (1 << 20) / static_cast<int64_t>(line.size());
  EXPECT_EQ(Count(v), whole_lines);  // the partial first line is dropped, not malformed
  for (const json::Value& e : v.Find("events")->Items()) EXPECT_EQ(e.Find("malformed"), nullptr);

  Plant("mizo.log.2", big.substr(0, 500 * 1024), 6);
  EXPECT_EQ(Events("", "mizo.log.2").Find("truncated")->Raw(), "false");
}

TEST(ReportHelpers, IdsQueriesAndLimits) {
  // Removal is one pass from the left: "mizo.log...x" loses its first two dots and keeps the
  // third, and "...." is two pairs, leaving nothing.
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"mizo.log", "mizo.log"}, {"mizo.log.20261201T000000.000", "mizo.log.20261201T000000.000"},
      {"a b", "a_b"},           {"mizo.log...x", "mizo.log.x"},
      {"a/../b", "ab"},         {"....", ""},
  };
  for (auto [name, id] : ids) EXPECT_EQ(reportID(name), id) << name;

  EXPECT_EQ(queryValue("level=warn&limit=5", "limit"), "5");
  EXPECT_EQ(queryValue("q=a+b%21&q=second", "q"), "a b!");
  EXPECT_EQ(queryValue("x;y=1&q=ok", "q"), "ok");
  // A pair with a malformed escape does not end the search; the next pair of the same key is used.
  EXPECT_EQ(queryValue("q=%zz&q=next", "q"), "next");
  EXPECT_EQ(queryValue("raw", "raw"), "");
  EXPECT_EQ(queryValue("", "q"), "");

  // A number too large to parse falls back to 200, not to the cap of 2000. A plus sign is
  // accepted, a leading blank is not.
  const std::pair<std::string_view, int> limits[] = {
      {"", 200}, {"0", 200}, {"-5", 200}, {"abc", 200}, {"1", 1}, {"+7", 7}, {"5000", 2000},
      {"99999999999999999999", 200}, {" 5", 200},
  };
  for (auto [given, limit] : limits) EXPECT_EQ(eventsLimit(given), limit) << given;
}

}  // namespace
}  // namespace mizo::api
