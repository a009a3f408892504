#include "cmd/mizo/tools/taxcore_tool.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cmd/mizo/tools/cardtool.h"
#include "cmd/mizo/fatal.h"

namespace mizo::cmd {

namespace {

std::string Prefixed(std::string_view prefix, const base::Error& err) {
  return std::string(prefix) + err.Message();
}

}  // namespace

TaxCoreTool::TaxCoreTool(const Opening& opening)
    : opening_(opening),
      config_(opening.LoadConfig ? config::Load().config : config::Config{}),
      deadline_(base::WithTimeout(base::Background(), opening.Deadline)),
      gate_(card::NewGate()) {
  OpenCard(fmt::format("{}: ", opening_.Name));
  BuildRuntime("build card runtime: ");

  const CardRuntime& rt = Runtime();
  if (opening_.SandboxOnly && rt.Environment != "SANDBOX") {
    fatal(fmt::format("environment is {} — STOP ({})", rt.Environment, opening_.StopReason));
  }
  if (!opening_.SandboxOnly && rt.Environment == "PRODUCTION") {
    fatal(fmt::format("card is PRODUCTION — STOP ({})", opening_.StopReason));
  }
  if (opening_.CardColumns) {
    fmt::print(stdout, "UID            : {}\nsessionID      : {}\nenvironment    : {}\nTaxCore URL    : {}\n", rt.UID,
               rt.SessionID, rt.Environment, rt.TaxCoreURL);
  } else {
    fmt::print(stdout, "UID {}  session {}  env {}  taxcore {}\n", rt.UID, rt.SessionID, rt.Environment, rt.TaxCoreURL);
  }
}

TaxCoreTool::~TaxCoreTool() {
  for (auto it = runtimes_.rbegin(); it != runtimes_.rend(); ++it) (*it)->PKI->ClearAuth();
  manager_.Invalidate(base::Background());
  deadline_.cancel();
}

void TaxCoreTool::OpenCard(std::string_view error_prefix) {
  auto opened = OpenRealCardSession(Deadline(), manager_);
  if (!opened) fatal(Prefixed(error_prefix, opened.error()));
  session_ = opened->session;
  profile_ = opened->profile;
}

void TaxCoreTool::BuildRuntime(std::string_view error_prefix) {
  auto rt = buildCardRuntime(Deadline(), session_, gate_, profile_);
  if (!rt) fatal(Prefixed(error_prefix, rt.error()));
  runtimes_.push_back(*rt);
}

bool TaxCoreTool::Authenticate(bool pin_stdin) {
  const std::optional<std::string> pin = ObtainPIN(pin_stdin, PINRequiredLine);
  if (!pin && !opening_.PINRequired) return false;
  if (!pin || pin->empty()) fatal("no PIN entered");
  if (auto verified = Runtime().PKI->VerifyPIN(Deadline(), *pin); !verified) {
    fatal(Prefixed("PKI VERIFY failed (not retried): ", verified.error()));
  }
  pin_ = *pin;
  if (!opening_.VerifiedLine.empty()) {
    std::fwrite(opening_.VerifiedLine.data(), 1, opening_.VerifiedLine.size(), stdout);
  }
  return true;
}

void TaxCoreTool::Restart() {
  Runtime().PKI->ClearAuth();
  manager_.Invalidate(Deadline());
  session_.reset();
  OpenCard("reopen after restart: ");
  BuildRuntime("rebuild runtime: ");
  Runtime().PKI->SetSessionPIN(pin_);
}

taxcore::Identity TaxCoreTool::Identity() const { return {Runtime().UID, Runtime().SessionID}; }

remote::CardWorkSettings TaxCoreTool::WorkSettings() const {
  return {.DataDir = config_.DataDir,
          .Environment = config_.Environment,
          .Client = Runtime().TaxCoreAPI,
          .Session = [this] { return remote::BoundSession{.Session = session_, .Profile = profile_, .OK = true}; },
          .Gate = gate_};
}

void PrintFetchedCommands(const base::Result<std::vector<remote::Command>>& fetched, std::string_view label,
                          std::string_view empty_line, std::string_view error_prefix) {
  if (!fetched) {
    fmt::print(stdout, "{}{}\n", error_prefix, fetched.error().Message());
  } else if (fetched->empty()) {
    fmt::print(stdout, "{}\n", empty_line);
  } else {
    for (const remote::Command& c : *fetched) {
      fmt::print(stdout, "{}: id={} type={} {} (NOT executed)\n", label, c.CommandID, c.Type, ToolCommandName(c.Type));
    }
  }
}

std::string_view ToolCommandName(std::int64_t type) {
  static constexpr remote::CommandNames names{.SetTaxRates = "SetTaxRates [init]",
                                              .SetTimeServerURL = "SetTimeServerURL [init]",
                                              .SetVerificationURL = "SetVerificationURL [init]",
                                              .ForwardProofOfAudit = "ForwardProofOfAudit [audit]",
                                              .SetTaxCoreConfiguration = "SetTaxCoreConfiguration [init]",
                                              .ForwardSecureElementDirective =
                                                  "ForwardSecureElementDirective [directive]",
                                              .Other = "UNKNOWN/UNEXPECTED"};
  return names(type);
}

}  // namespace mizo::cmd
