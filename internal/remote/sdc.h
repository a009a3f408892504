// The SDC operations a device asks of TaxCore, defined once so that the
// uploader, the synchronisation worker, the command engine and the
// proof-of-audit orchestrator run alike against the real TaxCore, the
// in-process simulator of development mode or a recording wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/package.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/taxcore/identity.h"

namespace mizo::remote {

// One TaxCore command, as TaxCore sends it and as removable media carry it.
struct Command {
  std::string CommandID{};  // "commandId"
  std::int64_t Type{0};     // "type"
  std::string Payload{};    // "payload": raw JSON text exactly as received; "" when absent
  std::string UID{};        // "uid": owning card UID; may be empty

  friend bool operator==(const Command&, const Command&) = default;
};

// TaxCore's answer to an audit package. Status 4 accepted, 1 temporary
// failure, anything else a permanent rejection.
struct AuditResponse {
  std::int64_t Status{0};           // "status"
  std::vector<Command> Commands{};  // "commands"

  friend bool operator==(const AuditResponse&, const AuditResponse&) = default;
};

// A 2xx answer to an audit package that carries no verdict: no integer
// "status" member ({}, null, another shape) or a body that does not
// decode. TaxCore has not judged the package, so the caller keeps it
// pending; HTTPStatus and BodyStart (the first bytes of the body) are for
// its warning. The message is "submit audit response: " and Err's.
class AuditAnswerError : public base::ErrorRecord {
 public:
  AuditAnswerError(int http_status, std::string body_start, base::Error err)
      : HTTPStatus(http_status), BodyStart(std::move(body_start)), Err(std::move(err)) {}
  std::string Message() const override { return "submit audit response: " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  int HTTPStatus;
  std::string BodyStart;
  base::Error Err;
};

// Implementations must be safe for concurrent calls.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;

  virtual base::Result<std::vector<Command>> GetInitializationCommands(const base::Context& ctx,
                                                                       const taxcore::Identity& id) = 0;
  // Returns the commands that come back with the status call.
  virtual base::Result<std::vector<Command>> NotifyOnline(const base::Context& ctx, const taxcore::Identity& id,
                                                          bool online) = 0;
  virtual base::Result<void> ReportCommandProcessed(const base::Context& ctx, const taxcore::Identity& id,
                                                    const std::string& command_id, bool success) = 0;
  virtual base::Result<AuditResponse> SubmitAuditPackage(const base::Context& ctx, const taxcore::Identity& id,
                                                         const audit::Package& pkg) = 0;
  // Returns the commands of the answer.
  virtual base::Result<std::vector<Command>> SubmitAuditProof(const base::Context& ctx, const taxcore::Identity& id,
                                                              const std::string& audit_request_payload,
                                                              std::uint64_t sum, std::uint64_t limit) = 0;
};

}  // namespace mizo::remote
