/*
 * Checks the trace layer from two sides: through the served API, with a recorder writing into the
 * test's own directory, and by tables run straight against the path, PIN body and error code
 * helpers. In the API tests a request goes in by Call, or by Fetch once Start() has run, the layer
 * appends one JSON line to the session file, and the fixture parses that file back so the test can
 * compare it with the answer the client got. Lines appear while a recorder session is active, so
 * the order of starting the session and sending requests decides which line a test finds at which
 * index.
 */
#include "internal/api/trace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/api/api_fixture_test.h"
#include "internal/base/json.h"
#include "internal/fiscalization/service.h"

namespace mizo::api {
namespace {

namespace json = base::json;

// The API with an analyzer trace recorder in its data directory; the
// simulated card, its tax rates and a verified PIN on request.
class AnalyzerTrace : public API {
 protected:
  // The base SetUp runs first because dir_ and settings_ are used right after it. The saved group
  // defines the single label "A", which lets InvoiceAnalysis use "Q" as a label the rates do not
  // know. Rates are looked up by card and environment, so the save names both.
  void SetUp() override {
    API::SetUp();
    settings_.Fiscal = fiscalization::DefaultService(dir_.string(), nullptr, {});
    tax::Group g;
    g.ValidFrom = base::ParseRFC3339("2020-01-01T00:00:00Z").value();
    g.GroupID = 1;
    g.Categories.push_back({.Name = "VAT", .Type = tax::TaxOnNet, .Rates = {{"A", tax::Rate{200000}}}, .OrderID = 1});
    ASSERT_TRUE(settings_.Fiscal.Rates.Save("TEST0001", settings_.Fiscal.Environment, {g}));
    // One recorder is shared by the settings and the fixture. Tests can therefore start a session
    // or read its status directly, without sending a request that would itself have effects to
    // account for.
    settings_.Trace = recorder_ = std::make_shared<analyzertrace::Recorder>(analyzertrace::Options{.Dir = trace_dir()});
  }
  std::string trace_dir() const { return (dir_ / "analyzer").string(); }
  // A failed ASSERT in here leaves this helper, not the test that called it. The PIN request
  // passes through the trace layer like other requests, so calling this while a session is active
  // adds a line to the file; calling it before the session starts does not.
  void CardWithPIN() {
    session_ = OpenCard(Scripted());
    ASSERT_TRUE(session_);
    ASSERT_EQ(Call("POST", "/api/v3/pin", "8067")->body, "\"0100\"");
  }
  // The lines of the current session file, parsed.
  std::vector<json::Value> Lines() {
    // The file name is built from the recorder's current session, so a session must have been
    // started. If the file cannot be opened, the first getline fails and the result is empty,
    // which is why tests assert the size before they index.
    std::vector<json::Value> out;
    const auto status = recorder_->Status();
    std::ifstream in(trace_dir() + "/analyzer-session-" + status.SessionID + ".jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      // A malformed line fails the test but is left out of the result, so later lines move down
      // one index.
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  // Follows a dotted path through nested objects: "response.status" finds "response" first, then
  // "status" inside it. A string comes back without its quotes and other values as their raw JSON
  // text, so false reads "false". A member missing at some step gives "<absent>", which tells it
  // from an empty string.
  static std::string Str(const json::Value& v, std::string_view path) {
    const json::Value* at = &v;
    for (std::size_t from = 0; at != nullptr;) {
      const std::size_t dot = path.find('.', from);
      // For the last name dot is npos, and the count passed to substr is then far larger than what
      // is left; substr cuts it to the end of the path.
      at = at->Find(path.substr(from, dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    if (at == nullptr) return "<absent>";
    return at->IsString() ? at->Str() : std::string(at->Raw());
  }

  std::shared_ptr<analyzertrace::Recorder> recorder_;
  std::shared_ptr<card::Session> session_;
};

TEST_F(AnalyzerTrace, StatusBeforeAnySessionAndNothingRecorded) {
  auto status = Call("GET", "/api/v3/diag/analyzer-trace/status");
  EXPECT_EQ(status->code, 200);
  // The newline stands in a literal of its own because a raw string would keep the backslash and
  // the n as two characters. 33554432 is 32 * 1024 * 1024, the limit reported when the options
  // name just the directory. With no session yet, files is null, not an empty list.
  EXPECT_EQ(status->body, R"({"files":null,"status":{"active":false,"count":0,"maxFileBytes":33554432}})" "\n");
  EXPECT_EQ(status->sent_header.Get("Cache-Control"), "no-store");
  auto health = Call("GET", "/api/v3/invoices");
  EXPECT_FALSE(health->sent_header.Has("X-MIZO-Trace-Id"));
  EXPECT_EQ(Call("GET", "/api/v3/diag/analyzer-trace/files")->body, "{\"files\":null}\n");
}

// Follows one session from start to stop by way of the endpoints and checks the three places that
// note it: the answers, the operator events and the fiscal log.
TEST_F(AnalyzerTrace, StartStopAndTheirEvents) {
  auto started = Call("POST", "/api/v3/diag/analyzer-trace/start");
  ASSERT_EQ(started->code, 200) << started->body;
  const std::string id = recorder_->Status().SessionID;
  EXPECT_NE(started->body.find("\"active\":true,\"sessionId\":\"" + id + "\""), std::string::npos) << started->body;
  EXPECT_EQ(Call("POST", "/api/v3/diag/analyzer-trace/start")->body, started->body);  // the same session

  auto stopped = Call("POST", "/api/v3/diag/analyzer-trace/stop");
  EXPECT_EQ(stopped->code, 200);
  // The stop answer still says active: it describes the session that was running. That the session
  // ended shows in the recorder, checked next.
  EXPECT_NE(stopped->body.find("\"active\":true"), std::string::npos);
  EXPECT_FALSE(recorder_->Active());

  // Events come newest first, so the stop is at index 0 and the start at index 1.
  auto events = Api().RecentEvents(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Kind, "ANALYZER_TRACE_START");
  EXPECT_EQ(events[1].Message, "SDC Analyzer trace pokrenut: " + id);
  EXPECT_EQ(events[0].Kind, "ANALYZER_TRACE_STOP");
  EXPECT_EQ(events[0].Message, "SDC Analyzer trace zaustavljen");
  // Two start requests were sent. The fiscal log has an entry for both, while the operator events
  // above hold one start, because the second request found the session already running.
  EXPECT_EQ(FiscalEvents("ANALYZER_TRACE_STARTED").size(), 2u);
  auto stop_logged = FiscalEvents("ANALYZER_TRACE_STOPPED");
  ASSERT_EQ(stop_logged.size(), 1u);
  EXPECT_EQ(stop_logged[0].Message, id);

  auto files = Call("GET", "/api/v3/diag/analyzer-trace/files");
  EXPECT_NE(files->body.find("\"id\":\"analyzer-session-" + id + ".jsonl\""), std::string::npos) << files->body;
}

// Without a recorder the five trace endpoints answer the same 404, even the download of a
// plausible file name, and other requests are served without a trace id.
TEST_F(AnalyzerTrace, EndpointsWithoutRecorder) {
  settings_.Trace = nullptr;
  for (auto [method, target] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"POST", "/api/v3/diag/analyzer-trace/start"},
           {"POST", "/api/v3/diag/analyzer-trace/stop"},
           {"GET", "/api/v3/diag/analyzer-trace/status"},
           {"GET", "/api/v3/diag/analyzer-trace/files"},
           {"GET", "/api/v3/diag/analyzer-trace/files/analyzer-session-x.jsonl"}}) {
    auto r = Call(method, target);
    EXPECT_EQ(r->code, 404) << target;
    EXPECT_EQ(r->body, "{\"error\":\"analyzer trace not enabled\"}\n") << target;
  }
  EXPECT_FALSE(Call("GET", "/api/v3/invoices")->sent_header.Has("X-MIZO-Trace-Id"));
}

TEST_F(AnalyzerTrace, TracedPathsAndTheirLines) {
  ASSERT_TRUE(recorder_->Start());
  struct Case {
    std::string method, target;
    bool traced;
  };
  // "/api/v3/reportsX" stays untraced because the exclusion works on the prefix, not on a whole
  // path segment. The support snapshot, though diagnostic in nature, is traced.
  const Case cases[] = {
      {"GET", "/api/v3/diag/analyzer-trace/status", false},
      {"GET", "/api/v3/reports", false},
      {"GET", "/api/v3/reportsX", false},
      {"POST", "/api/v3/diag/audit", false},
      {"GET", "/API/V3/invoices", false},  // served, but not as the POS part
      {"GET", "/health", false},
      {"GET", "/api/v3/invoices?x=1&y=%20", true},
      {"GET", "/api/v3/status", true},
      {"POST", "/api/v3/support-snapshot", true},
  };
  std::vector<std::string> traced_ids;
  std::vector<std::unique_ptr<hs::ResponseRecorder>> answers;
  for (const Case& c : cases) {
    hs::Request r = hs::NewRequest(c.method, c.target);
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1";
    r.header.Set("User-Agent", "POS 1.0");
    // Set so that the headers check further down has something to miss: of the two headers sent
    // here, User-Agent alone may reach the trace.
    r.header.Set("Authorization", "Bearer never-traced");
    auto w = Call(r);
    EXPECT_EQ(w->sent_header.Has("X-MIZO-Trace-Id"), c.traced) << c.target;
    if (c.traced) {
      traced_ids.push_back(w->sent_header.Get("X-MIZO-Trace-Id"));
      answers.push_back(std::move(w));
    }
  }
  auto lines = Lines();
  // Equal sizes show that the untraced requests left no line, and let line i be matched with the
  // i-th traced answer.
  ASSERT_EQ(lines.size(), traced_ids.size());
  EXPECT_EQ(Str(lines[0], "traceId"), traced_ids[0]);
  EXPECT_EQ(traced_ids[0].size(), 16u);
  EXPECT_EQ(traced_ids[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(traced_ids[0], traced_ids[1]);
  EXPECT_EQ(Str(lines[0], "path"), "/api/v3/invoices");
  // The query is kept as it was sent, with "%20" still escaped, while the path is recorded apart
  // from it.
  EXPECT_EQ(Str(lines[0], "query"), "x=1&y=%20");
  EXPECT_EQ(Str(lines[0], "remoteAddr"), "127.0.0.1:40000");
  EXPECT_EQ(Str(lines[0], "analyzerSessionId"), recorder_->Status().SessionID);
  EXPECT_EQ(Str(lines[0], "headers"), R"({"User-Agent":"POS 1.0"})");
  EXPECT_EQ(Str(lines[0], "bodyPresent"), "false");
  // A request without a body has no hash member at all, as opposed to the hash of an empty text.
  EXPECT_EQ(Str(lines[0], "rawBodySha256"), "<absent>");
  EXPECT_EQ(Str(lines[0], "response.status"), std::to_string(answers[0]->code));
  EXPECT_EQ(Str(lines[0], "response.contentType"), answers[0]->sent_header.Get("Content-Type"));
  EXPECT_EQ(Str(lines[0], "response.body"), answers[0]->body);
  EXPECT_EQ(Str(lines[2], "path"), "/api/v3/support-snapshot");
  EXPECT_EQ(recorder_->Status().Count, 3);
}

// The session starts after CardWithPIN, so the PIN request made there is not among the five lines:
// four spellings from the loop and one plain request after it.
TEST_F(AnalyzerTrace, PINBodiesAreRedactedWhateverTheSpelling) {
  CardWithPIN();
  ASSERT_TRUE(recorder_->Start());
  for (std::string_view target : {"/api/v3/pin", "/api/v3/pin/", "/api/v3//PIN", "/api/v3/Pin"}) {
    auto w = Call("POST", target, "8067");
    EXPECT_TRUE(w->sent_header.Has("X-MIZO-Trace-Id")) << target;
  }
  auto w = Call("POST", "/api/v3/pin", "8067");
  EXPECT_EQ(w->body, "\"0100\"");  // answered as without the trace
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    EXPECT_EQ(Str(line, "rawBody"), "[REDACTED_PIN]") << Str(line, "path");
    // The hash has to go along with the body. A PIN of four digits has 10000 possible values, so
    // its hash would give it away to a simple search.
    EXPECT_EQ(Str(line, "rawBodySha256"), "<absent>");
    EXPECT_EQ(Str(line, "bodyLength"), "4");
    EXPECT_EQ(Str(line, "invoiceAnalysis"), "<absent>");
  }
  // Reads the file as plain text, to catch the PIN under member names the checks above do not look
  // at. The quote is part of the search because the digits could turn up by chance inside a trace
  // id or a time.
  std::ifstream in(trace_dir() + "/analyzer-session-" + recorder_->Status().SessionID + ".jsonl");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("\"8067"), std::string::npos);
  EXPECT_EQ(text.find("8067\""), std::string::npos);
}

// Requests that miss the PIN endpoint by a parameter, a fragment, an escaped
// separator or a letter, and PIN bodies sent elsewhere in any form the PIN
// endpoint reads, as a client sends them over the wire; ordinary bodies are
// kept, also a cut one whose kept part shows no PIN.
TEST_F(AnalyzerTrace, NearMissPINRequestsAreRedacted) {
  // Two different starts: the first brings up the server that Fetch connects to, the second opens
  // the trace session.
  Start();
  ASSERT_TRUE(recorder_->Start());
  // As long as the body limit by itself, so whatever follows it in a body falls outside the part
  // that is kept. With "pin" before the padding the member is in the kept part and the body is
  // redacted; with "pin" after it, the kept part holds padding alone and is written as it is.
  const std::string pad(static_cast<std::size_t>(kMaxBodyBytes), 'x');
  struct Case {
    std::string_view target;
    std::string body;
    bool redacted;
  };
  const Case cases[] = {
      {"/api/v3/pin;x", R"({"pin":"8067"})", true},
      {"/api/v3/pin#frag", R"({"pin":"8067"})", true},
      {"/api/v3/PIN;jsessionid=1", "8067", true},
      {"/api/v3/pin%3Bx", "8067", true},
      {"/api/v3/pin%23x", "8067", true},
      {"/api/v3/pin/;x", "8067", true},
      {"/api/v3/pinn", R"({"Pin":"8067"})", true},
      {"/api/v3/invoices", R"("8067")", true},
      {"/api/v3/pin.", "8067", true},
      {"/api/v3/pin%20", "8067", true},
      {"/api/v3/pin%00", " 8067\n", true},
      {"/api/v3/pinn", "8067", true},
      {"/api/v3/pin/x", "\"8067", true},
      {"/api/v3/pin.json", "8067", true},
      {"/api/v3/invoices", "8067", true},
      {"/api/v3/invoices", R"({"pin":"8067",})", true},
      {"/api/v3/pinn", R"({"pin":"8067","pad":")" + pad + "\"}", true},
      {"/api/v3/pinn", R"({"pad":")" + pad + R"(","pin":"8067"})", false},
      {"/api/v3/pinn", "80a7", false},
      {"/api/v3/invoices", R"({"items":[]})", false},
  };
  // Requests go out one after the other, so line i belongs to case i.
  for (const Case& c : cases) Fetch("POST", c.target, "Content-Type: application/json\r\n", c.body);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    const std::string kept = cases[i].body.substr(0, static_cast<std::size_t>(kMaxBodyBytes));
    const std::string raw = Str(lines[i], "rawBody");
    EXPECT_EQ(raw == "[REDACTED_PIN]", cases[i].redacted) << raw.substr(0, 40);
    if (!cases[i].redacted) {
      // Compared by EXPECT_TRUE because a failing EXPECT_EQ would print two texts of up to a
      // megabyte.
      EXPECT_TRUE(raw == kept);
    }
    EXPECT_EQ(raw.find("8067"), std::string::npos);
    EXPECT_EQ(Str(lines[i], "rawBodySha256") == "<absent>", cases[i].redacted);
    // The length counts the kept bytes, not those sent, and is recorded for redacted bodies too.
    EXPECT_EQ(Str(lines[i], "bodyLength"), std::to_string(kept.size()));
  }
}

TEST_F(AnalyzerTrace, OversizedInvoiceAnsweredAsWithoutTrace) {
  CardWithPIN();
  Start();
  // The two bodies lie on either side of the limit: exactly 1048576 bytes, and one byte more. Both
  // are blanks, so the difference between them is size alone.
  const std::string exact(static_cast<std::size_t>(kMaxBodyBytes), ' ');
  const std::string over(static_cast<std::size_t>(kMaxBodyBytes) + 1, ' ');
  // Untraced first, then the same requests traced.
  std::vector<testing::ClientResponse> plain;
  // No session is active yet, so these answers are the untraced reference for the loop below.
  for (const std::string* body : {&exact, &over}) plain.push_back(Fetch("POST", "/api/v3/invoices", {}, *body));
  ASSERT_TRUE(recorder_->Start());
  for (int i = 0; i < 2; ++i) {
    auto traced = Fetch("POST", "/api/v3/invoices", {}, i == 0 ? exact : over);
    EXPECT_EQ(traced.Status, plain[i].Status) << i;
    EXPECT_EQ(traced.Body, plain[i].Body) << i;
    EXPECT_TRUE(traced.Headers.Has("X-MIZO-Trace-Id"));
  }
  EXPECT_EQ(plain[1].Body, "\"2806\"");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Str(lines[0], "bodyLength"), "1048576");
  // The flag is left out when the body was kept whole; it is not written as false.
  EXPECT_EQ(Str(lines[0], "bodyTruncated"), "<absent>");
  EXPECT_EQ(Str(lines[1], "bodyLength"), "1048576");
  EXPECT_EQ(Str(lines[1], "bodyTruncated"), "true");
  // Taken from what the client declared, so it shows the real size, 1048577, next to a kept length
  // of 1048576.
  EXPECT_EQ(Str(lines[1], "contentLength"), "1048577");
  EXPECT_EQ(Str(lines[1], "response.status"), "400");
  EXPECT_EQ(Str(lines[1], "invoiceAnalysis.officialErrorCode"), "2806");
  // The server still serves on.
  EXPECT_EQ(Fetch("GET", "/health").Status, 200);
}

// Line order in the file: 0 is the invoice without a card, 1 the PIN request, 2 the unknown label,
// 3 the colliding names, 4 the differently spelled path.
TEST_F(AnalyzerTrace, InvoiceAnalysis) {
  ASSERT_TRUE(recorder_->Start());
  const std::string unknown_label =
      R"({"invoiceType":0,"transactionType":1,"payment":[{"amount":1,"paymentType":1}],)"
      R"("items":[{"name":"x","quantity":1,"labels":["Q"],"unitPrice":1,"totalAmount":1}]})";
  // Two member names that differ in letter case alone; the analysis reports them as a collision.
  const std::string collision = R"({"invoiceType":0,"InvoiceType":1,"items":[]})";
  auto post = [&](std::string_view target, const std::string& body) {
    hs::Request r = hs::NewRequest("POST", target, body);
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1";
    r.header.Set("RequestId", "R-1");
    return Call(r);
  };
  // Without a card session: refused "1300", labels not checked.
  EXPECT_EQ(post("/api/v3/invoices", unknown_label)->body, "\"1300\"");
  CardWithPIN();
  EXPECT_EQ(post("/api/v3/invoices", unknown_label)->code, 400);
  EXPECT_EQ(post("/api/v3/invoices", collision)->code, 400);
  // A differently spelled path is traced but not analysed.
  post("/api/v3/Invoices", unknown_label);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);  // the PIN request in between is traced too
  const json::Value& first = lines[0];
  EXPECT_EQ(Str(first, "requestId"), "R-1");
  EXPECT_EQ(Str(first, "rawBodySha256"), fiscalization::DigestOfCanonical(unknown_label));
  EXPECT_EQ(Str(first, "invoiceAnalysis.jsonSyntaxValid"), "true");
  EXPECT_EQ(Str(first, "invoiceAnalysis.duplicateCaseCollision"), "false");
  EXPECT_EQ(Str(first, "invoiceAnalysis.unknownFieldsPresent"), "false");
  EXPECT_EQ(Str(first, "invoiceAnalysis.officialErrorCode"), "1300");
  EXPECT_EQ(Str(first, "invoiceAnalysis.transactionType"), "Refund");
  EXPECT_EQ(Str(first, "invoiceAnalysis.itemsCount"), "1");
  EXPECT_EQ(Str(first, "invoiceAnalysis.requestId"), "R-1");
  EXPECT_EQ(Str(first, "invoiceAnalysis.fieldIssues").find("unknown_tax_label"), std::string::npos);
  EXPECT_NE(Str(lines[2], "invoiceAnalysis.fieldIssues").find(R"("reason":"unknown_tax_label","value":"Q")"),
            std::string::npos)
      << Str(lines[2], "invoiceAnalysis");
  EXPECT_EQ(Str(lines[3], "invoiceAnalysis.duplicateCaseCollision"), "true");
  EXPECT_EQ(Str(lines[3], "invoiceAnalysis.officialErrorCode"), "2806");  // the model-error shape
  EXPECT_EQ(Str(lines[4], "invoiceAnalysis"), "<absent>");
}

TEST_F(AnalyzerTrace, LongAnswerCapturedInPart) {
  // Two writes, so that the capture limit falls inside the second one: 60000 bytes of the first
  // fit, and 65536 - 60000 = 5536 of the second.
  settings_.Console = [](hs::ResponseWriter& w, hs::Request&) {
    (void)w.Write(std::string(60000, 'a'));
    (void)w.Write(std::string(40000, 'b'));
  };
  ASSERT_TRUE(recorder_->Start());
  auto w = Call("GET", "/api/v3/console-page");
  EXPECT_EQ(w->body.size(), 100000u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "response.status"), "200");  // written without a status
  // Counts the captured bytes, whereas the client above received the full 100000.
  EXPECT_EQ(Str(lines[0], "response.length"), "65536");
  EXPECT_EQ(Str(lines[0], "response.body"), std::string(60000, 'a') + std::string(5536, 'b'));
}

TEST_F(AnalyzerTrace, SessionFilesDownloaded) {
  ASSERT_TRUE(recorder_->Start());
  Call("GET", "/api/v3/invoices");
  const std::string name = "analyzer-session-" + recorder_->Status().SessionID + ".jsonl";
  auto got = Call("GET", "/api/v3/diag/analyzer-trace/files/" + name);
  EXPECT_EQ(got->code, 200);
  EXPECT_EQ(got->sent_header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(got->sent_header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(got->sent_header.Get("Cache-Control"), "no-store");
  // One traced request makes one line. The download is a diagnostic request and does not add
  // itself to the file it returns.
  EXPECT_EQ(std::count(got->body.begin(), got->body.end(), '\n'), 1);
  // Escaped path separators, a name outside the session pattern and a well-formed name with no
  // file get the same answer, so it does not tell which of them was the reason.
  for (std::string_view bad : {"..%2Fx", "..%2F..%2Fetc%2Fpasswd", "x", "analyzer-session-missing.jsonl"}) {
    auto r = Call("GET", "/api/v3/diag/analyzer-trace/files/" + std::string(bad));
    EXPECT_EQ(r->code, 404) << bad;
    EXPECT_EQ(r->body, "{\"error\":\"trace not found\"}\n") << bad;
  }
}

// Logs, traces (with buyers' ids) and snapshots are for this machine only.
using DiagnosticEndpoints = AnalyzerTrace;

TEST_F(DiagnosticEndpoints, RefuseRemotePeers) {
  // The report and snapshot endpoints work on the data directory, so the local request for
  // mizo.log at the end needs it set.
  settings_.DataDir = dir_.string();
  const std::pair<std::string_view, std::string_view> endpoints[] = {
      {"POST", "/api/v3/diag/analyzer-trace/start"},
      {"POST", "/api/v3/diag/analyzer-trace/stop"},
      {"GET", "/api/v3/diag/analyzer-trace/status"},
      {"GET", "/api/v3/diag/analyzer-trace/files"},
      {"GET", "/api/v3/diag/analyzer-trace/files/x"},
      {"GET", "/api/v3/reports"},
      {"GET", "/api/v3/reports/mizo.log"},
      {"GET", "/api/v3/reports/mizo.log/events"},
      {"POST", "/api/v3/support-snapshot"},
  };
  for (auto [method, target] : endpoints) {
    auto r = Call(method, target, {}, "192.168.1.5:40000");
    EXPECT_EQ(r->code, 403) << target;
    EXPECT_EQ(r->body, "{\"error\":\"allowed only from this machine\"}\n") << target;
  }
  // The refused start opened no session and noted no event, so the peer address is checked before
  // the handler does its work.
  EXPECT_FALSE(recorder_->Active());
  EXPECT_TRUE(Api().RecentEvents(0).empty());
  // The same requests from this machine are served.
  EXPECT_EQ(Call("GET", "/api/v3/reports/mizo.log", {}, "[::1]:5000")->code, 200);
  EXPECT_EQ(Call("GET", "/api/v3/diag/analyzer-trace/status", {}, "127.8.9.10:1")->code, 200);
}

TEST(TraceHelpers, PathRules) {
  struct Case {
    std::string_view path;
    bool traced, pin;
  };
  // The two rules are independent. "/API/V3/pin" is a PIN path that is not traced, since tracing
  // heeds letter case. "/api/v3/pin/..;x" is cut to "/api/v3/pin/..", which cleans to "/api/v3"
  // and so is no PIN path.
  const Case cases[] = {
      {"/api/v3/invoices", true, false},      {"/api/v3/pin", true, true},
      {"/api/v3/pin/", true, true},           {"/api/v3//PIN", true, true},
      {"/api/v3/./pin", true, true},          {"/api/v3/pins", true, false},
      {"/api/v3/pin/x", true, false},         {"/API/V3/pin", false, true},
      {"/api/v3/diag/shutdown", false, false}, {"/api/v3/reports/x", false, false},
      {"/api/v3/reportsX", false, false},     {"/api/v3", false, false},
      {"/api/v3/ui", true, false},
      // Cut at the first ";", "#" or "?" (decoded from %3F), then cleaned.
      {"/api/v3/pin;x", true, true},          {"/api/v3/Pin;a=b/c", true, true},
      {"/api/v3/pin#frag", true, true},       {"/api/v3/pin?x", true, true},
      {"/api/v3/pin/;x", true, true},         {"/api/v3/x/../pin#", true, true},
      {"/api/v3/pin/..;x", true, false},      {"/api/v3/pinx;y", true, false},
      {"/api/v3/invoices;pin", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldTrace(c.path), c.traced) << c.path;
    EXPECT_EQ(isPINPath(c.path), c.pin) << c.path;
  }
}

// A PIN body in each form the PIN endpoint reads, whole or cut short after
// the member that names it; and bodies that carry no PIN.
TEST(TraceHelpers, PINBodies) {
  // The member name decides, not its value, so a null pin counts. An escaped letter in the name is
  // decoded first. A pin inside an array or a nested object does not count, nor does one inside a
  // string. Blanks are accepted around a quoted PIN but not within the quotes.
  const std::pair<std::string_view, bool> cases[] = {
      {R"("8067")", true},
      {R"( "0000" )", true},
      {"8067", true},
      {" 8067\n", true},
      {"\"8067", true},
      {"8067\"", true},
      {"80671", true},
      {R"({"pin":"8067"})", true},
      {R"({"PiN":"8067"})", true},
      {R"({"p\u0069n":"8067"})", true},
      {R"({"a":1,"PIN":8067})", true},
      {R"({"pin":null})", true},
      {R"({"pin":"8067"} x)", true},
      {R"({"pin":"8067",})", true},
      {R"({"pin":"80)", true},
      {R"({"pad":"x\"}","a":[1,{"b":"]"}], "pin" : )", true},
      {R"("80a7")", false},
      {"80a7", false},
      {R"("")", false},
      {R"(" 8067")", false},
      {R"({"pins":"8067"})", false},
      {R"({"a":"pin"})", false},
      {R"({"a":"{\"pin\":1"})", false},
      {R"({"pad":"x","pi)", false},
      {R"([{"pin":"8067"}])", false},
      {R"({"payment":{"pin":"8067"}})", false},
      {R"({"items":[]})", false},
      {"not json", false},
      {"", false},
  };
  for (auto [body, pin] : cases) EXPECT_EQ(isPINBody(body), pin) << body;
}

// In the second case the entry for "a" has no codes and is passed over; the entry for "b" gives
// "2310", and its further code is ignored. Bodies of another shape give an empty string, not a
// failure.
TEST(TraceHelpers, OfficialCodeFromBody) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"2805\"", "2805"},
      {R"({"message":"x","modelState":[{"property":"a","errors":[]},{"property":"b","errors":["2310","2800"]}]})",
       "2310"},
      {R"({"error":"fiscal queue full, retry"})", ""},
      {"{\"modelState\":[]}\n", ""},
      {"not json", ""},
      {"", ""},
  };
  for (auto [body, code] : cases) EXPECT_EQ(officialCodeFromBody(body), code) << body;
}

}  // namespace
}  // namespace mizo::api
