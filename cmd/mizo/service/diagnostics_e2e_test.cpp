// End-to-end tests of the analyzer trace and the `analyzer-trace` command,
// the report endpoints and the support snapshot against
// `mizo serve --fake-card`.
#include "cmd/mizo/tools/analyzer_trace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utime.h>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/json.h"

namespace mizo::cmd::e2e {
namespace {

namespace json = base::json;

// Helpers shared by the trace, report and snapshot tests. They work on the fixture's own state:
// Tool reaches whatever port_ holds at the time of the call, and TraceLines reads the data
// directory directly, without asking the service.
class DiagnosticsE2E : public Sandbox {
 protected:
  // Runs `mizo analyzer-trace WORDS` against the service's port.
  Child& Tool(const std::vector<std::string>& words) {
    std::vector<std::string> args{"analyzer-trace"};
    args.insert(args.end(), words.begin(), words.end());
    return Start(args, port_);
  }
  // Ends the service through its HTTP endpoint instead of a signal and waits for a clean exit.
  // Afterwards nothing answers on the port.
  void Stop(Child& mizo) {
    EXPECT_EQ(Fetch("POST", "/api/v3/diag/shutdown").Status, 200);
    EXPECT_EQ(mizo.Wait(40s), 0) << mizo.Err();
  }
  // Parses each line of each file in the analyzer folder as one JSON value. Directory order is
  // unspecified, so indexing the result by request order only works while a single session has
  // written there. A line that does not parse fails the test and is left out.
  std::vector<json::Value> TraceLines() {
    std::vector<json::Value> out;
    for (const auto& f : fs::directory_iterator(data() / "analyzer")) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto v = json::Parse(line);
        // A record can hold a body of up to 1 MiB, so the failure message shows only its first 200
        // characters.
        EXPECT_TRUE(v) << line.substr(0, 200);
        if (v) out.push_back(*v);
      }
    }
    return out;
  }
  // Strings come back without quotes and other values as raw JSON text, so callers compare numbers
  // and booleans as "4" or "true". A missing member gives "<absent>", which keeps it apart from a
  // JSON null.
  static std::string Member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    if (m == nullptr) return "<absent>";
    return m->IsString() ? m->Str() : std::string(m->Raw());
  }
};

TEST_F(DiagnosticsE2E, CommandStartsRecordsAndStops) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  Child& status = Tool({"status"});
  ASSERT_EQ(status.Wait(10s), 0) << status.Err();
  // Before any session, files is null, not an empty list. The limit is 32 MiB: 32 * 1024 * 1024 =
  // 33554432.
  EXPECT_EQ(status.Out(), "{\"files\":null,\"status\":{\"active\":false,\"count\":0,\"maxFileBytes\":33554432}}\n");

  // The word is matched with its case, so "Start" is refused just like an unknown word.
  for (std::string_view refused : {"Start", "begin"}) {
    Child& bad = Tool({std::string(refused)});
    EXPECT_EQ(bad.Wait(10s), 1);
    EXPECT_EQ(bad.Err(), "mizo: usage: mizo analyzer-trace [start|stop|status]\n");
    EXPECT_EQ(bad.Out(), "");
  }
  Child& bare = Start({"analyzer-trace"}, port_);
  EXPECT_EQ(bare.Wait(10s), 1);
  EXPECT_EQ(bare.Err(), "mizo: usage: mizo analyzer-trace [start|stop|status]\n");

  // Only the first word counts; those after it do not make the command fail.
  Child& start = Tool({"start", "ignored", "words"});
  ASSERT_EQ(start.Wait(10s), 0) << start.Err();
  auto started = json::Parse(start.Out());
  ASSERT_TRUE(started) << start.Out();
  EXPECT_EQ(Member(*started, "active"), "true");
  const std::string session = Member(*started, "sessionId");
  EXPECT_EQ(Member(*started, "file"), "analyzer-session-" + session + ".jsonl");

  // PIN bodies never reach the file, however the path is spelled.
  for (std::string_view target : {"/api/v3/pin", "/api/v3/pin/", "/api/v3//PIN"}) {
    // The answer's status is left unchecked, as only the recording matters here. The trace id in
    // the header shows that the request went through the recorder.
    auto r = Fetch("POST", target, {}, "8067");
    EXPECT_EQ(r.Headers.Get("X-MIZO-Trace-Id").size(), 16u) << target;
  }
  // An oversized invoice is answered as without the trace.
  auto big = Fetch("POST", "/api/v3/invoices", {}, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.Status, 400);
  EXPECT_EQ(big.Body, "\"2806\"");
  auto outside = Fetch("GET", "/api/v3/diag/analyzer-trace/files/..%2Fx");
  // Decoded, the name would climb out of the trace folder; it gets the answer of a trace that does
  // not exist.
  EXPECT_EQ(outside.Status, 404);
  EXPECT_EQ(outside.Body, "{\"error\":\"trace not found\"}\n");

  Child& stop = Tool({"stop"});
  ASSERT_EQ(stop.Wait(10s), 0) << stop.Err();
  auto stopped = json::Parse(stop.Out());
  ASSERT_TRUE(stopped) << stop.Out();
  EXPECT_EQ(Member(*stopped, "active"), "true");  // the state before the stop
  // Three PIN posts and the oversized invoice make 4. The GET for a trace file above adds no
  // record.
  EXPECT_EQ(Member(*stopped, "count"), "4");

  auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Member(lines[i], "rawBody"), "[REDACTED_PIN]") << Member(lines[i], "path");
    // A digest would give the PIN away, since four digits leave only 10000 values to try.
    EXPECT_EQ(Member(lines[i], "rawBodySha256"), "<absent>");
  }
  // The body sent was (1 << 20) + 1 = 1048577 bytes. The record states the length kept, one byte
  // less, and marks the cut.
  EXPECT_EQ(Member(lines[3], "bodyTruncated"), "true");
  EXPECT_EQ(Member(lines[3], "bodyLength"), "1048576");
  EXPECT_EQ(Member(*lines[3].Find("response"), "body"), "\"2806\"");
  // No recorded body or header carries the PIN. The record's other members
  // (timestamp, trace id, the client's port) may hold its digits by chance.
  for (const json::Value& line : lines) {
    std::vector<std::pair<std::string, std::string>> recorded{{"rawBody", Member(line, "rawBody")}};
    if (const json::Value* response = line.Find("response")) {
      recorded.emplace_back("response body", Member(*response, "body"));
    }
    if (const json::Value* headers = line.Find("headers")) {
      for (const json::Member& h : headers->Members()) {
        // Member returns raw JSON for anything but a string, so a header stored as a list of
        // values is searched too.
        recorded.emplace_back("header", h.name + ": " + Member(*headers, h.name));
      }
    }
    for (const auto& [what, text] : recorded) {
      EXPECT_EQ(text.find("8067"), std::string::npos) << Member(line, "path") << " " << what << ": " << text;
    }
  }

  Stop(*mizo);
  const auto before = std::chrono::steady_clock::now();
  Child& unreachable = Tool({"status"});
  EXPECT_EQ(unreachable.Wait(10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_TRUE(unreachable.Err().starts_with("mizo: MIZO service not reachable at " + addr_ + " ("))
      << unreachable.Err();
}

TEST_F(DiagnosticsE2E, CommandGivesUpOnASilentServiceAfterThreeSeconds) {
  // A listener that takes connections into its backlog and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Tool passes port_ on, so this points the command at the listener; no service runs in this
  // test.
  port_ = ntohs(addr.sin_port);

  const auto before = std::chrono::steady_clock::now();
  Child& silent = Tool({"start"});
  EXPECT_EQ(silent.Wait(10s), 1);
  const auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows that the command really waited for an answer instead of failing at
  // connect. The upper one leaves room for a slow process start.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(silent.Err().starts_with(fmt::format("mizo: MIZO service not reachable at 127.0.0.1:{} (", port_)))
      << silent.Err();
  ::close(fd);
}

TEST_F(DiagnosticsE2E, EnvironmentStartsASessionOnlyForOne) {
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"true", false}, {"11", false}, {"", false}};
  for (const auto& [value, active] : cases) {
    // Must be set before StartService, as the child gets its environment when it starts. Each
    // round stops its service before the next begins.
    extra_env_["MIZO_ANALYZER_TRACE"] = value;
    Child* mizo = StartService();
    ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
    auto status = json::Parse(Fetch("GET", "/api/v3/diag/analyzer-trace/status").Body);
    ASSERT_TRUE(status);
    EXPECT_EQ(Member(*status->Find("status"), "active"), active ? "true" : "false") << value;
    EXPECT_EQ(mizo->Err().find("SDC Analyzer trace recording (MIZO_ANALYZER_TRACE=1)") != std::string::npos, active)
        << value << ": " << mizo->Err();
    Stop(*mizo);
  }
}

TEST_F(DiagnosticsE2E, Reports) {
  // A rotated report of 3 MiB, older than the current log.
  fs::create_directories(data() / "logs");
  const std::string rotated = "mizo.log.20261201T000000.000";
  {
    std::ofstream out(data() / "logs" / rotated);
    // A line is about 330 bytes, so 3 MiB takes more than 9000 lines, a third of them WARN. That
    // is far above both limits tested below, 5 and 200.
    for (int i = 0; out.tellp() < 3 * 1024 * 1024; ++i) {
      out << fmt::format(R"({{"schemaVersion":1,"timestamp":"2026-12-01T10:00:00+01:00","level":"{}",)"
                         R"("category":"OPERATIONAL","event":"E{}","message":"{}"}})"
                         "\n",
                         i % 3 == 0 ? "WARN" : "INFO", i, std::string(200, 'm'));
    }
  }
  const time_t old = ::time(nullptr) - 86400;
  utimbuf times{old, old};
  // The inner block has closed the stream by now; a later flush would renew the modification time.
  ASSERT_EQ(::utime((data() / "logs" / rotated).c_str(), &times), 0);

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  auto list = json::Parse(Fetch("GET", "/api/v3/reports").Body);
  ASSERT_TRUE(list);
  const auto& reports = list->Find("reports")->Items();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Member(reports[0], "id"), "mizo.log");
  EXPECT_EQ(Member(reports[1], "id"), rotated);

  const std::string events = "/api/v3/reports/" + rotated + "/events";
  auto warn = json::Parse(Fetch("GET", events + "?level=warn&limit=5").Body);
  ASSERT_TRUE(warn);
  // The count is of the events returned, not of all matches; truncated tells that more exist. The
  // level in the query matches regardless of case.
  EXPECT_EQ(Member(*warn, "count"), "5");
  EXPECT_EQ(Member(*warn, "truncated"), "true");
  for (const auto& e : warn->Find("events")->Items()) EXPECT_EQ(Member(e, "level"), "WARN");
  // A zero, negative or unreadable limit is not an error but falls back to 200.
  for (std::string_view limit : {"0", "-5", "abc"}) {
    auto r = Fetch("GET", events + "?limit=" + std::string(limit));
    EXPECT_EQ(r.Status, 200) << limit;
    auto v = json::Parse(r.Body);
    ASSERT_TRUE(v);
    EXPECT_EQ(Member(*v, "count"), "200") << limit;
  }
  auto passwd = Fetch("GET", "/api/v3/reports/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(passwd.Status, 404);
  EXPECT_EQ(passwd.Body, "{\"error\":\"report not found\"}\n");
  auto whole = Fetch("GET", "/api/v3/reports/" + rotated);
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body.size(), fs::file_size(data() / "logs" / rotated));
  Stop(*mizo);
}

TEST_F(DiagnosticsE2E, SupportSnapshot) {
  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  auto r = Fetch("POST", "/api/v3/support-snapshot");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/zip");
  const fs::path zip = root_ / "snapshot.zip";
  // The temporary stream closes at the end of this statement, so the archive is complete on disk
  // before unzip opens it.
  std::ofstream(zip, std::ios::binary) << r.Body;
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  // With -t unzip checks the stored checksum of each entry, and -Z1 below prints bare names in
  // archive order, so the order of entries is tested as well.
  Child test({"/usr/bin/unzip", "-t", zip.string()}, env);
  EXPECT_EQ(test.Wait(30s), 0) << test.Out();
  Child list({"/usr/bin/unzip", "-Z1", zip.string()}, env);
  ASSERT_EQ(list.Wait(30s), 0);
  EXPECT_EQ(list.Out(), "info.json\nintents.json\nquarantine.json\nrecent-log.jsonl\nui-state.json\n");
  // The service's TMPDIR holds the scratch folder, and nothing in it.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp" / "mizo-snapshots"));
  Stop(*mizo);
}

}  // namespace
}  // namespace mizo::cmd::e2e
