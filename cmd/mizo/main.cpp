// The service program: `mizo serve` and the command-line tools.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/mizo/tools/analyzer_trace.h"
#include "cmd/mizo/tools/card_watch.h"
#include "cmd/mizo/dispatch.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/local_audit.h"
#include "cmd/mizo/tools/pki_cmds.h"
#include "cmd/mizo/tools/pki_qualify.h"
#include "cmd/mizo/tools/report_cmds.h"
#include "cmd/mizo/service/serve.h"
#include "cmd/mizo/tools/taxcore_init.h"
#include "cmd/mizo/tools/taxcore_inspect.h"
#include "cmd/mizo/tools/taxcore_audit.h"
#include "cmd/mizo/tools/taxcore_poa.h"
#include "internal/base/fdlimit.h"
#include "internal/base/signal.h"

namespace {

mizo::cmd::CommandTable Commands() {
  using mizo::cmd::Command;
  using mizo::cmd::Invocation;
  return {
      {Command::Serve, [](const Invocation& inv) { mizo::cmd::serve(inv.FakeCard); }},
      {Command::AnalyzerTrace, [](const Invocation& inv) { mizo::cmd::analyzerTraceCLI(inv.Args); }},
      {Command::Status, [](const Invocation&) { mizo::cmd::StatusCLI(); }},
      {Command::StorageInspect, [](const Invocation&) { mizo::cmd::StorageInspect(); }},
      {Command::SupportSnapshot, [](const Invocation& inv) { mizo::cmd::SupportSnapshot(inv.Args); }},
      {Command::CardInspect, [](const Invocation& inv) { mizo::cmd::CardInspect(inv.JSON); }},
      {Command::CardWatch, [](const Invocation&) { mizo::cmd::cardWatchCLI(); }},
      {Command::PKIInspect, [](const Invocation&) { mizo::cmd::PKIInspect(); }},
      {Command::LocalAudit, [](const Invocation& inv) { mizo::cmd::localAuditCLI(inv.Args); }},
      {Command::PKIQualify,
       [](const Invocation& inv) { mizo::cmd::PKIQualify(inv.TaxCoreStep, inv.PINStdin, inv.SUFRoot); }},
      {Command::TaxCoreInspect, [](const Invocation& inv) { mizo::cmd::TaxCoreInspect(inv.PINStdin); }},
      {Command::TaxCoreInit, [](const Invocation& inv) { mizo::cmd::TaxCoreInit(inv.PINStdin); }},
      {Command::TaxCoreAudit, [](const Invocation& inv) { mizo::cmd::TaxCoreAudit(inv.PINStdin); }},
      {Command::TaxCorePOA, [](const Invocation& inv) { mizo::cmd::TaxCorePOA(inv.PINStdin, inv.DryRun); }},
  };
}

// A termination signal before serve subscribes to it: start-up has nothing
// to drain, so the process ends at once, by the signal itself, as a program
// that never handled it would (a service manager counts that as stopped, not
// failed).
[[noreturn]] void EndDuringStartUp(int sig) {
  std::fflush(stdout);
  const std::string line = fmt::format("mizo: {} during start-up; exiting\n", mizo::base::SignalName(sig));
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  mizo::base::DieBySignal(sig);
}

[[noreturn]] void Main(const std::vector<std::string>& words) {
  auto inv = mizo::cmd::Parse(words);
  if (!inv) mizo::cmd::fatal(inv.error());
  if (inv->Command == mizo::cmd::Command::Serve || inv->Command == mizo::cmd::Command::CardWatch) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the service's signal thread takes these signals.
    if (auto blocked = mizo::base::BlockSignals({SIGINT, SIGTERM}); !blocked) {
      mizo::cmd::fatal(blocked.error().Message());
    }
    if (auto taken = mizo::base::EndProcessOnSignalUntilSubscribed({SIGINT, SIGTERM}, EndDuringStartUp); !taken) {
      mizo::cmd::fatal(taken.error().Message());
    }
  }
  mizo::cmd::Run(*inv, Commands());
  // Tasks that a command leaves running end with the process; no static
  // destructor runs under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Best effort, as Go's runtime: the HTTP server caps its connections below
  // whatever limit is in force.
  (void)mizo::base::RaiseOpenFileLimit();
  mizo::base::IgnoreSIGPIPE();
  (void)mizo::cmd::expectedInitCommands();
  // The main thread's top: an exception nothing below planned for ends the
  // process through the fatal path rather than std::terminate's abort.
  try {
    Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    mizo::cmd::fatal(std::string("internal error: ") + e.what());
  } catch (...) {
    mizo::cmd::fatal("internal error: unknown exception");
  }
}
