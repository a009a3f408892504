/*
 * Turns the words after the program name into one command with its flags, then hands that to the
 * handler registered for it. Parse has no side effects: it yields either a filled Invocation or
 * one of the constant usage texts, and leaves reporting to its caller. Run takes the Invocation
 * and looks its command up in the caller's table, apart from the version, which it prints itself.
 * How strictly surplus words are treated differs from command to command.
 */
#include "cmd/mizo/dispatch.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/mizo/buildinfo.h"
#include "cmd/mizo/fatal.h"

namespace mizo::cmd {

std::string_view CommandName(Command c) {
  switch (c) {
    case Command::Serve: return "serve";
    case Command::Status: return "status";
    case Command::Version: return "version";
    case Command::CardWatch: return "card watch";
    case Command::CardInspect: return "card inspect";
    case Command::PKIInspect: return "pki inspect";
    case Command::PKIQualify: return "pki qualify";
    case Command::TaxCoreInspect: return "taxcore inspect";
    case Command::TaxCoreInit: return "taxcore init";
    case Command::TaxCoreAudit: return "taxcore audit";
    case Command::TaxCorePOA: return "taxcore poa";
    case Command::StorageInspect: return "storage inspect";
    case Command::SupportSnapshot: return "support snapshot";
    case Command::LocalAudit: return "local-audit";
    case Command::AnalyzerTrace: return "analyzer-trace";
  }
  // Reached just for a value outside the enumerators, since each of them returns above.
  return "?";
}

std::expected<Invocation, std::string_view> Parse(const std::vector<std::string>& given) {
  // An empty list is replaced by "serve", so n is at least 1. A list holding one empty string is
  // not empty and ends in the general usage text.
  const std::vector<std::string> words = given.empty() ? std::vector<std::string>{"serve"} : given;
  const std::size_t n = words.size();
  // Gives an empty view past the end, so a missing word compares unequal to a flag without a
  // bounds check. The views point into the local words and must not outlive this call.
  auto word = [&](std::size_t i) -> std::string_view { return i < n ? std::string_view(words[i]) : std::string_view(); };
  auto rest = [&](std::size_t from) {
    return from < n ? std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(from), words.end())
                    : std::vector<std::string>{};
  };
  auto with = [](Command c) {
    Invocation inv;
    inv.Command = c;
    return inv;
  };
  const std::string_view w1 = word(0);
  const std::string_view w2 = word(1);

  if (w1 == "pki") {
    if (n >= 2 && w2 == "inspect") return with(Command::PKIInspect);
    if (n >= 2 && w2 == "qualify") {
      Invocation inv = with(Command::PKIQualify);
      // Flags may come in any order and unknown words are skipped.
      for (std::size_t i = 2; i < n; ++i) {
        if (words[i] == "--taxcore") {
          inv.TaxCoreStep = true;
        } else if (words[i] == "--pin-stdin") {
          inv.PINStdin = true;
        } else if (words[i] == "--suf-root" && i + 1 < n) {
          // Takes the next word whatever it is and steps over it: "--suf-root --taxcore" sets the
          // path to "--taxcore" and leaves TaxCoreStep false. A repeated flag overwrites the
          // earlier path, and one at the very end has no value and is ignored.
          inv.SUFRoot = words[++i];
        }
      }
      return inv;
    }
    return std::unexpected(UsagePKI);
  }
  if (w1 == "card") {
    if (n >= 2 && w2 == "watch") return with(Command::CardWatch);
    // Any other third word, or a fourth one, falls through to the usage text.
    if ((n == 2 || n == 3) && w2 == "inspect") {
      if (n == 2) return with(Command::CardInspect);
      if (word(2) == "--json") {
        Invocation inv = with(Command::CardInspect);
        inv.JSON = true;
        return inv;
      }
    }
    return std::unexpected(UsageCard);
  }
  if (w1 == "serve") {
    if (n == 1) return with(Command::Serve);
    if (n == 2 && w2 == "--fake-card") {
      Invocation inv = with(Command::Serve);
      inv.FakeCard = true;
      return inv;
    }
    return std::unexpected(UsageServe);
  }
  if (w1 == "status") return with(Command::Status);
  if (w1 == "storage") {
    if (n >= 2 && w2 == "inspect") return with(Command::StorageInspect);
    return std::unexpected(UsageStorage);
  }
  if (w1 == "support") {
    if (n >= 2 && w2 == "snapshot") {
      Invocation inv = with(Command::SupportSnapshot);
      inv.Args = rest(2);
      return inv;
    }
    return std::unexpected(UsageSupport);
  }
  if (w1 == "taxcore") {
    Invocation inv;
    if (n >= 2 && (w2 == "inspect" || w2 == "init" || w2 == "audit")) {
      // The condition above admits just three words, so the last arm can only mean "audit".
      inv.Command = w2 == "inspect" ? Command::TaxCoreInspect
                    : w2 == "init"  ? Command::TaxCoreInit
                                    : Command::TaxCoreAudit;
      // Only the word right after the tool's name counts.
      inv.PINStdin = word(2) == "--pin-stdin";
      return inv;
    }
    if (n >= 2 && w2 == "poa") {
      inv.Command = Command::TaxCorePOA;
      // Searches all the words after "poa", so the two flags work in either order and other words
      // are ignored. Starting at index 2 is valid because n is at least 2 here.
      auto has = [&](std::string_view flag) { return std::find(words.begin() + 2, words.end(), flag) != words.end(); };
      inv.PINStdin = has("--pin-stdin");
      inv.DryRun = has("--dry-run");
      return inv;
    }
    return std::unexpected(UsageTaxCore);
  }
  if (w1 == "version") return with(Command::Version);
  if (w1 == "local-audit" || w1 == "analyzer-trace") {
    Invocation inv = with(w1 == "local-audit" ? Command::LocalAudit : Command::AnalyzerTrace);
    // Everything after the command word is passed on unchecked: "local-audit export /m" gives Args
    // {"export", "/m"}.
    inv.Args = rest(1);
    return inv;
  }
  return std::unexpected(UsageGeneral);
}

std::string VersionLine() { return fmt::format("mizo {} (commit {}, built {})\n", Version, Commit, BuildTime); }

void Run(const Invocation& inv, const CommandTable& table) {
  // Handled before the lookup, so the version prints even with an empty table.
  if (inv.Command == Command::Version) {
    std::string line = VersionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  auto it = table.find(inv.Command);
  // An entry holding an empty function counts as missing too. The call below relies on fatal not
  // returning, as the iterator may be the table's end.
  if (it == table.end() || !it->second) fatal(fmt::format("{} is not available in this build", CommandName(inv.Command)));
  it->second(inv);
}

const std::map<uint8_t, std::string>& expectedInitCommands() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::map<uint8_t, std::string> table{
      {0, "SetTaxRates"},
      {1, "SetTimeServerURL"},
      {2, "SetVerificationURL"},
      {7, "SetTaxCoreConfiguration"},
  };
  return table;
}

}  // namespace mizo::cmd
