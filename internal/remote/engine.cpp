/*
 * Carries out commands for a card and reports their outcome to TaxCore. Process runs a command
 * through the journal, which holds its state between deliveries, then sends the report and marks
 * the entry reported; Ingest does this for a batch. ExecuteOnly and ExecuteLocal stop before the
 * report, and ReconcileReports sends those still owed. Settings commands end in the rate or
 * configuration store, while proofs and directives need an active card session.
 */
#include "internal/remote/engine.h"

#include <chrono>
#include <span>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace mizo::remote {

namespace json = base::json;

namespace {

constexpr std::string_view Applied = R"({"applied":true})";
constexpr std::string_view DeprecatedNoOp = R"({"applied":true,"note":"deprecated no-op"})";
// TaxCore sends a command again when it missed the report; a report younger
// than this is taken to have crossed the resend.
constexpr base::Duration ReReportAge = std::chrono::seconds(90);

// The payload as a JSON string; null gives "".
base::Result<std::string> StringPayload(std::string_view payload) {
  const json::Value v = MIZO_TRY(json::Parse(payload));
  if (v.IsNull()) return std::string();
  std::string s;
  MIZO_TRY_VOID(json::Decode(v, &s));
  return s;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Picks by type number from whichever set of names the object holds. Numbers without a name of
// their own get Other; that includes 4, although execute accepts it.
std::string_view CommandNames::operator()(std::int64_t type) const {
  switch (type) {
    case 0: return SetTaxRates;
    case 1: return SetTimeServerURL;
    case 2: return SetVerificationURL;
    case 5: return ForwardProofOfAudit;
    case 7: return SetTaxCoreConfiguration;
    case 8: return ForwardSecureElementDirective;
    default: return Other;
  }
}

std::string_view CommandName(std::int64_t type) {
  static constexpr CommandNames names{.SetTaxRates = "Poreske stope",
                                      .SetTimeServerURL = "Server vremena",
                                      .SetVerificationURL = "URL za proveru",
                                      .ForwardProofOfAudit = "Dokaz o iščitavanju",
                                      .SetTaxCoreConfiguration = "TaxCore konfiguracija",
                                      .ForwardSecureElementDirective = "SE direktiva",
                                      .Other = "Komanda"};
  return names(type);
}

base::Time CommandEngine::now() const { return (Now ? Now() : base::NowUTC()).UTC(); }

std::shared_ptr<base::Logger> CommandEngine::log() const { return base::OrDefault(Log); }

// A null session clears OK whatever the provider said, so callers may test OK alone before
// dereferencing.
BoundSession CommandEngine::session() const {
  if (!Session) return {};
  BoundSession s = Session();
  if (!s.Session) s.OK = false;
  return s;
}

base::Result<std::string> CommandEngine::execute(const base::Context& ctx, std::string_view uid,
                                                 const Command& cmd) const {
  switch (cmd.Type) {
    case 0: {
      auto groups = tax::DecodeGroups(json::UnwrapString(cmd.Payload));
      if (!groups) return base::Fail(base::Wrapf("SetTaxRates payload: {}", groups.error()));
      // Taken before the move hands the groups to Save.
      const std::size_t count = groups->size();
      MIZO_TRY_VOID(Rates.Save(uid, Environment, std::move(*groups)));
      log()->Info("SET_TAX_RATES_APPLIED", {{"uid", uid}, {"environment", Environment}, {"taxRateGroups", count}});
      return std::string(Applied);
    }
    case 1: {
      auto url = StringPayload(cmd.Payload);
      if (!url) return base::Fail(base::Wrapf("SetTimeServerURL payload: {}", url.error()));
      // Stored first: if this fails, the running time sync keeps its old server. A null payload
      // decodes to an empty text, which clears the setting.
      MIZO_TRY_VOID(Config.update(uid, [&](DeviceConfig& c) { c.TimeServerURL = *url; }));
      if (TimeSync) {
        // Both fields change under one lock, so another holder of it cannot see the new server
        // with the old time.
        std::lock_guard lock(TimeSync->mu);
        TimeSync->ServerURL = *url;
        TimeSync->LastConfigAt = now();
      }
      return std::string(Applied);
    }
    case 2: {
      auto prefix = StringPayload(cmd.Payload);
      if (!prefix) return base::Fail(base::Wrapf("SetVerificationURL payload: {}", prefix.error()));
      MIZO_TRY_VOID(Config.update(uid, [&](DeviceConfig& c) { c.VerificationURLPrefix = *prefix; }));
      // Runs only after the prefix is stored, so a failed save leaves the applied prefix as it
      // was.
      if (ApplyVerificationURL) ApplyVerificationURL(*prefix);
      return std::string(Applied);
    }
    case 4:
      // Gives a success result, where the default branch would refuse the type as unsupported.
      return std::string(DeprecatedNoOp);
    case 5: {
      auto proof = StringPayload(cmd.Payload);
      if (!proof) return base::Fail(base::Wrapf("ForwardProofOfAudit payload: {}", proof.error()));
      // s stays in scope through the call and so holds on to the session behind the raw pointer
      // passed below.
      const BoundSession s = session();
      if (!s.OK) return base::Fail(base::New("ForwardProofOfAudit requires an active card session"));
      MIZO_TRY_VOID(POA.ApplyPOA(ctx, s.Session.get(), uid, *proof, s.Profile));
      return std::string(Applied);
    }
    case 7: {
      std::string doc = json::UnwrapString(cmd.Payload);
      // The store embeds this document unquoted in its own JSON, so it has to be valid before it
      // gets there.
      if (!json::Valid(doc)) return base::Fail(base::New("SetTaxCoreConfiguration payload is not valid JSON"));
      MIZO_TRY_VOID(Config.update(uid, [&](DeviceConfig& c) { c.TaxCoreConfiguration = doc; }));
      return std::string(Applied);
    }
    case 8: {
      auto text = StringPayload(cmd.Payload);
      if (!text) return base::Fail(base::Wrapf("ForwardSecureElementDirective payload: {}", text.error()));
      auto directive = base::Base64Decode(*text);
      if (!directive) {
        return base::Fail(base::Wrapf("ForwardSecureElementDirective payload is not base64: {}", directive.error()));
      }
      const BoundSession s = session();
      if (!s.OK) return base::Fail(base::New("ForwardSecureElementDirective requires an active card session"));
      // Authentication and directive go to the gate as one step, not two, and a failed
      // authentication skips the directive. Payload and session are checked before this, so a
      // command that fails there does not reach the gate.
      MIZO_TRY_VOID(card::DoAtomic(Gate.get(), ctx, "SE DIRECTIVE", [&]() -> base::Result<void> {
        if (EnsureSEAuth) MIZO_TRY_VOID(EnsureSEAuth(ctx, *s.Session, s.Profile));
        return SE.ForwardSecureElementDirective(ctx, *s.Session, Bytes(*directive), s.Profile.CRCEnabled,
                                                s.Profile);
      }));
      return std::string(Applied);
    }
    default:
      return base::Fail(base::Errorf("unsupported command type {}", cmd.Type));
  }
}

commands::EntryResult CommandEngine::executeVia(const base::Context& ctx, std::string_view uid, const Command& cmd,
                                                bool local) const {
  if (cmd.CommandID.empty()) return {{}, base::New("command has no id")};
  // An empty owner is accepted and the entry then takes uid; an owner that is given must match
  // exactly.
  if (!cmd.UID.empty() && cmd.UID != uid) {
    return {{}, base::Errorf("command {} owner {} does not match {} {}", cmd.CommandID, base::Quote(cmd.UID),
                             local ? "card" : "authenticated card", base::Quote(uid))};
  }
  // The entry keeps only the low byte of the type, while the function below runs cmd with its full
  // type. Type 258 is journalled as 2 but reaches execute as 258, where it is refused as
  // unsupported and not run as a verification URL.
  const commands::Command entry{.CommandID = cmd.CommandID,
                                .Type = static_cast<std::uint8_t>(cmd.Type & 0xFF),
                                .Payload = cmd.Payload,
                                .UID = std::string(uid)};
  // The journal decides whether to call the function, so the received line is logged only when the
  // command really runs, and the executed line only when execute succeeds.
  return Journal.Execute(
      [&](const commands::Command&) -> base::Result<std::string> {
        if (local) {
          log()->Info("LOCAL_COMMAND_RECEIVED", {{"uid", uid}, {"commandId", cmd.CommandID}, {"type", cmd.Type}});
        } else {
          log()->Info("COMMAND_RECEIVED", {{"uid", uid},
                                           {"commandId", cmd.CommandID},
                                           {"type", cmd.Type},
                                           {"name", CommandName(cmd.Type)}});
        }
        std::string result = MIZO_TRY(execute(ctx, uid, cmd));
        log()->Info(local ? "LOCAL_COMMAND_EXECUTED" : "COMMAND_EXECUTED",
                    {{"uid", uid}, {"commandId", cmd.CommandID}, {"type", cmd.Type}});
        return result;
      },
      entry);
}

commands::EntryResult CommandEngine::ExecuteOnly(const base::Context& ctx, std::string_view uid,
                                                 std::uint64_t /*session_id*/, const Command& cmd) const {
  return executeVia(ctx, uid, cmd, false);
}

commands::EntryResult CommandEngine::ExecuteLocal(const base::Context& ctx, std::string_view uid,
                                                  std::uint64_t /*session_id*/, const Command& cmd) const {
  return executeVia(ctx, uid, cmd, true);
}

base::Result<void> CommandEngine::report(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                         commands::Command& entry, bool success, std::string_view event) const {
  if (!Client) return base::Fail(base::New("command report: no TaxCore client"));
  MIZO_TRY_VOID(Client->ReportCommandProcessed(ctx, taxcore::Identity{std::string(uid), session_id},
                                               entry.CommandID, success));
  // Marked only once the report has gone through. If sending fails, an executed or failed entry
  // keeps that state, and ReconcileReports picks it up again.
  MIZO_TRY_VOID(Journal.MarkReported(entry));
  log()->Info(event, {{"uid", uid}, {"commandId", entry.CommandID}, {"success", success}});
  return base::Ok();
}

base::Result<void> CommandEngine::Process(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                          const Command& cmd) const {
  commands::EntryResult r = ExecuteOnly(ctx, uid, session_id, cmd);
  if (r.Err) return base::Fail(r.Err);
  commands::Command& entry = r.entry;
  // A failed command is reported too, with success false, so TaxCore learns of either outcome.
  if (entry.State == commands::StateExecuted || entry.State == commands::StateFailed) {
    return report(ctx, uid, session_id, entry, entry.State == commands::StateExecuted, "COMMAND_REPORTED");
  }
  if (entry.State == commands::StateReported) {
    // A report 60 seconds old is left alone; at exactly 90 seconds it is sent again. A zero time
    // gives no age to compare, so the report is sent.
    if (!entry.ReportedAt.IsZero() && now().Sub(entry.ReportedAt) < ReReportAge) return base::Ok();
    // The reported state has replaced executed or failed, so the outcome has to come from
    // Succeeded.
    return report(ctx, uid, session_id, entry, entry.Succeeded(), "COMMAND_REREPORTED");
  }
  return base::Ok();  // left EXECUTING: never reported automatically
}

base::Result<void> CommandEngine::Ingest(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                         const std::vector<Command>& cmds) const {
  // Keeps the first error and goes on: if the second of three commands fails, the third is still
  // processed and the second's error is returned.
  base::Error first;
  for (const Command& cmd : cmds) {
    auto processed = Process(ctx, uid, session_id, cmd);
    if (!processed && !first) first = processed.error();
  }
  if (first) return base::Fail(first);
  return base::Ok();
}

// Returns how many entries remain unsettled: two executed entries, one of whose reports fails,
// plus one still executing give 2. Received and executing entries are counted but not run,
// reported ones are passed over, and only a failed listing is returned as an error.
base::Result<int> CommandEngine::ReconcileReports(const base::Context& ctx, std::string_view uid,
                                                  std::uint64_t session_id) const {
  std::vector<commands::Command> entries = MIZO_TRY(Journal.List(uid));
  int pending = 0;
  for (commands::Command& entry : entries) {
    if (entry.State == commands::StateExecuted || entry.State == commands::StateFailed) {
      if (!report(ctx, uid, session_id, entry, entry.State == commands::StateExecuted, "COMMAND_REPORTED")) ++pending;
    } else if (entry.State == commands::StateReceived || entry.State == commands::StateExecuting) {
      ++pending;
    }
  }
  return pending;
}

}  // namespace mizo::remote
