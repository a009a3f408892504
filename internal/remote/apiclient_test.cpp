#include "internal/remote/apiclient.h"

#include <gtest/gtest.h>

#include "internal/taxcore/fixture_test.h"

namespace mizo::remote {
namespace {

using testing::PeerAnswer;
using testing::PeerRequest;

TEST(RemoteDecodeCommands, AnswerShapes) {
  const std::string big = "[" + std::string(9 << 20, ' ') + "]";
  struct Case {
    const char* name;
    std::string body;
    std::size_t commands;  // when ok
    const char* error;     // "" ok
  };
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
  const std::string payload = R"({ "b" : 1.50, "a":"\u00e9<" , "n":null })";
  auto got = DecodeCommands(R"([{"CommandID":"c-1","TYPE":7,"payload":)" + payload + R"(,"uid":"AAAA1111","x":1},)" +
                            R"({"commandId":"c-2","type":2,"payload":null}, {"commandId":"c-3","type":4}])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (Command{.CommandID = "c-1", .Type = 7, .Payload = payload, .UID = "AAAA1111"}));
  EXPECT_EQ((*got)[1].Payload, "null");
  EXPECT_EQ((*got)[2].Payload, "");
}

TEST(RemoteDecodeAuditResponse, FirstValueOnly) {
  auto got = DecodeAuditResponse(R"({"Status":4,"commands":[{"commandId":"x","type":0}]} trailing garbage)");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 4);
  EXPECT_EQ(got->Commands.size(), 1u);
  EXPECT_FALSE(DecodeAuditResponse(R"({"status":"4"})"));
  EXPECT_FALSE(DecodeAuditResponse(""));
}

class RemoteAPIClient : public taxcore::TaxCoreFixture {
 protected:
  // A peer answering every request with answer_, and a client of base.
  void Start(std::string path = "") {
    StartPeer([this](const PeerRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
    client_ = NewClient(Options(peer_->URL() + path));
    api_.C = client_;
  }
  void Answer(PeerAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The last request other than the token's.
  PeerRequest Last() {
    const std::vector<PeerRequest> got = peer_->Received();
    EXPECT_FALSE(got.empty());
    return got.empty() ? PeerRequest{} : got.back();
  }

  const taxcore::Identity id_{.UID = std::string(taxcore::kCardUID), .SessionID = taxcore::kSession};
  APIClient api_;
  std::mutex mu_;
  PeerAnswer answer_{.Status = 200, .Body = ""};
};

TEST_F(RemoteAPIClient, RequestsAsTaxCoreExpectsThem) {
  Start("/base//");
  const std::string base = peer_->URL() + "/base";
  EXPECT_EQ(api_.base(), base);

  audit::Package pkg{.UID = "AAAA1111", .Payload = "cGF5", .Key = "a2V5", .IV = "aXY=", .SDCDatetime = base::NowUTC()};
  Answer({.Status = 200, .Body = R"({"status":4})"});
  ASSERT_TRUE(api_.SubmitAuditPackage(base::Background(), id_, pkg));
  PeerRequest r = Last();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/audit");
  EXPECT_EQ(r.Body, R"({"payload":"cGF5","key":"a2V5","iv":"aXY="})");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  Answer({.Status = 200, .Body = ""});
  ASSERT_TRUE(api_.NotifyOnline(base::Background(), id_, false));
  r = Last();
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/status");
  EXPECT_EQ(r.Body, "false");

  ASSERT_TRUE(api_.GetInitializationCommands(base::Background(), id_));
  r = Last();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Target, "/base/api/v3/sdc/commands");
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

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

  Answer({.Status = 202, .Body = R"({"status":4})"});
  auto accepted = api_.SubmitAuditPackage(base::Background(), id_, pkg);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Message(), "submit audit: HTTP 202");

  Answer({.Status = 200, .Body = R"({"status":4,"commands":[{"commandId":"x","type":"0"}]})"});
  auto bad = api_.SubmitAuditPackage(base::Background(), id_, pkg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("submit audit response: json: cannot unmarshal string"))
      << bad.error().Message();
}

TEST_F(RemoteAPIClient, RefusedStatusNamesOperation) {
  Start();
  Answer({.Status = 500, .Body = "[]"});
  const base::Context ctx;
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
  EXPECT_EQ(peer_->Connections(), 2);
}

TEST_F(RemoteAPIClient, WithoutClientFails) {
  APIClient none;
  EXPECT_EQ(none.base(), "");
  EXPECT_FALSE(none.NotifyOnline(base::Background(), id_, true));
}

}  // namespace
}  // namespace mizo::remote
