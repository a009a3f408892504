/*
 * Takes a new device through its initialization as one straight sequence, where a failed check
 * ends the process through fatal before the next stage begins. The fetched commands are kept in a
 * map by type, and their payloads are decoded from it before the engine executes anything. The
 * decoded values are then compared with what the stores give back. Execution and reporting are
 * separate steps: results wait in the journal until the read-back, the restart and the repeated
 * execution are done, and only then go out over the new session.
 */
#include "cmd/mizo/tools/taxcore_init.h"

#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/mizo/dispatch.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/taxcore_tool.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/textcase.h"
#include "internal/commands/journal.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/engine.h"
#include "internal/tax/rates.h"

namespace mizo::cmd {

namespace json = base::json;

namespace {

// The order in which payloads are shown and commands executed, with the
// label of the raw listing: the time server first, the tax rates last.
constexpr std::pair<std::int64_t, std::string_view> kInitOrder[] = {
    {1, "time"}, {2, "verif"}, {7, "config"}, {0, "rates"}};

// The raw listing shows at most this much of a payload.
constexpr std::size_t kRawShown = 70;

// Shows the first byte on its own, quoted, because it tells a JSON string, which opens with a
// double quote, from bare text or an object. The label is padded to 6 columns and the line brings
// its own line feed.
std::string RawLine(std::string_view label, std::string_view payload) {
  // An empty payload has no first byte: shown as the empty text.
  const std::string first = base::Quote(payload.substr(0, 1));
  // The cut counts bytes, not characters: 70 bytes are shown whole, while 71 become the first 70
  // and three dots.
  const std::string shown =
      payload.size() > kRawShown ? std::string(payload.substr(0, kRawShown)) + "..." : std::string(payload);
  return fmt::format("raw {:<6}   : firstByte={} {}\n", label, first, shown);
}

// A command id as the journal lines show it: its first 8 bytes.
std::string_view ShortID(std::string_view id) { return id.substr(0, 8); }

// Keeps the order of the list; an id shorter than 8 bytes is shown whole, and an empty list prints
// nothing.
void PrintJournal(const std::vector<commands::Command>& entries) {
  for (const commands::Command& e : entries) fmt::print(stdout, "journal        : {} -> {}\n", ShortID(e.CommandID), e.State);
}

}  // namespace

// The range test must come before the narrowing cast. Without it 263 would turn into 7 and -256
// into 0, and both would pass as initialization types.
bool IsInitCommandType(std::int64_t type) {
  return type >= 0 && type <= 0xFF && expectedInitCommands().contains(static_cast<std::uint8_t>(type));
}

std::string MustStringPayload(std::string_view payload, std::string_view name) {
  std::string text;
  auto v = json::Parse(payload);
  // Text that is valid JSON but not a string, such as 123, also takes the raw path.
  if (!v || !json::Decode(*v, &text)) {
    constexpr std::string_view cut = "\" \t\n";
    const std::size_t begin = payload.find_first_not_of(cut);
    // A payload made only of cut characters has no first kept byte, so that case is settled before
    // the arithmetic. For a tab, a double quote, ab and a line feed, begin is 2 and the last kept
    // index is 3, which gives a length of 3 + 1 - 2 = 2.
    text = begin == std::string_view::npos ? std::string()
                                           : std::string(payload.substr(begin, payload.find_last_not_of(cut) + 1 - begin));
  }
  // Tested once for both paths: a JSON null or empty string decodes to nothing, and cutting can
  // leave nothing.
  if (text.empty()) fatal(fmt::format("{} payload is empty — STOP", name));
  return text;
}

std::string SummarizeJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return fmt::format("({} bytes)", text.size());
  const std::vector<json::Member>& members = v->Members();
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Member& m = members[i];
    bool later = false;
    // Looks ahead for the same name, so only the last of several equal members is shown, at its
    // own place. With a=1, b=2, a=3 the first a finds the third member and is skipped, which
    // leaves b=2, a=3.
    for (std::size_t j = i + 1; j < members.size() && !later; ++j) later = members[j].name == m.name;
    if (later) continue;
    std::string value;
    if (m.value.IsString()) {
      value = m.value.Str();
    } else {
      // Works on the raw text of the value, so a number keeps its spelling: 1.50 does not become
      // 1.5. Text that cannot be compacted is shown as it stands.
      value = json::Compact(m.value.Raw(), false).value_or(std::string(m.value.Raw()));
    }
    parts.push_back(m.name + "=" + value);
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

void TaxCoreInit(bool pin_stdin) {
  TaxCoreTool tool(InitOpening);
  if (!tool.Authenticate(pin_stdin)) return;
  const base::Context& ctx = tool.Deadline();
  // Both are copied out of the runtime because they are needed after tool.Restart(): the uid for
  // the stores, the old session number to print beside the new one.
  const std::string uid = tool.Runtime().UID;
  const std::uint64_t first_session = tool.Runtime().SessionID;

  // Fetch and validate the command set.
  fmt::print(stdout, "\n=== FETCH COMMANDS (production graph) ===\n");
  auto fetched = tool.Runtime().TaxCoreAPI->GetInitializationCommands(ctx, tool.Identity());
  if (!fetched) fatal("GET commands: " + fetched.error().Message());
  std::map<std::int64_t, remote::Command> kept;
  for (const remote::Command& c : *fetched) {
    const std::string_view name = ToolCommandName(c.Type);
    fmt::print(stdout, "command        : id={} type={} {} uid={}\n", c.CommandID, c.Type, name, base::Quote(c.UID));
    // The type is checked first, so only initialization types enter the map. The duplicate check
    // is needed because emplace would silently keep the first command of a type. A command without
    // a UID passes the owner check.
    if (!IsInitCommandType(c.Type)) fatal(fmt::format("unexpected command type {} ({}) — STOP", c.Type, name));
    if (kept.contains(c.Type)) fatal(fmt::format("duplicate command type {} — STOP", c.Type));
    if (!c.UID.empty() && c.UID != uid) fatal("command " + c.CommandID + " owner mismatch — STOP");
    kept.emplace(c.Type, c);
  }
  // Foreign types and duplicates have already stopped the run, so the size alone shows whether a
  // type is missing; an empty fetch ends here with 0.
  if (kept.size() != expectedInitCommands().size()) {
    fatal(fmt::format("expected exactly the {} initialization types, got {} — STOP", expectedInitCommands().size(),
                      kept.size()));
  }
  fmt::print(stdout,
             "validation     : the four SAFE_EXPECTED_INITIALIZATION types, one each, owner/environment consistent\n"
             "note           : TaxCore re-issues unacknowledged commands with fresh IDs per delivery\n");

  // Validate the payloads.
  fmt::print(stdout, "\n=== PAYLOAD VALIDATION ===\n");
  // After the count check every type of kInitOrder is in the map, so operator[] here and below
  // finds an entry and does not insert an empty one.
  for (const auto& [type, label] : kInitOrder) fmt::print(stdout, "{}", RawLine(label, kept[type].Payload));
  const std::string time_server = MustStringPayload(kept[1].Payload, "SetTimeServerURL");
  fmt::print(stdout, "time server    : {}\n", base::Quote(time_server));
  const std::string verification = MustStringPayload(kept[2].Payload, "SetVerificationURL");
  fmt::print(stdout, "verification   : {}\n", base::Quote(verification));
  // Compared in lower case, so SANDBOX in the URL passes too. The test stands before the first
  // execution, so a stop here leaves no command executed.
  if (base::ToLower(verification).find("sandbox") == std::string::npos) {
    fatal("verification URL is not sandbox — STOP");
  }
  // The unwrapped text, not the raw payload, is validated, summarized and later compared with the
  // stored configuration.
  const std::string taxcore_config = json::UnwrapString(kept[7].Payload);
  if (!json::Valid(taxcore_config)) fatal("SetTaxCoreConfiguration payload is not valid JSON — STOP");
  fmt::print(stdout, "taxcore config : {}\n", SummarizeJSON(taxcore_config));
  // Decoded now although the rates are executed last: a payload that failed only then would leave
  // the other three commands already executed.
  auto groups = tax::DecodeGroups(json::UnwrapString(kept[0].Payload));
  if (!groups) fatal("SetTaxRates payload: " + groups.error().Message());
  for (const tax::Group& g : *groups) {
    fmt::print(stdout, "tax group      : groupId={} validFrom={} categories={}\n", g.GroupID,
               g.ValidFrom.FormatRFC3339(), g.Categories.size());
    for (const tax::Category& cat : g.Categories) {
      for (const tax::TaxRate& r : cat.Rates) {
        fmt::print(stdout, "  label {} rate={} category={} type={} orderId={}\n", base::Quote(r.Label), r.Rate.value,
                   base::Quote(cat.Name), cat.Type, cat.OrderID);
      }
    }
  }

  // Execute without reporting.
  std::string hooked;
  remote::CardWorkSettings settings = tool.WorkSettings();
  // Must be set before NewCardWork receives the settings. The hook writes to hooked by reference,
  // so that string is declared before the engine and outlives it.
  settings.ApplyVerificationURL = [&hooked](const std::string& prefix) { hooked = prefix; };
  remote::CommandEngine engine = remote::NewCardWork(settings).Commands;
  fmt::print(stdout, "\n=== EXECUTE (durable journal; report deferred) ===\n");
  for (const auto& [type, label] : kInitOrder) {
    const remote::Command& c = kept[type];
    commands::EntryResult done = engine.ExecuteOnly(ctx, uid, first_session, c);
    // A failure stops the loop, so later commands are not tried; those already executed stay
    // unreported.
    if (done.Err) fatal(fmt::format("execute {} (type {}): {} — STOP", c.CommandID, c.Type, done.Err.Message()));
    fmt::print(stdout, "executed       : type={} {} state={}\n", c.Type, ToolCommandName(c.Type), done.entry.State);
  }
  fmt::print(stdout, "live hook      : ApplyVerificationURL fired with {}\n", base::Quote(hooked));

  // Read back what was stored.
  fmt::print(stdout, "\n=== DURABLE READ-BACK ===\n");
  auto stored = engine.Config.Load(uid);
  if (!stored) fatal("config read-back: " + stored.error().Message());
  // Compares compact forms, so a difference in spacing is not a mismatch. Used again on the
  // configuration loaded after the restart.
  const auto same_config = [&](const remote::DeviceConfig& d) {
    return json::EqualCompact(d.TaxCoreConfiguration, taxcore_config);
  };
  fmt::print(stdout, "timeServerURL  : {} (match={})\n", base::Quote(stored->TimeServerURL),
             base::FormatValue(stored->TimeServerURL == time_server));
  fmt::print(stdout, "verificationURL: {} (match={})\n", base::Quote(stored->VerificationURLPrefix),
             base::FormatValue(stored->VerificationURLPrefix == verification));
  fmt::print(stdout, "taxcore config : {} bytes persisted (round-trip equal={})\n", stored->TaxCoreConfiguration.size(),
             base::FormatValue(same_config(*stored)));
  auto stored_groups = engine.Rates.Load(uid, engine.Environment);
  if (!stored_groups) fatal("tax rates read-back: " + stored_groups.error().Message());
  // Equal sizes and a non-empty list are tested first, so front() is not called on an empty
  // vector. With no groups on either side the line therefore says false.
  const bool group_id_match = stored_groups->size() == groups->size() && !groups->empty() &&
                              stored_groups->front().GroupID == groups->front().GroupID;
  fmt::print(stdout, "tax groups     : {} persisted (groupId match={})\n", stored_groups->size(),
             base::FormatValue(group_id_match));
  // The last comparison of stored values that can stop the run; up to here no result has been
  // reported.
  if (stored->TimeServerURL != time_server || stored->VerificationURLPrefix != verification ||
      !same_config(*stored) || stored_groups->size() != groups->size()) {
    fatal("read-back mismatch — STOP before reporting");
  }

  // A simulated restart: a new card session and runtime, nothing run again.
  fmt::print(stdout, "\n=== RESTART (new session; nothing re-executed) ===\n");
  tool.Restart();
  const std::uint64_t new_session = tool.Runtime().SessionID;
  fmt::print(stdout, "new session    : {} (old {}; old token cache unusable)\n", new_session, first_session);
  // From here a load that fails yields a default value instead of a stop, and the loss shows in
  // the survives line.
  const remote::DeviceConfig after = engine.Config.Load(uid).value_or(remote::DeviceConfig{});
  const std::size_t groups_after = engine.Rates.Load(uid, engine.Environment).value_or(std::vector<tax::Group>{}).size();
  const std::vector<commands::Command> entries = engine.Journal.List(uid).value_or(std::vector<commands::Command>{});
  fmt::print(stdout,
             "survives       : verificationURL={} taxcoreConfig={} timeServer={} taxGroups={} journal={} entries\n",
             base::FormatValue(after.VerificationURLPrefix == verification), base::FormatValue(same_config(after)),
             base::FormatValue(after.TimeServerURL == time_server), base::FormatValue(groups_after == groups->size()),
             entries.size());
  PrintJournal(entries);

  // Idempotency, report, final fetch.
  engine.Client = tool.Runtime().TaxCoreAPI;
  // The same command with the same id as in the first run, now under the new session; anything but
  // a stored executed state is fatal.
  commands::EntryResult again = engine.ExecuteOnly(ctx, uid, new_session, kept[1]);
  if (again.Err || again.entry.State != commands::StateExecuted) {
    fatal(fmt::format("idempotency check failed: state={} err={}", again.entry.State,
                      again.Err ? again.Err.Message() : "<nil>"));
  }
  fmt::print(stdout, "idempotent     : re-run returned stored EXECUTED (no second execution)\n");

  fmt::print(stdout, "\n=== REPORT RESULTS (PUT /api/v3/sdc/commands/{{id}}) ===\n");
  // Success gives the number of results still unreported, so an error and a count above 0 are
  // separate stops.
  auto pending = engine.ReconcileReports(ctx, uid, new_session);
  if (!pending) fatal("report: " + pending.error().Message());
  if (*pending > 0) fatal(fmt::format("{} command results are still unreported — STOP", *pending));
  fmt::print(stdout, "reported       : all stored results delivered (0 remaining)\n");
  PrintJournal(engine.Journal.List(uid).value_or(std::vector<commands::Command>{}));

  fmt::print(stdout, "\n=== FETCH AFTER REPORT ===\n");
  PrintFetchedCommands(tool.Runtime().TaxCoreAPI->GetInitializationCommands(ctx, tool.Identity()), "pending        ",
                       "pending        : none (initialization acknowledged)", "fetch          : error — ");
  fmt::print(stdout, "\nInitialization complete. NO invoice, NO audit, NO directive executed.\n");
}

}  // namespace mizo::cmd
