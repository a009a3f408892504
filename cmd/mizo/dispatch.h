// The command line of the service program: which one command the words
// after the program name ask for, with its flags, and the table that runs
// it.
//
// Words are compared byte for byte, letter case included. A malformed line
// gets the usage text of its command; nothing is run then.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mizo::cmd {

enum class Command {
  Serve,
  Status,
  Version,
  CardWatch,
  CardInspect,
  PKIInspect,
  PKIQualify,
  TaxCoreInspect,
  TaxCoreInit,
  TaxCoreAudit,
  TaxCorePOA,
  StorageInspect,
  SupportSnapshot,
  LocalAudit,
  AnalyzerTrace,
};

// The command's words as an operator types them ("card inspect").
std::string_view CommandName(Command c);

// One parsed command line. Only the fields of its command are set.
struct Invocation {
  cmd::Command Command = cmd::Command::Serve;
  bool FakeCard = false;           // serve --fake-card
  bool JSON = false;               // card inspect --json
  bool TaxCoreStep = false;        // pki qualify --taxcore
  bool PINStdin = false;           // pki qualify, taxcore tools
  std::string SUFRoot;             // pki qualify --suf-root PATH
  bool DryRun = false;             // taxcore poa --dry-run
  std::vector<std::string> Args;   // support snapshot, local-audit, analyzer-trace

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

inline constexpr std::string_view UsageServe = "usage: mizo serve [--fake-card]";
inline constexpr std::string_view UsageCard = "usage: mizo card [inspect [--json]|watch]";
inline constexpr std::string_view UsagePKI = "usage: mizo pki [inspect|qualify [--taxcore]]";
inline constexpr std::string_view UsageTaxCore = "usage: mizo taxcore [inspect|init|audit|poa] [--pin-stdin] [--dry-run]";
inline constexpr std::string_view UsageStorage = "usage: mizo storage inspect";
inline constexpr std::string_view UsageSupport = "usage: mizo support snapshot [--out <dir>]";
inline constexpr std::string_view UsageGeneral =
    "usage: mizo [serve|status|version|card inspect|card watch|pki inspect|local-audit|storage inspect|support snapshot]";

// The invocation, or the usage text to end with. No words means "serve".
std::expected<Invocation, std::string_view> Parse(const std::vector<std::string>& words);

// "mizo 2.0.0 (commit unknown, built unknown)\n".
std::string VersionLine();

// The commands this program runs. A command without a handler is not part
// of this build: running it ends in fatal, it never pretends to work.
// Version needs no handler.
using Handler = std::function<void(const Invocation&)>;
using CommandTable = std::map<Command, Handler>;

// Runs inv's command and returns when it has finished (or never, through
// fatal).
void Run(const Invocation& inv, const CommandTable& table);

// TaxCore command types that a device expects while it is being
// initialised, by number: 0 SetTaxRates, 1 SetTimeServerURL,
// 2 SetVerificationURL, 7 SetTaxCoreConfiguration.
const std::map<uint8_t, std::string>& expectedInitCommands();

}  // namespace mizo::cmd
