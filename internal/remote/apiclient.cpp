/*
 * Turns each SDC operation into one HTTP request and its answer into commands, a verdict or an
 * error. The public methods build a path and a body, pass them to exchange, let Expect check the
 * status, and only then decode the body. Four of them accept nothing but 200; the audit submission
 * also takes 201. Decoding differs by what an empty answer means: for commands it is an empty
 * list, whereas an audit answer must name its status or it fails. The decoders are free functions,
 * so they work without a client.
 */
#include "internal/remote/apiclient.h"

#include <cstdint>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace mizo::remote {

namespace json = base::json;

namespace {

// 8 << 20 is 8388608 bytes, the most that is decoded. Together with kDrainLimit it makes the 9 MiB
// that exchange lets the client read.
constexpr std::size_t kAnswerLimit = 8 << 20;
constexpr std::size_t kDrainLimit = 1 << 20;
// How much of an audit answer without a verdict its error keeps.
constexpr std::size_t kAuditBodyShown = 64;

std::string_view Literal(bool b) { return b ? "true" : "false"; }

base::Result<void> DecodeCommandList(const json::Value& v, std::vector<Command>* out) {
  return json::DecodeArray(
      v, out, [](const json::Value& item, Command* c) { return DecodeCommand(item, c); }, "[]remote.Command");
}

// Status outside the accepted ones: the operation's error; the answer is
// not read.
base::Result<void> Expect(const taxcore::Response& resp, std::string_view op, std::initializer_list<int> accepted) {
  for (int status : accepted) {
    if (resp.StatusCode == status) return base::Ok();
  }
  return base::Fail(base::Errorf("{}: HTTP {}", op, resp.StatusCode));
}

}  // namespace

// Field names are matched by the reader and the payload is taken as raw text. An absent payload
// stays "", while an explicit null becomes the text "null", so the two can be told apart.
base::Result<void> DecodeCommand(const json::Value& v, Command* out) {
  return json::ObjectReader("Command")
      .Field("commandId", &out->CommandID)
      .Field("type", &out->Type)
      .Raw("payload", &out->Payload)
      .Field("uid", &out->UID)
      .Read(v);
}

base::Result<std::vector<Command>> DecodeCommands(std::string_view body) {
  // The cut comes before the trim: a longer list loses its closing "]" and fails to parse, and is
  // never taken for a shorter but complete one.
  const std::string_view text = base::TrimSpace(body.substr(0, std::min(body.size(), kAnswerLimit)));
  std::vector<Command> commands;
  if (text.empty() || text == "null") return commands;
  const json::Value v = MIZO_TRY(json::Parse(text));
  if (text.front() == '[') {
    MIZO_TRY_VOID(DecodeCommandList(v, &commands));
    return commands;
  }
  // The members other than "commands" are ignored, and without that member the vector simply stays
  // empty.
  auto read = json::ObjectReader("commandsEnvelope")
                  .Field("commands", [&](const json::Value& c) { return DecodeCommandList(c, &commands); })
                  .Read(v);
  if (!read) return base::Fail(read.error());
  return commands;
}

base::Result<AuditResponse> DecodeAuditResponse(std::string_view body) {
  // Text after the first value is tolerated here, unlike in DecodeCommands, which parses the whole
  // trimmed body.
  const json::Value v = MIZO_TRY(json::Parse(body, {.first_value = true, .limit = kAnswerLimit}));
  AuditResponse out;
  // Absent and null stay apart from 0: status 0 is a rejection, and a
  // verdict TaxCore did not give must not quarantine a package.
  std::optional<std::int64_t> status;
  MIZO_TRY_VOID(json::ObjectReader("AuditResponse")
                    .Field("status", &status)
                    .Field("commands", [&](const json::Value& c) { return DecodeCommandList(c, &out.Commands); })
                    .Read(v));
  // The optional is empty both for an absent member and for a null, also when a null follows a
  // number, as in {"status":4,"status":null}.
  if (!status) return base::Fail(base::New(R"(no integer "status" member)"));
  out.Status = *status;
  return out;
}

std::string APIClient::BaseURL() const {
  if (!TaxCore) return {};
  // The paths below begin with "/", so a base ending in "/base//" is cut to "/base" and the joined
  // URL has a single slash.
  std::string b = TaxCore->BaseURL();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// The one way to the network for all operations. The status is left to the caller: a 500 comes
// back as a response, not as an error. The identity names the card and the session the client
// works for.
base::Result<taxcore::Response> APIClient::exchange(const base::Context& ctx, const taxcore::Identity& id,
                                                    std::string_view method, std::string_view path,
                                                    std::optional<std::string> body) const {
  // Checked first because a default-constructed APIClient has no client to call.
  if (!TaxCore) return base::Fail(base::New("remote: TaxCore client is required"));
  taxcore::Request req{
      .Method = std::string(method),
      .URL = BaseURL() + std::string(path),
      .Headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
      .Body = std::move(body),
      .BodyLimit = kAnswerLimit + kDrainLimit,
  };
  return TaxCore->Do(ctx, id.UID, id.SessionID, req);
}

base::Result<std::vector<Command>> APIClient::GetInitializationCommands(const base::Context& ctx,
                                                                        const taxcore::Identity& id) {
  const taxcore::Response resp = MIZO_TRY(exchange(ctx, id, "GET", "/api/v3/sdc/commands", std::nullopt));
  MIZO_TRY_VOID(Expect(resp, "get commands", {200}));
  return DecodeCommands(resp.Body);
}

base::Result<std::vector<Command>> APIClient::NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                           bool online) {
  // The body is the bare JSON literal true or false, not an object.
  const taxcore::Response resp = MIZO_TRY(exchange(ctx, id, "PUT", "/api/v3/sdc/status", std::string(Literal(online))));
  MIZO_TRY_VOID(Expect(resp, "notify online", {200}));
  return DecodeCommands(resp.Body);
}

base::Result<void> APIClient::ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                                     const std::string& command_id, bool success) {
  // The ID is escaped to remain one path segment: "a/b" becomes "a%2Fb" and cannot add a level to
  // the path.
  const taxcore::Response resp = MIZO_TRY(
      exchange(ctx, id, "PUT", "/api/v3/sdc/commands/" + base::PathEscape(command_id), std::string(Literal(success))));
  return Expect(resp, "report command", {200});
}

base::Result<AuditResponse> APIClient::SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                          const audit::Package& pkg) {
  const taxcore::Response resp = MIZO_TRY(exchange(ctx, id, "POST", "/api/v3/sdc/audit", audit::EncodePackage(pkg)));
  MIZO_TRY_VOID(Expect(resp, "submit audit", {200, 201}));
  auto decoded = DecodeAuditResponse(resp.Body);
  if (!decoded) {
    // At most 64 bytes are copied into the error, enough to recognise the answer; the copy is
    // needed because the view ends with resp.
    const std::string_view shown = std::string_view(resp.Body).substr(0, kAuditBodyShown);
    return base::Fail(base::Make<AuditAnswerError>(resp.StatusCode, std::string(shown), decoded.error()));
  }
  return decoded;
}

base::Result<std::vector<Command>> APIClient::SubmitAuditProof(const base::Context& ctx, const taxcore::Identity& id,
                                                               const std::string& audit_request_payload,
                                                               std::uint64_t sum, std::uint64_t limit) {
  // The numbers are written as unsigned integers, so the full 64-bit range keeps its digits.
  json::Writer w;
  w.BeginObject();
  w.Key("auditRequestPayload").String(audit_request_payload);
  w.Key("sum").Uint(sum);
  w.Key("limit").Uint(limit);
  w.EndObject();
  std::string body = MIZO_TRY(w.Finish());
  const taxcore::Response resp = MIZO_TRY(exchange(ctx, id, "POST", "/api/v3/sdc/audit-proof", std::move(body)));
  MIZO_TRY_VOID(Expect(resp, "submit audit proof", {200}));
  return DecodeCommands(resp.Body);
}

}  // namespace mizo::remote
