// RemoteClient over TaxCore's SDC API: each operation is one HTTPS exchange
// through the card's taxcore::Client, which adds the token and repeats a
// request refused with 401 once.
//
// Answers are read with hard limits (8 MiB decoded; up to 1 MiB more is
// drained so the kept-alive connection, whose handshake cost a card
// signature, can be reused; anything longer closes the connection). Command
// payloads are kept as the raw JSON text TaxCore sent.
//
// An APIClient holds no state of its own: copies share the client, its
// token cache and connections, and may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/remote/sdc.h"
#include "internal/taxcore/client.h"

namespace mizo::remote {

class APIClient : public RemoteClient {
 public:
  explicit APIClient(std::shared_ptr<taxcore::Client> c = nullptr) : TaxCore(std::move(c)) {}

  std::shared_ptr<taxcore::Client> TaxCore;

  base::Result<std::vector<Command>> GetInitializationCommands(const base::Context& ctx,
                                                               const taxcore::Identity& id) override;
  base::Result<std::vector<Command>> NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                  bool online) override;
  base::Result<void> ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                            const std::string& command_id, bool success) override;
  // A 200 or 201 whose body gives no verdict fails with AuditAnswerError.
  base::Result<AuditResponse> SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                 const audit::Package& pkg) override;
  base::Result<std::vector<Command>> SubmitAuditProof(const base::Context& ctx, const taxcore::Identity& id,
                                                      const std::string& audit_request_payload, std::uint64_t sum,
                                                      std::uint64_t limit) override;

  // The client's base URL without trailing "/"; "" without a client.
  std::string BaseURL() const;

 private:
  base::Result<taxcore::Response> exchange(const base::Context& ctx, const taxcore::Identity& id,
                                           std::string_view method, std::string_view path,
                                           std::optional<std::string> body) const;
};

// An answer carrying commands: at most 8 MiB read and trimmed; nothing or
// "null" is no commands; a list is the commands; an object gives its
// "commands" member (none when absent). A command whose "type" is not an
// integer fails the whole answer.
base::Result<std::vector<Command>> DecodeCommands(std::string_view body);
// The first JSON value of an audit answer, {"status","commands"}, within
// 8 MiB. An answer without an integer "status" member ({}, null,
// {"status":null}) is an error, never status 0.
base::Result<AuditResponse> DecodeAuditResponse(std::string_view body);
// One command from its JSON object, names in any letter case, unknown
// members ignored, the payload kept raw.
base::Result<void> DecodeCommand(const base::json::Value& v, Command* out);

}  // namespace mizo::remote
