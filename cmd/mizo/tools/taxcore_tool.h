// The opening that the supervised TaxCore tools (`taxcore inspect`, `init`,
// `audit`, `poa`) share, and the clean-up of a run that ends normally.
//
// A run owns everything it works with: its deadline, its own card gate and
// card manager, the card session in the first PC/SC reader and the card
// runtime built for it as the service builds it. It takes no instance lock
// and does not coordinate with a running service. The constructor performs
// the opening and the destructor the clean-up, so a tool reads:
//
//   void TaxCoreInit(bool pin_stdin) {
//     TaxCoreTool tool(InitOpening);          // configuration .. card line
//     if (!tool.Authenticate(pin_stdin)) return;  // PIN_REQUIRED: exit 0
//     ... tool.Deadline(), tool.Runtime(), tool.Session(), tool.Gate() ...
//   }                                         // clean-up, in order
//
// Every stop of the opening (and of a tool) goes through fatal, which ends
// the process without the clean-up on purpose: a stopped run leaves its
// state for the operator to inspect, and the operating system releases the
// card. The runtime's PIN guard lives in memory (buildCardRuntime), so no
// way of ending leaves a refused PIN's hash behind. Not thread-safe: one
// run, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mizo/service/card_runtime.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/gate.h"
#include "internal/card/manager.h"
#include "internal/card/session.h"
#include "internal/config/config.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/engine.h"
#include "internal/remote/sdc.h"
#include "internal/secureelement/capabilities.h"
#include "internal/taxcore/identity.h"

namespace mizo::cmd {

// What differs between the tools' openings.
struct Opening {
  // The command's words: the prefix of the card-open error ("taxcore init: ").
  std::string_view Name{};
  std::chrono::seconds Deadline{};
  // Load the configuration (its error is dropped; the record returned with
  // it is used). A tool that does not load it gets an empty record and
  // touches no data directory.
  bool LoadConfig = true;
  // true: only "SANDBOX" goes on, else "environment is ENV — STOP (REASON)";
  // false: only "PRODUCTION" stops, with "card is PRODUCTION — STOP (REASON)".
  bool SandboxOnly = true;
  std::string_view StopReason{};
  // The card line in labelled columns (inspect) or on one line.
  bool CardColumns = false;
  // Without a PIN because standard input is no terminal: true ends the run
  // with "no PIN entered" after the PIN_REQUIRED line, false lets
  // Authenticate return false.
  bool PINRequired = false;
  // Printed after the one VERIFY succeeded; none when empty.
  std::string_view VerifiedLine{};
};

inline constexpr Opening InspectOpening{.Name = "taxcore inspect",
                                        .Deadline = std::chrono::seconds(60),
                                        .LoadConfig = false,
                                        .SandboxOnly = false,
                                        .StopReason = "sandbox-only diagnostic",
                                        .CardColumns = true};
inline constexpr Opening InitOpening{.Name = "taxcore init",
                                     .Deadline = std::chrono::seconds(300),
                                     .StopReason = "sandbox-only supervised initialization",
                                     .VerifiedLine = "PIN            : verified (session PIN established)\n"};
inline constexpr Opening AuditOpening{.Name = "taxcore audit",
                                      .Deadline = std::chrono::seconds(300),
                                      .StopReason = "sandbox-only supervised audit",
                                      .PINRequired = true};
inline constexpr Opening POAOpening{.Name = "taxcore poa",
                                    .Deadline = std::chrono::seconds(600),
                                    .StopReason = "sandbox-only supervised POA",
                                    .PINRequired = true};

class TaxCoreTool {
 public:
  // The opening, in order: configuration, deadline, gate and manager, the
  // card session, the card runtime ("build card runtime: "), the
  // environment guard, the card line on standard output. Fatal on failure.
  explicit TaxCoreTool(const Opening& opening);
  // The clean-up: ClearAuth of every runtime's PKI service, newest first;
  // Invalidate of the manager; release of the deadline.
  ~TaxCoreTool();
  TaxCoreTool(const TaxCoreTool&) = delete;
  TaxCoreTool& operator=(const TaxCoreTool&) = delete;

  // The PIN (a line of standard input with pin_stdin, else the hidden
  // prompt on a terminal, else the PIN_REQUIRED line) and VERIFY of the
  // runtime's PKI service, once. false only after the PIN_REQUIRED line of
  // an opening that does not require the PIN; the tool then returns. An
  // empty PIN is fatal "no PIN entered", a failed VERIFY "PKI VERIFY failed
  // (not retried): ...".
  bool Authenticate(bool pin_stdin);
  // The PIN that Authenticate verified; empty before.
  const std::string& PIN() const { return pin_; }

  // A simulated restart of the device: ClearAuth of the current runtime's
  // PKI service, Invalidate of the manager (the session is closed), a new
  // session ("reopen after restart: ") and a new runtime ("rebuild
  // runtime: "), which becomes the current one, with the verified PIN
  // cached in its PKI service without a VERIFY. Fatal on failure.
  void Restart();

  const config::Config& Config() const { return config_; }
  const base::Context& Deadline() const { return deadline_.ctx; }
  const std::shared_ptr<card::Gate>& Gate() const { return gate_; }
  // The current runtime and session (the newest after Restart).
  CardRuntime& Runtime() const { return *runtimes_.back(); }
  const std::shared_ptr<card::Session>& Session() const { return session_; }
  const secureelement::CapabilityProfile& Profile() const { return profile_; }
  // The runtime's card UID and session number.
  taxcore::Identity Identity() const;
  // The card's work of the run (remote::NewCardWork): the configured data
  // directory and environment, the current runtime's SDC client, the
  // current session with its profile (following Restart; the tool must
  // outlive its users) and the run's gate. Everything else stays empty for
  // the tool to set.
  remote::CardWorkSettings WorkSettings() const;

 private:
  void OpenCard(std::string_view error_prefix);
  void BuildRuntime(std::string_view error_prefix);

  const Opening opening_;
  config::Config config_;
  base::CancelableContext deadline_;
  std::shared_ptr<card::Gate> gate_;
  card::Manager manager_;
  std::shared_ptr<card::Session> session_;
  secureelement::CapabilityProfile profile_;
  std::vector<std::shared_ptr<CardRuntime>> runtimes_;  // in the order built
  std::string pin_;
};

// The lines of a fetch that lists commands without executing them: for
// each "LABEL: id=ID type=N NAME (NOT executed)", for none empty_line, for
// a failed fetch error_prefix and the error; each with a line feed.
void PrintFetchedCommands(const base::Result<std::vector<remote::Command>>& fetched, std::string_view label,
                          std::string_view empty_line, std::string_view error_prefix);

// The tools' display name of a TaxCore command type, compared in full:
// "SetTaxRates [init]", ..., "UNKNOWN/UNEXPECTED" for any other (4 and 256
// included). Not the worker's Serbian names (remote::CommandName).
std::string_view ToolCommandName(std::int64_t type);

}  // namespace mizo::cmd
