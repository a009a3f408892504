/*
 * Covers the answer decoders on literal bodies, then the client against a local peer that records
 * the requests it receives. The decoder tests need no connection. The fixture tests set the peer's
 * answer, call one operation, and look at the request sent, the result, and the number of
 * connections used. One test goes further and runs the uploader on top of the client, to show that
 * an answer without a verdict leaves a package pending through one drain and that the next drain
 * can still settle it.
 */
#include "internal/remote/apiclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/remote/uploader.h"
#include "internal/taxcore/fixture_test.h"
#include "testing/tempdir.h"

namespace mizo::remote {
namespace {

using testing::PeerAnswer;
using testing::PeerRequest;

TEST(RemoteDecodeCommands, AnswerShapes) {
  // Valid JSON of a little over 9 MiB. The cut at 8 MiB keeps the "[" and blanks but loses the
  // "]", hence the error about an unexpected end.
  const std::string big = "[" + std::string(9 << 20, ' ') + "]";
  struct Case {
    const char* name;
    std::string body;
    std::size_t commands;  // when ok
    const char* error;     // "" ok
  };
  // An error is compared as a prefix, so a case may give just the part that matters. An object
  // without "commands" counts as no commands, even if another member holds a list that looks like
  // one.
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"blanks", " \t\r\n ", 0, ""},
      {"null", " null\n", 0, ""},
      {"empty list", "[]", 0, ""},
      {"list", R"([{"commandId":"a","type":0},{"commandId":"b","type":5}])", 2, ""},
      {"object", R"({"other":1,"commands":[{"commandId":"a","type":1}]})", 1, ""},
      {"object, null commands", R"({"commands":null})", 0, ""},
      {"object without commands", R"({"items":[{"commandId":"a","type":1}]})", 0, ""},
      {"type as string", R"([{"commandId":"a","type":0},{"commandId":"b","type":"5"}])", 0,
       "json: cannot unmarshal string into Go struct field Command.type of type int64"},
      {"type as string in object", R"({"commands":[{"commandId":"b","type":"5"}]})", 0, "json: cannot unmarshal"},
      {"not JSON", "<html>", 0, "invalid character '<' looking for beginning of value"},
      {"over 8 MiB", big, 0, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = DecodeCommands(c.body);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.commands) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    }
  }
}

// A payload travels on byte for byte: never re-serialised.
TEST(RemoteDecodeCommands, KeepsPayloadAsSent) {
  // Odd spacing, a trailing zero in 1.50, an escaped letter and a bare "<": parsing and writing
  // this again would be likely to change at least one of them.
  const std::string payload = R"({ "b" : 1.50, "a":"\u00e9<" , "n":null })";
  // The first command also mixes the letter case of its member names and carries an unknown member
  // "x", which must be ignored.
  auto got = DecodeCommands(R"([{"CommandID":"c-1","TYPE":7,"payload":)" + payload + R"(,"uid":"AAAA1111","x":1},)" +
                            R"({"commandId":"c-2","type":2,"payload":null}, {"commandId":"c-3","type":4}])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (Command{.CommandID = "c-1", .Type = 7, .Payload = payload, .UID = "AAAA1111"}));
  // A null payload is kept as its text, whereas a missing one is empty.
  EXPECT_EQ((*got)[1].Payload, "null");
  EXPECT_EQ((*got)[2].Payload, "");
}

TEST(RemoteDecodeAuditResponse, FirstValueOnly) {
  auto got = DecodeAuditResponse(R"({"Status":4,"commands":[{"commandId":"x","type":0}]} trailing garbage)");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 4);
  EXPECT_EQ(got->Commands.size(), 1u);
  EXPECT_FALSE(DecodeAuditResponse(R"({"status":"4"})"));
  // An empty body is an error here, although DecodeCommands takes the same body for an empty list.
  EXPECT_FALSE(DecodeAuditResponse(""));
}

// Only an integer "status" is a verdict: 0 is a rejection, while an answer
// that names none must not read as 0.
TEST(RemoteDecodeAuditResponse, StatusMustBeAnInteger) {
  struct Case {
    const char* body;
    std::int64_t status;  // when ok
    const char* error;    // "" ok
  };
  // The cases fall in three groups: an integer status, which is a verdict even when it is 0; no
  // status or a null one, which gives the "no integer" error; and a value of the wrong type, which
  // gives the JSON error. A top-level null belongs to the second group, a top-level array to the
  // third.
  const Case cases[] = {
      {R"({"status":0})", 0, ""},
      {R"({"STATUS":7,"commands":null})", 7, ""},
      {R"({"status":null,"Status":4})", 4, ""},  // the later member wins
      {"{}", 0, R"(no integer "status" member)"},
      {"null", 0, R"(no integer "status" member)"},
      {" null ", 0, R"(no integer "status" member)"},
      {R"({"result":"OK"})", 0, R"(no integer "status" member)"},
      {R"({"status":null})", 0, R"(no integer "status" member)"},
      {R"({"status":4,"status":null})", 0, R"(no integer "status" member)"},
      {R"({"commands":[{"commandId":"x","type":0}]})", 0, R"(no integer "status" member)"},
      {R"({"status":4.5})", 0, "json: cannot unmarshal number 4.5"},
      {R"([{"status":4}])", 0, "json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    auto got = DecodeAuditResponse(c.body);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
      EXPECT_EQ(got->Status, c.status) << c.body;
    } else {
      // The message reads the value only if the assertion fails, which is just when got holds one.
      ASSERT_FALSE(got) << c.body << " read as status " << got->Status;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.body << ": " << got.error().Message();
    }
  }
}

// Joins the peer and card of the base fixture with an APIClient. A test calls Start once, sets
// replies with Answer, and reads what was sent with Last; until Answer is called the peer replies
// 200 with an empty body, which means no commands.
class RemoteAPIClient : public taxcore::TaxCoreFixture {
 protected:
  // A peer answering every request with answer_, and a client of base.
  void Start(std::string path = "") {
    // The handler copies answer_ under the same lock that Answer takes, so a test may change the
    // reply while the peer is running.
    StartPeer([this](const PeerRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
    client_ = NewClient(Options(peer_->URL() + path));
    api_.TaxCore = client_;
  }
  void Answer(PeerAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The last request other than the token's.
  PeerRequest Last() {
    const std::vector<PeerRequest> got = peer_->Received();
    EXPECT_FALSE(got.empty());
    // EXPECT_FALSE reports an empty list but does not stop, so a blank request is returned instead
    // of calling back() on nothing.
    return got.empty() ? PeerRequest{} : got.back();
  }

  const taxcore::Identity id_{.UID = std::string(taxcore::kCardUID), .SessionID = taxcore::kSession};
  APIClient api_;
  std::mutex mu_;
  PeerAnswer answer_{.Status = 200, .Body = ""};
};

TEST_F(RemoteAPIClient, RequestsAsTaxCoreExpectsThem) {
  // Two trailing slashes on purpose: both must be gone from the base URL and from each request
  // target.
  Start("/base//");
  const std::string base = peer_->URL() + "/base";
  EXPECT_EQ(api_.BaseURL(), base);

  audit::Package pkg{.UID = "AAAA1111", .Payload = "cGF5", .Key = "a2V5", .IV = "aXY=", .SDCDatetime = base::NowUTC()};
  Answer({.Status = 200, .Body = R"({"status":4})"});
  ASSERT_TRUE(api_.SubmitAuditPackage(base::Background(), id_, pkg));
  PeerRequest r = Last();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/audit");
  // Only the payload, key and IV travel in the body; the UID and the time set in the package do
  // not.
  EXPECT_EQ(r.Body, R"({"payload":"cGF5","key":"a2V5","iv":"aXY="})");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  Answer({.Status = 200, .Body = ""});
  ASSERT_TRUE(api_.NotifyOnline(base::Background(), id_, false));
  r = Last();
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/status");
  // The literal false is sent as the whole body.
  EXPECT_EQ(r.Body, "false");

  ASSERT_TRUE(api_.GetInitializationCommands(base::Background(), id_));
  r = Last();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/commands");
  EXPECT_EQ(r.Body, "");
  // The GET has no body and still carries the content type, as exchange sets the same headers for
  // every method.
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  // The ID contains a slash, a question mark, a hash and a blank. Unescaped, the slash would add a
  // path level and the question mark would begin a query.
  ASSERT_TRUE(api_.ReportCommandProcessed(base::Background(), id_, "a/b?c#d e", true));
  r = Last();
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/commands/a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(r.Body, "true");

  ASSERT_TRUE(api_.SubmitAuditProof(base::Background(), id_, "QVJQ<&>", 18446744073709551615u, 7));
  r = Last();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/audit-proof");
  EXPECT_EQ(r.Body, R"({"auditRequestPayload":"QVJQ\u003c\u0026\u003e","sum":18446744073709551615,"limit":7})");

  // All of it over one connection, with one card signature and one token.
  EXPECT_EQ(peer_->Connections(), 1);
  // Five operations shared one token; a count above 1 would mean that the card had to sign again
  // for a new connection.
  EXPECT_EQ(card_->Signatures(), 1);
  EXPECT_EQ(peer_->TokenFetches(), 1);
}

TEST_F(RemoteAPIClient, AuditAnswerStatuses) {
  Start();
  const audit::Package pkg{.UID = "", .Payload = "p", .Key = "k", .IV = "i", .SDCDatetime = {}};
  Answer({.Status = 201, .Body = R"({"status":4})"});
  auto created = api_.SubmitAuditPackage(base::Background(), id_, pkg);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, (AuditResponse{.Status = 4, .Commands = {}}));

  // The body alone would be a good verdict, but the status is checked before the body is looked
  // at, so 202 fails.
  Answer({.Status = 202, .Body = R"({"status":4})"});
  auto accepted = api_.SubmitAuditPackage(base::Background(), id_, pkg);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Message(), "submit audit: HTTP 202");

  // One command with a string for its type spoils the whole answer, although its status is a valid
  // 4.
  Answer({.Status = 200, .Body = R"({"status":4,"commands":[{"commandId":"x","type":"0"}]})"});
  auto bad = api_.SubmitAuditPackage(base::Background(), id_, pkg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("submit audit response: json: cannot unmarshal string"))
      << bad.error().Message();
}

// A 2xx answer that names no status leaves its package pending, to be sent
// again, with a warning that shows what came back; none is quarantined.
TEST_F(RemoteAPIClient, AnswerWithoutStatusKeepsPackagePending) {
  struct Case {
    int http;
    std::string body;
  };
  // Three bodies without a verdict, each sent with both accepted codes, 200 and 201.
  const std::vector<Case> cases = {
      {200, "{}"}, {201, "{}"}, {200, "null"}, {201, "null"}, {200, R"({"result":"OK"})"}, {201, R"({"result":"OK"})"},
  };
  // Atomic because the test sets it while the peer's handler may read it from another thread.
  std::atomic<bool> judge{false};  // from the second drain on: accept everything
  StartPeer([&](const PeerRequest& r) -> PeerAnswer {
    if (judge) return {.Status = 200, .Body = R"({"status":4})"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The payload text picks the case: package 2 has the payload "p2". The quotes are part of
      // the search, so "p1" would not match a longer name such as "p10".
      if (r.Body.find("\"p" + std::to_string(i) + "\"") != std::string::npos) {
        return {.Status = cases[i].http, .Body = cases[i].body};
      }
    }
    // A request that fits no case gets a 500, whose different reason would fail the check of the
    // metadata below.
    return {.Status = 500};
  });
  client_ = NewClient(Options(peer_->URL()));
  api_.TaxCore = client_;

  mizo::testing::TempDir dir{"mizo-apiclient"};
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // A real uploader over a store in the temporary directory, with a client object of its own that
  // shares the fixture's connection. Log lines are collected under a lock, so that the handler of
  // the logger and the test do not touch the list at once.
  Uploader up{.Store = {.Layout = {.Root = dir.path()}, .OnCorrupt = {}},
              .Client = std::make_shared<APIClient>(client_),
              .BatchSize = 0,
              .Now = {},
              .Log = std::make_shared<base::Logger>([&](std::string_view line) {
                std::lock_guard lk(lines_mu);
                lines.emplace_back(line);
              })};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const audit::Package p{.UID = std::string(taxcore::kCardUID), .Payload = "p" + std::to_string(i), .Key = "k",
                           .IV = "i", .SDCDatetime = {}};
    // Packages are numbered from 1, so case i is stored as i + 1; the lookups below use the same
    // shift.
    ASSERT_TRUE(up.Store.Save(p, static_cast<std::uint32_t>(i + 1)));
  }

  DrainResult first = up.Drain(base::Background(), taxcore::kCardUID, taxcore::kSession);
  // Temporary failures are counted in the result and are not an error of the drain itself.
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Result.Quarantined, 0);
  EXPECT_EQ(first.Result.Temporary, static_cast<int>(cases.size()));
  EXPECT_EQ(*up.PendingCount(taxcore::kCardUID), static_cast<int>(cases.size()));
  EXPECT_FALSE(std::filesystem::exists(dir / "quarantine")) << "a package was quarantined";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Only the UID is filled in: together with the number it is enough to find the stored file
    // again.
    const audit::Package p{.UID = std::string(taxcore::kCardUID), .Payload = {}, .Key = {}, .IV = {}, .SDCDatetime = {}};
    const audit::Metadata m = up.Store.metadata(up.Store.Path(p, static_cast<std::uint32_t>(i + 1))).Metadata;
    EXPECT_EQ(m.State, audit::StateTemporaryFailure) << cases[i].body;
    EXPECT_EQ(m.Reason, R"(transport or temporary TaxCore failure: submit audit response: no integer "status" member)");
  }
  {
    // The block ends the lock before the second drain, which logs through the same mutex and would
    // otherwise wait for it forever.
    std::lock_guard lk(lines_mu);
    std::vector<std::string> warned;
    for (const std::string& line : lines) {
      if (line.find(" WARN AUDIT_ANSWER_UNUSABLE ") != std::string::npos) warned.push_back(line);
    }
    ASSERT_EQ(warned.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The log shows a value bare unless it needs quoting: {} and null appear as they are,
      // {"result":"OK"} in quoted form.
      const std::string body = cases[i].body.find('"') == std::string::npos ? cases[i].body : base::Quote(cases[i].body);
      EXPECT_NE(warned[i].find(fmt::format(" httpStatus={} body={} ", cases[i].http, body)), std::string::npos)
          << warned[i];
    }
  }

  // Sent again by the next drain, and settled by a real verdict.
  judge = true;
  // The peer now answers status 4 to everything, so the six packages left pending are sent once
  // more and accepted.
  DrainResult second = up.Drain(base::Background(), taxcore::kCardUID, taxcore::kSession);
  ASSERT_FALSE(second.Err) << second.Err.Message();
  EXPECT_EQ(second.Result.Accepted, static_cast<int>(cases.size()));
  EXPECT_EQ(*up.PendingCount(taxcore::kCardUID), 0);
}

// The warning shows no more than the start of a long answer.
TEST_F(RemoteAPIClient, AnswerWithoutStatusKeepsItsStart) {
  Start();
  // 113 characters in all: 11 before the run of x, 100 of them, and 2 after. The kept start is
  // therefore the first 11 and 53 times x.
  const std::string body = R"({"result":")" + std::string(100, 'x') + R"("})";
  Answer({.Status = 200, .Body = body});
  auto got = api_.SubmitAuditPackage(base::Background(), id_, {});
  ASSERT_FALSE(got);
  const auto* unusable = base::As<AuditAnswerError>(got.error());
  ASSERT_NE(unusable, nullptr) << got.error().Message();
  EXPECT_EQ(unusable->HTTPStatus, 200);
  EXPECT_EQ(unusable->BodyStart, body.substr(0, 64));
  EXPECT_EQ(got.error().Message(), R"(submit audit response: no integer "status" member)");
}

TEST_F(RemoteAPIClient, RefusedStatusNamesOperation) {
  Start();
  // "[]" is a valid empty list of commands, so nothing but the status can make the command
  // operations fail.
  Answer({.Status = 500, .Body = "[]"});
  const base::Context ctx;
  // Each operation puts its own name before the status, which is how a log line tells which
  // request was refused.
  const std::pair<std::string, base::Error> got[] = {
      {"get commands: HTTP 500", api_.GetInitializationCommands(ctx, id_).error()},
      {"notify online: HTTP 500", api_.NotifyOnline(ctx, id_, true).error()},
      {"report command: HTTP 500", api_.ReportCommandProcessed(ctx, id_, "c", false).error()},
      {"submit audit: HTTP 500", api_.SubmitAuditPackage(ctx, id_, {}).error()},
      {"submit audit proof: HTTP 500", api_.SubmitAuditProof(ctx, id_, "arp", 1, 2).error()},
  };
  for (const auto& [want, err] : got) EXPECT_EQ(err.Message(), want);
}

TEST_F(RemoteAPIClient, OversizedAnswerFails) {
  Start();
  // 9 MiB: within what is drained, so the connection stays.
  Answer({.Status = 200, .Body = "[" + std::string((9 << 20) - 2, ' ') + "]"});
  // The answer is exactly 9 MiB, brackets included, which is the full reading limit. It is read to
  // its end, but the decoder sees the first 8 MiB only and misses the "]".
  auto got = api_.GetInitializationCommands(base::Background(), id_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unexpected end of JSON input");
  // Far beyond what is drained: the connection is dropped, not read to its end.
  Answer({.Status = 200, .Body = std::string(12 << 20, ' ')});
  got = api_.GetInitializationCommands(base::Background(), id_);
  ASSERT_TRUE(got) << got.error().Message();  // only blanks within the first 8 MiB
  EXPECT_TRUE(got->empty());
  Answer({.Status = 200, .Body = "[]"});
  ASSERT_TRUE(api_.GetInitializationCommands(base::Background(), id_));
  // The first two requests shared a connection; the second answer ran past the limit and cost it,
  // so the third request had to open another.
  EXPECT_EQ(peer_->Connections(), 2);
}

// A client object built without a taxcore::Client stays usable: its base URL is empty and an
// operation returns an error, with no null pointer followed.
TEST_F(RemoteAPIClient, WithoutClientFails) {
  APIClient none;
  EXPECT_EQ(none.BaseURL(), "");
  EXPECT_FALSE(none.NotifyOnline(base::Background(), id_, true));
}

}  // namespace
}  // namespace mizo::remote
