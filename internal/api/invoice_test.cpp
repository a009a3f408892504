/*
 * Drives the invoice endpoint from the HTTP request down to the commands sent to a simulated card,
 * and compares answers, fiscal log, audit files and invoice counters. The fixture stores tax
 * rates, opens the card behind a scripted transport, starts the server and enters the PIN, in that
 * order. Tests about waiting jobs hold the signing gate, which stops the worker with one job
 * active, and then watch the queue metrics before taking the next step. The counter at the end of
 * each invoice number shows which requests were really signed: replays, conflicts and refusals
 * must not use one up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/api/api_fixture_test.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/fiscalization/service.h"
#include "testing/scripted_transport.h"

namespace mizo::api {
namespace {

using namespace std::chrono_literals;
using mizo::testing::ScriptedTransport;

// The simulated card's UID. It keys the stored rates, names the audit directory and shows up in
// invoice numbers such as TEST0001-TEST0001-1.
constexpr std::string_view kUID = "TEST0001";

// Valid from 2020, ahead of the sale date of 2024-05-01 in Body. "A" is the one label it knows, so
// an item labelled "Q" is refused with "2310".
tax::Group Group() {
  tax::Group g;
  g.ValidFrom = base::ParseRFC3339("2020-01-01T00:00:00Z").value();
  g.GroupID = 1;
  g.Categories.push_back({.Name = "VAT", .Type = tax::TaxOnNet, .Rates = {{"A", tax::Rate{200000}}}, .OrderID = 1});
  return g;
}

// A valid sale of one item; the name tells invoices apart.
std::string Body(std::string_view name = "Bread", std::string_view label = "A") {
  // Doubled braces are literal ones to fmt. The name and label go in unescaped, so they must not
  // contain quotes or backslashes.
  return fmt::format(
      R"({{"dateAndTimeOfIssue":"2024-05-01T10:00:00+02:00","invoiceType":0,"transactionType":0,)"
      R"("payment":[{{"amount":1,"paymentType":1}}],)"
      R"("items":[{{"name":"{}","quantity":1,"labels":["{}"],"unitPrice":1,"totalAmount":1}}]}})",
      name, label);
}

// Counts repeats of the string, not bytes: "Ж" takes two bytes in UTF-8, so 1100 repeats are 1100
// characters but 2200 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Unparsable text, a non-object, a missing member and a non-string value all give an empty string,
// so a comparison fails without crashing the test.
std::string Field(std::string_view json, std::string_view name) {
  auto v = base::json::Parse(json);
  if (!v || !v->IsObject()) return {};
  const auto* f = v->Find(name);
  return f && f->IsString() ? f->Str() : std::string();
}

// The invoice counter of an answer: the number after the last "-".
int Counter(std::string_view json) {
  // "TEST0001-TEST0001-2" gives 2. An error answer has no invoice number and gives 0, which no
  // test expects as a counter.
  const std::string number = Field(json, "invoiceNumber");
  const auto dash = number.rfind('-');
  return dash == std::string::npos ? 0 : std::atoi(number.c_str() + dash + 1);
}

// Diagnostic log lines while alive. The lines live as long as any holder
// of the logger, so a worker thread may still log after the capture ends.
class DiagCapture {
 public:
  DiagCapture() : lines_(std::make_shared<Lines>()) {
    // The sink captures the shared lines and not the object itself, which may be destroyed while
    // another thread still holds the logger.
    previous_ = base::SetDefaultLogger(std::make_shared<base::Logger>([lines = lines_](std::string_view line) {
      std::lock_guard lk(lines->mu);
      lines->all.emplace_back(line);
    }));
  }
  ~DiagCapture() { base::SetDefaultLogger(previous_); }
  // Copies the matches under the lock, as server threads may be logging at the same moment.
  std::vector<std::string> With(std::string_view message) const {
    std::lock_guard lk(lines_->mu);
    std::vector<std::string> out;
    for (const auto& l : lines_->all) {
      // The leading blank ties the match to the start of a word, so a longer name that merely ends
      // in the message is not taken.
      if (l.find(" " + std::string(message)) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<base::Logger> previous_;
};

class APIInvoice : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    // Everything is kept under the test's own directory, which is also where AuditPackages looks.
    settings_.Fiscal = fiscalization::DefaultService(
        dir_.string(), nullptr, {.VerificationURLPrefix = "https://v.test/?vl=", .RegistrationCode = "RC01"});
    // Without stored rates every invoice would stop at "2400" before reaching the queue.
    ASSERT_TRUE(settings_.Fiscal.Rates.Save(kUID, settings_.Fiscal.Environment, {Group()}));
  }
  // The simulated card behind a scripted reader, opened; the server started.
  void Ready(int capacity = 0, bool pin = true) {
    // Has to be set before Start. With 0 the queue falls back to its default capacity.
    settings_.FiscalQueueCapacity = capacity;
    card_ = Scripted();
    session_ = OpenCard(card_);
    ASSERT_TRUE(session_);
    Start();
    // Tests that look at the state before PIN entry pass false and enter it themselves.
    if (pin) {
      ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, "8067").Body, "\"0100\"");
    }
  }
  testing::ClientResponse Post(const std::string& body, std::string_view request_id = {}) {
    std::string headers;
    // An empty id sends no header at all, which is how a client without a RequestId looks to the
    // server.
    if (!request_id.empty()) headers = "RequestId: " + std::string(request_id) + "\r\n";
    return Fetch("POST", "/api/v3/invoices", headers, body);
  }
  // The same on a connection of its own, answered later.
  std::future<testing::ClientResponse> PostAsync(const std::string& body, std::string request_id = {}) {
    // Body and id are captured by copy because the caller's temporaries are gone before the thread
    // has run. The future's destructor waits for the request to finish.
    return std::async(std::launch::async, [this, body, request_id] { return Post(body, request_id); });
  }
  int AuditPackages() {
    int n = 0;
    // The error code keeps a missing directory from throwing: before the first invoice the count
    // is simply 0. Each .json file adds 1.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_ / "audits" / kUID, ec)) n += f.path().extension() == ".json";
    return n;
  }
  // Looks through all that the transport has sent since it was created, so the counts add up over
  // a test and over sessions on the same card.
  int Commands(std::uint8_t ins) {
    auto sent = card_->Sent();
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [ins](const card::Bytes& b) {
      // Byte 0 is the class and byte 1 the instruction. Selection and PIN commands must not be
      // counted, hence the test of both.
      return b.size() > 1 && b[0] == 0x88 && b[1] == ins;
    }));
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // Waits up to about five seconds, 500 rounds of 10 ms, then asks one last time so that a
    // change during the final sleep still counts.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // Active is the job the worker has taken, depth the jobs still waiting behind it. With the gate
  // held, (1, 0) means the first job has left the queue and (1, 1) that a second one is waiting.
  bool WaitQueue(int active, int depth) {
    return WaitFor([&] {
      auto m = Api().QueueMetrics();
      return m.Active == active && m.Depth == depth;
    });
  }

  static constexpr std::uint8_t kSignInvoice = 0x13;
  static constexpr std::uint8_t kExportTaxCoreKey = 0x07;

  DiagCapture diag_;
  std::shared_ptr<ScriptedTransport> card_;
  std::shared_ptr<card::Session> session_;
};

TEST_F(APIInvoice, SignedReplayedAndConflicting) {
  // No PIN yet: the first attempt must fail with "1500" and leave R1 free to be used again.
  Ready(0, false);
  auto early = Post(Body(), "R1");
  EXPECT_EQ(early.Status, 400);
  EXPECT_EQ(early.Body, "\"1500\"");
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");

  auto first = Post(Body(), "R1");
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Headers.Get("RequestId"), "R1");
  EXPECT_EQ(first.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Field(first.Body, "invoiceNumber"), "TEST0001-TEST0001-1");
  EXPECT_EQ(Field(first.Body, "signedBy"), "TEST0001");
  // One signature leaves one audit package and one log entry; the replay below must leave these
  // counts as they are.
  EXPECT_EQ(AuditPackages(), 1);
  auto signed_events = FiscalEvents("INVOICE_SIGNED");
  ASSERT_EQ(signed_events.size(), 1u);
  EXPECT_EQ(signed_events[0].RequestID, "R1");
  EXPECT_EQ(signed_events[0].CardUID, "TEST0001");
  EXPECT_EQ(signed_events[0].InvoiceNumber, "TEST0001-TEST0001-1");

  // Again: the stored answer, no new signature.
  auto replay = Post(Body(), "R1");
  EXPECT_EQ(replay.Status, 200);
  EXPECT_EQ(replay.Body, first.Body);
  EXPECT_EQ(Commands(kSignInvoice), 1);
  EXPECT_EQ(AuditPackages(), 1);
  EXPECT_EQ(FiscalEvents("INVOICE_SIGNED").size(), 1u);

  // The same id with another item name has another digest, so it is neither replayed nor signed.
  auto conflict = Post(Body("Milk"), "R1");
  EXPECT_EQ(conflict.Status, 409);
  EXPECT_EQ(conflict.Body, "{\"error\":\"RequestId reused with a different request\"}\n");
  EXPECT_EQ(conflict.Headers.Get("RequestId"), "R1");
  auto conflicts = FiscalEvents("FISCAL_DUPLICATE_CONFLICT");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Category, "FISCAL");
  EXPECT_EQ(conflicts[0].Message, "RequestId reused with a different request body");

  EXPECT_EQ(Fetch("GET", "/api/v3/invoices/R1").Body, first.Body);
  EXPECT_EQ(Api().LastInvoiceNumber(), "TEST0001-TEST0001-1");

  // Without a RequestId every submission is signed anew.
  auto plain = Post(Body());
  // Counter 2 directly after 1: the early refusal, the replay and the conflict consumed no number.
  EXPECT_EQ(Counter(plain.Body), 2);
  EXPECT_FALSE(plain.Headers.Has("RequestId"));
  EXPECT_EQ(Counter(Post(Body()).Body), 3);
}

TEST_F(APIInvoice, RequestIdEchoedWithItsSpelling) {
  Ready();
  hs::Request r = hs::NewRequest("POST", "/api/v3/invoices", Body());
  r.host = "127.0.0.1";
  // Sent in lower case on purpose; the answer must still spell the name as RequestId.
  r.header.Set("requestid", "abc");
  auto w = Call(r);
  EXPECT_EQ(w->code, 200);
  auto fields = w->sent_header.Fields();
  // Goes through the raw list of fields to compare the spelling itself, not just whether the
  // header can be found.
  EXPECT_TRUE(std::any_of(fields.begin(), fields.end(),
                          [](const auto& f) { return f.first == "RequestId" && f.second == "abc"; }));
}

TEST_F(APIInvoice, Refusals) {
  Ready();
  const std::string model_2806 = R"({"message":"Bad request","modelState":[{"property":"","errors":["2806"]}]})"
                                 "\n";
  struct Case {
    std::string name;
    std::string request_id;
    std::string body;
    int status;
    std::string answer;
    std::string logged;  // the code of INVOICE_REJECTED; none when empty
  };
  // One row for each stage that can refuse. 33 characters is one over the limit. The K1 row puts
  // two clashing keys in front of a valid sale, whose own opening brace substr(1) cuts off. The
  // size row is one byte over 1 MiB.
  const Case cases[] = {
      {"RequestId too long", std::string(33, 'x'), Body(), 400, "\"2803\"", ""},
      {"keys differing in case", "K1",
       R"({"tin":"1","TIN":"2",)" + Body().substr(1), 400, model_2806, "2806"},
      {"member twice in an item", "K2",
       R"({"items":[{"name":"a","name":"b"}]})", 400, model_2806, "2806"},
      {"empty body", "K3", "", 400, model_2806, "2806"},
      {"body over 1 MiB", "K4", std::string((1 << 20) + 1, ' '), 400, "\"2806\"", "2806"},
      {"unknown tax label", "K5", Body("Bread", "Q"), 400,
       R"({"message":"Bad request","modelState":[{"property":"items[0].labels[0]","errors":["2310"]}]})"
       "\n",
       "2310"},
      {"no items", "K6",
       R"({"dateAndTimeOfIssue":"2024-05-01T10:00:00+02:00","invoiceType":0,"transactionType":0,)"
       R"("payment":[{"amount":1,"paymentType":1}],"items":[]})",
       400, R"({"message":"Bad request","modelState":[{"property":"items","errors":["2807"]}]})" "\n", "2807"},
      // Characters within the model's limit, bytes beyond the signer's.
      {"refused by the signer's validation", "K7", Body(Repeat("Ж", 1100)), 400,
       R"({"message":"Bad request","modelState":[{"property":"","errors":["2805"]}]})" "\n", "2805"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing across the rows, so each is judged by the growth since its start.
    const std::size_t logged = FiscalEvents("INVOICE_REJECTED").size();
    auto r = Post(c.body, c.request_id);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.answer);
    auto rejected = FiscalEvents("INVOICE_REJECTED");
    // The overlong id is refused before anything is logged or echoed, so both must be absent.
    if (c.logged.empty()) {
      EXPECT_EQ(rejected.size(), logged);
      EXPECT_FALSE(r.Headers.Has("RequestId"));
      continue;
    }
    ASSERT_EQ(rejected.size(), logged + 1);
    EXPECT_EQ(rejected.back().ErrorCode, c.logged);
    EXPECT_EQ(rejected.back().RequestID, c.request_id);
    EXPECT_EQ(rejected.back().Level, "WARN");
  }
  // Entry 0 belongs to K1, since the row before it logs nothing.
  EXPECT_EQ(FiscalEvents("INVOICE_REJECTED")[0].Message, "invoice could not be processed: Invalid Data Format");
  // Exactly 32 characters is still accepted. It is the one signature of the whole test, which
  // shows that none of the refused rows reached the signing command.
  EXPECT_EQ(Post(Body(), std::string(32, 'x')).Status, 200);
  EXPECT_EQ(Commands(kSignInvoice), 1);
}

TEST_F(APIInvoice, CardAndPINRefusals) {
  // Calls the handler directly, as neither a card nor a server has been set up at this point.
  auto no_card = Call("POST", "/api/v3/invoices", Body());
  EXPECT_EQ(no_card->code, 400);
  EXPECT_EQ(no_card->body, "\"1300\"");
  Ready();
  const std::string rates = settings_.Fiscal.Rates.Path(kUID, settings_.Fiscal.Environment);
  // Takes away the rates alone; card and PIN stay in order, so "2400" can come from nothing else.
  // They are saved back before the next check.
  ASSERT_TRUE(fs::remove(rates));
  EXPECT_EQ(Post(Body()).Body, "\"2400\"");
  ASSERT_TRUE(settings_.Fiscal.Rates.Save(kUID, settings_.Fiscal.Environment, {Group()}));
  session_->SetPinState(card::PinState::Blocked);
  EXPECT_EQ(Post(Body()).Body, "\"2110\"");  // though a session PIN is held
  std::vector<std::string> codes;
  for (const auto& e : FiscalEvents("INVOICE_REJECTED")) codes.push_back(e.ErrorCode);
  // The codes stand in the order of the requests, one entry for each refusal.
  EXPECT_EQ(codes, (std::vector<std::string>{"1300", "2400", "2110"}));
  EXPECT_EQ(Commands(kSignInvoice), 0);
}

TEST_F(APIInvoice, FullAndClosedQueue) {
  // Capacity counts waiting jobs: one runs, one waits, and the third finds the queue full.
  Ready(1);
  // Declared outside the block so that the gate is released before they are destroyed. The other
  // way round, a failed assertion would leave their destructors waiting for jobs that the gate
  // still holds back.
  std::future<testing::ClientResponse> running, queued;
  {
    GateHold hold(*settings_.Gate);
    running = PostAsync(Body("one"));
    // The first job must have left the queue before the second is posted, or the two would compete
    // for the single place.
    ASSERT_TRUE(WaitQueue(1, 0));
    queued = PostAsync(Body("two"));
    ASSERT_TRUE(WaitQueue(1, 1));
    auto full = Post(Body("three"), "F1");
    EXPECT_EQ(full.Status, 503);
    EXPECT_EQ(full.Body, "{\"error\":\"fiscal queue full, retry\"}\n");
    auto rejected = FiscalEvents("INVOICE_REJECTED");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].ErrorCode, "1999");
    auto queue_full = FiscalEvents("FISCAL_QUEUE_FULL");
    ASSERT_EQ(queue_full.size(), 1u);
    EXPECT_EQ(queue_full[0].Level, "WARN");
    // A job that was turned away got no correlation id; the request id is what identifies it.
    EXPECT_EQ(queue_full[0].CorrelationID, "");
    EXPECT_EQ(queue_full[0].RequestID, "F1");
    EXPECT_EQ(Api().RecentEvents(1).at(0).Kind, "QUEUE_FULL");
  }
  // Can be read once the gate is open. The numbers 1 and 2 show that the jobs ran in the order of
  // arrival and that the refused one took none.
  EXPECT_EQ(Counter(running.get().Body), 1);
  EXPECT_EQ(Counter(queued.get().Body), 2);

  // After draining, the queue takes no more jobs, and the client gets the same answer as for a
  // full one.
  ASSERT_TRUE(Api().DrainQueue(base::Background()));
  auto closed = Post(Body());
  EXPECT_EQ(closed.Status, 503);
  EXPECT_EQ(closed.Body, "{\"error\":\"fiscal queue full, retry\"}\n");
}

TEST_F(APIInvoice, DuplicatesInFlightJoinOrConflict) {
  Ready();
  std::future<testing::ClientResponse> first, joined;
  {
    GateHold hold(*settings_.Gate);
    first = PostAsync(Body(), "D1");
    // The first request has to be in flight before the second comes, so that it is clear which one
    // joins.
    ASSERT_TRUE(WaitQueue(1, 0));
    joined = PostAsync(Body(), "D1");
    // A join adds no job of its own, so active and depth cannot show it; its own counter can.
    ASSERT_TRUE(WaitFor([&] { return Api().QueueMetrics().TotalDuplicateJoined == 1; }));
    // Nothing has been stored yet for D1, so this conflict is found by the queue and not by the
    // lookup of the last invoice.
    auto conflict = Post(Body("other"), "D1");
    EXPECT_EQ(conflict.Status, 409);
    EXPECT_EQ(conflict.Body, "{\"error\":\"RequestId reused with a different request\"}\n");
  }
  auto a = first.get();
  auto b = joined.get();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, b.Body);
  EXPECT_EQ(Commands(kSignInvoice), 1);
  // One invoice, logged once, however many requests were answered with it.
  auto signed_events = FiscalEvents("INVOICE_SIGNED");
  ASSERT_EQ(signed_events.size(), 1u);
  EXPECT_EQ(signed_events[0].RequestID, "D1");
  EXPECT_EQ(signed_events[0].InvoiceNumber, Field(a.Body, "invoiceNumber"));
  // The conflict appears twice: the handler's entry has category FISCAL, the other one
  // OPERATIONAL. Sorting makes the check independent of which was written first.
  std::vector<std::string> categories;
  for (const auto& e : FiscalEvents("FISCAL_DUPLICATE_CONFLICT")) categories.push_back(e.Category + "/" + e.Level);
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string>{"FISCAL/WARN", "OPERATIONAL/WARN"}));
  auto kinds = Api().RecentEvents(0);
  EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [](const auto& e) { return e.Kind == "DUPLICATE_CONFLICT"; }));
}

TEST_F(APIInvoice, QueueEventsInTheFiscalLog) {
  Ready();
  EXPECT_EQ(Api().QueueMetrics().Capacity, 256);  // none configured
  ASSERT_EQ(Post(Body(), "Q1").Status, 200);
  ASSERT_EQ(Post(Body("two")).Status, 200);
  // The queue logs a completion after it has handed the answer over, so the
  // second one may still be on its way when the client has its answer, and
  // the second job may be queued before the first one's completion is
  // logged: the order holds within a job, not across jobs.
  std::vector<fiscallog::Event> got;
  // Collects from scratch in each round until the six entries of two jobs, three each, are there
  // or ten seconds have passed.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    got.clear();
    for (auto& e : FiscalEvents()) {
      if (e.Event.starts_with("FISCAL_JOB_")) got.push_back(e);
    }
    if (got.size() >= 6 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got.size(), 6u);
  struct Job {
    std::string correlation;
    std::string request_id;
  };
  // Jobs are told apart by correlation id, as the second was sent without a RequestId. Within one
  // job the order of the three events is fixed.
  for (const Job& job : {Job{"q-1", "Q1"}, Job{"q-2", ""}}) {
    std::vector<std::string> events;
    for (const auto& e : got) {
      if (e.CorrelationID != job.correlation) continue;
      events.push_back(e.Event);
      EXPECT_EQ(e.Level, "INFO") << job.correlation << " " << e.Event;
      EXPECT_EQ(e.Category, "OPERATIONAL") << job.correlation << " " << e.Event;
      EXPECT_EQ(e.RequestID, job.request_id) << job.correlation << " " << e.Event;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"FISCAL_JOB_QUEUED", "FISCAL_JOB_STARTED", "FISCAL_JOB_COMPLETED"}))
        << job.correlation;
  }
  // Two completions in a row show once.
  auto ops = Api().RecentEvents(0);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0].Kind, "INVOICE_COMPLETED");
  EXPECT_EQ(ops[0].Message, "Račun izdat");
  // Two invoices were completed, yet the list shows one entry.
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const auto& e) { return e.Kind == "INVOICE_COMPLETED"; }), 1);
}

TEST_F(APIInvoice, SignTimingLine) {
  Ready();
  ASSERT_EQ(Post(Body()).Status, 200);
  // No waiting here: the line is expected to be written by the time the client has its answer.
  auto lines = diag_.With("SIGN_TIMING");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  std::string_view rest = lines[0];
  // 12 is the length of "SIGN_TIMING " with its blank, so what remains starts at "invoice=".
  rest.remove_prefix(rest.find("SIGN_TIMING ") + 12);
  // Takes the text up to "=" as a key and jumps behind the next blank. The last pair has no blank
  // after it and ends the loop. This relies on values without blanks.
  while (!rest.empty()) {
    const auto eq = rest.find('=');
    keys.emplace_back(rest.substr(0, eq));
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  const std::vector<std::string> want = {
      "invoice", "totalMs", "gateWaitMs", "selectSeMs", "pubkeyMs", "verifyPinMs", "fiscalSignMs",
      "preflightMs", "taxCalcMs", "payloadBuildMs", "intentBuildMs", "intentPreSaveMs", "signAPDUBuildMs",
      "signAPDUTransmitMs", "signAPDUEnvelopeParseMs", "signAPDUResultParseMs", "resultCaptureMs",
      "intentCaptureSaveMs", "responseBuildMs", "responseBaseBuildMs", "verificationURLMs", "qrCodeBuildMs",
      "qrCodePNGEncodeMs", "qrCodeMatrixBuildMs", "qrCodeRasterBuildMs", "qrCodePNGCompressMs",
      "qrCodePNGDecodeMs", "qrCodeGIFEncodeMs", "qrCodeBase64Ms", "journalBuildMs", "auditBuildMs", "auditSaveMs",
      "intentFinalSaveMs", "completedSaveMs", "intentClearMs"};
  // Compares names and order, so a field added, dropped or moved in the line has to be changed
  // here too.
  EXPECT_EQ(keys, want);
  EXPECT_NE(lines[0].find(" INFO SIGN_TIMING invoice=TEST0001-TEST0001-1 totalMs="), std::string::npos);

  // A refused signing writes none.
  session_->SetIdentityState(card::IdentityState::Unresolved);
  EXPECT_EQ(Post(Body()).Body, "\"2220\"");
  EXPECT_EQ(diag_.With("SIGN_TIMING").size(), 1u);
}

TEST_F(APIInvoice, TaxCoreKeyReadOncePerCardSession) {
  Ready();
  ASSERT_EQ(Post(Body("one")).Status, 200);
  ASSERT_EQ(Post(Body("two")).Status, 200);
  // The second invoice makes do with the key read for the first.
  EXPECT_EQ(Commands(kExportTaxCoreKey), 1);
  // Uses the same transport, so the command count carries on from 1. The new session needs its PIN
  // entered again before it can sign.
  session_ = OpenCard(card_);  // the card again, a new session
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, "8067").Body, "\"0100\"");
  ASSERT_EQ(Post(Body("three")).Status, 200);
  EXPECT_EQ(Commands(kExportTaxCoreKey), 2);
}

TEST_F(APIInvoice, SessionPINCheckedAgainAtProcessing) {
  Ready();
  // The PIN is refused at the check before signing: it is forgotten, and
  // the next invoice is refused before reaching the card.
  card_->Push({.forward = true}).Push({.forward = true}).Push({.answer = {0x63, 0xC2}});
  auto refused = Post(Body());
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Body, "\"2100\"");
  EXPECT_FALSE(Api().HasSessionPIN());
  // Taken after the refusal, so that an unchanged count proves the next invoice sent nothing to
  // the card.
  const std::size_t sent = card_->Sent().size();
  EXPECT_EQ(Post(Body()).Body, "\"1500\"");
  EXPECT_EQ(card_->Sent().size(), sent);

  // Cleared after acceptance: the queued job is refused.
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, "8067").Body, "\"0100\"");
  std::future<testing::ClientResponse> running, queued;
  {
    GateHold hold(*settings_.Gate);
    // This job is held at the gate with its PIN checks behind it; the one posted next has not been
    // started.
    running = PostAsync(Body("one"));
    ASSERT_TRUE(WaitQueue(1, 0));
    queued = PostAsync(Body("two"));
    ASSERT_TRUE(WaitQueue(1, 1));
    // Has to happen while the gate is still held, since otherwise the queued job could be signed
    // before the PIN is gone.
    Api().ClearSessionPIN();
  }
  EXPECT_EQ(running.get().Status, 200);  // past its checks already, and the card's PIN state holds
  EXPECT_EQ(queued.get().Body, "\"1500\"");
}

TEST_F(APIInvoice, CardReplacedAfterAcceptance) {
  Ready();
  std::future<testing::ClientResponse> running, queued;
  std::shared_ptr<ScriptedTransport> other;
  std::size_t sent_to_other = 0;
  {
    GateHold hold(*settings_.Gate);
    running = PostAsync(Body("one"));
    ASSERT_TRUE(WaitQueue(1, 0));
    queued = PostAsync(Body("two"));
    ASSERT_TRUE(WaitQueue(1, 1));
    // A second reader with a card of its own takes the place of the first while both jobs are
    // pending.
    other = Scripted();
    auto replaced = OpenCard(other);
    ASSERT_TRUE(replaced);
    card::CertificateFields fields;
    // The new card needs a UID other than TEST0001, the one the queued job was accepted for.
    fields.UID = "CARD0002";
    replaced->SetCertificate(fields);
    // Counted after opening, which may send commands itself; the jobs must add nothing to it.
    sent_to_other = other->Sent().size();
  }
  auto a = running.get();  // its session is gone
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "\"1999\"");
  // The running job lost its session and ends in 500, while the queued one is refused because the
  // card present is not the one it was accepted for.
  EXPECT_EQ(queued.get().Body, "\"2220\"");
  EXPECT_EQ(other->Sent().size(), sent_to_other);
}

TEST_F(APIInvoice, ClientGoneWhileWaiting) {
  Ready();
  const std::string body = Body();
  {
    GateHold hold(*settings_.Gate);
    {
      auto c = testing::TestConn::Dial(addr_);
      ASSERT_TRUE(c);
      // Written by hand on a raw connection, because the test must break it off before an answer
      // comes.
      ASSERT_TRUE(c->Send(fmt::format("POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestId: G1\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      body.size(), body)));
      // The job must have been accepted before the reset; otherwise there would be nothing to
      // carry on with.
      ASSERT_TRUE(WaitQueue(1, 0));
      c->Reset();  // only a reset tells that the client has gone
    }
    // Checked with the gate still held: the handler gives up at once and does not wait for the job
    // to end.
    ASSERT_TRUE(WaitFor([&] { return !FiscalEvents("FISCAL_CLIENT_ABANDONED").empty(); }));
    auto gone = FiscalEvents("FISCAL_CLIENT_ABANDONED");
    EXPECT_EQ(gone[0].RequestID, "G1");
    EXPECT_EQ(gone[0].Category, "OPERATIONAL");
    EXPECT_EQ(gone[0].Message, "client stopped waiting; job retained and processed");
  }
  // The job can finish now that the gate is open, though no client is left to see it.
  ASSERT_TRUE(WaitFor([&] { return Api().QueueMetrics().TotalCompleted == 1; }));
  EXPECT_EQ(AuditPackages(), 1);
  // The invoice is signed without anyone waiting for it, and logged.
  auto signed_events = FiscalEvents("INVOICE_SIGNED");
  ASSERT_EQ(signed_events.size(), 1u);
  EXPECT_EQ(signed_events[0].RequestID, "G1");
  EXPECT_EQ(signed_events[0].InvoiceNumber, "TEST0001-TEST0001-1");
  // The client's departure must not have cut off an exchange with the card.
  EXPECT_EQ(session_->Snapshot().TransportState, card::TransportState::Connected);
  // A client that repeats its request after losing the connection gets invoice 1, and the next new
  // sale gets 2.
  auto again = Post(body, "G1");  // from the card's last invoice
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(Counter(again.Body), 1);
  EXPECT_EQ(Counter(Post(Body("next")).Body), 2);
}

TEST_F(APIInvoice, RecoveryBlockReportedOncePerIntent) {
  Ready();
  fiscalization::Intent intent;
  intent.UID = std::string(kUID);
  intent.RequestID = "r-7";
  // Plants a signing that was begun for another request and never resolved, which blocks every new
  // invoice of this card.
  intent.State = std::string(fiscalization::IntentSignStarted);
  intent.Request = "{}";
  ASSERT_TRUE(settings_.Fiscal.SignIntents->SaveIntent(intent));
  EXPECT_EQ(Post(Body()).Body, "\"2220\"");
  EXPECT_EQ(Post(Body()).Body, "\"2220\"");
  auto blocked = FiscalEvents("RECOVERY_BLOCKING_FISCALIZATION");
  // Two refused requests, one report: uid, request id and state are the same both times. Each
  // request still has its own INVOICE_REJECTED entry, as checked below.
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Level, "ERROR");
  EXPECT_EQ(blocked[0].CardUID, "TEST0001");
  EXPECT_EQ(blocked[0].Message, "fiskalizacija blokirana: nerazrešen prethodni potpis (SIGN_STARTED, zahtev r-7)");
  auto lines = diag_.With("RECOVERY_BLOCKING_FISCALIZATION");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR RECOVERY_BLOCKING_FISCALIZATION uid=TEST0001 requestId=r-7 state=SIGN_STARTED"),
            std::string::npos);
  EXPECT_EQ(Api().RecentEvents(1).at(0).Kind, "RECOVERY_BLOCKING_FISCALIZATION");
  EXPECT_EQ(FiscalEvents("INVOICE_REJECTED").size(), 2u);

  // Same request in a new state, so the key differs and a second report is due.
  intent.State = std::string(fiscalization::IntentAmbiguous);
  ASSERT_TRUE(settings_.Fiscal.SignIntents->SaveIntent(intent));
  EXPECT_EQ(Post(Body()).Body, "\"2220\"");
  EXPECT_EQ(FiscalEvents("RECOVERY_BLOCKING_FISCALIZATION").size(), 2u);
  EXPECT_EQ(Commands(kSignInvoice), 0);
}

TEST_F(APIInvoice, ConcurrentClientsGetConsecutiveCounters) {
  Ready();
#if !defined(__SANITIZE_THREAD__)
  // 8 clients with 25 invoices each make 200 signatures; the other branch makes 80.
  constexpr int kClients = 8;
  constexpr int kEach = 25;
#else  // every sign costs far more under ThreadSanitizer
  constexpr int kClients = 8;
  constexpr int kEach = 10;
#endif
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<int>> counters(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto conn = testing::TestConn::Dial(addr_);
      if (!conn) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const std::string body = Body(fmt::format("item {}-{}", c, i));
        // Odd rounds carry a unique RequestId and even ones none, which mixes both kinds of
        // request on one connection.
        const std::string rid = i % 2 ? fmt::format("c{}-{}", c, i) : "";
        std::string req = "POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!rid.empty()) req += "RequestId: " + rid + "\r\n";
        req += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
        // A failed send counts like a missing answer. The limit is generous because the clients
        // wait for each other's signatures.
        auto answer = conn->Send(req) ? conn->Read(false, 120s) : base::Result<testing::ClientResponse>();
        if (!answer || answer->Status != 200) {
          // Threads just count their failures; the check follows after the join, where a failed
          // assertion can end the test.
          ++failures;
          return;
        }
        counters[c].push_back(Counter(answer->Body));
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::vector<int> all;
  for (const auto& v : counters) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each client's invoices in its order
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kClients * kEach});
  // Sorted together, the counters must be exactly 1, 2, 3 and so on up to the total: no gap and no
  // number given twice.
  for (int i = 0; i < kClients * kEach; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(AuditPackages(), kClients * kEach);
}

// The operations a card's synchronisation worker is given.
TEST_F(APIInvoice, TaxCoreWorkHooks) {
  Ready();
  // Changed while the server is running; the invoice signed next must already use it.
  Api().SetVerificationURLPrefix("https://other.test/v?vl=");
  auto signed_invoice = Post(Body(), "R1");
  ASSERT_EQ(signed_invoice.Status, 200) << signed_invoice.Body;
  EXPECT_TRUE(Field(signed_invoice.Body, "verificationUrl").starts_with("https://other.test/v?vl="))
      << signed_invoice.Body;

  // Selection, then the held PIN again; without a PIN the selection only.
  const auto profile = secureelement::Service{}.SelectAndVersion(base::Background(), *session_);
  ASSERT_TRUE(profile);
  std::size_t before = card_->Sent().size();
  ASSERT_TRUE(Api().EnsureSEAuth(base::Background(), *session_, *profile));
  // One command for the selection and one for the PIN.
  EXPECT_EQ(card_->Sent().size() - before, 2u);
  Api().ClearSessionPIN();
  before = card_->Sent().size();
  ASSERT_TRUE(Api().EnsureSEAuth(base::Background(), *session_, *profile));
  EXPECT_EQ(card_->Sent().size() - before, 1u);

  // Until a source of remote metrics is set the status is UNKNOWN; afterwards it follows what the
  // source returns.
  EXPECT_EQ(Api().UIStateDocument().TaxCore.Status, "UNKNOWN");
  Api().SetRemoteMetrics([] { return remote::Metrics{.Online = true}; });
  EXPECT_EQ(Api().UIStateDocument().TaxCore.Status, "ONLINE");
}

}  // namespace
}  // namespace mizo::api
