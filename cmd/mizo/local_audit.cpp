/*
 * Checks the words given to the local audit tool, picks out the media path and the options, and
 * then either prints an inspection report or takes the export way; every path but a successful
 * inspection ends the process through fatal.
 */
#include "cmd/mizo/local_audit.h"

#include <cstdio>
#include <string>

#include "cmd/mizo/fatal.h"
#include "internal/localaudit/inspect.h"
#include "internal/localaudit/media.h"

namespace mizo::cmd {
namespace {

// The simulated card's export is not in this build yet: it needs the
// command engine and the proof-of-audit orchestrator.
[[noreturn]] void runFakeLocalAuditExport(const std::string& path, const std::string& fs) {
  (void)path;
  (void)fs;
  fatal("local audit export: the development export is not part of this build");
}

}  // namespace

void localAuditCLI(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != "--media") fatal(UsageLocalAudit);
  const std::string& path = args[2];
  std::string fs = "vfat";
  bool fake_card = false;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--fake-card") fake_card = true;
    // The option counts at an odd index with a word after it: in "inspect --media /m --fs exfat"
    // it stands at 3, so args[4] is taken. As the last word it leaves vfat.
    if (i % 2 == 1 && args[i] == "--fs" && i + 1 < args.size()) fs = args[i + 1];
  }
  if (args[0] == "inspect") {
    const localaudit::DirMedia media(path, fs);
    auto report = localaudit::Inspect(media);
    if (!report) fatal("inspect: " + report.error().Message());
    const std::string text = report->String();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  if (args[0] == "export") {
    if (!fake_card) {
      fatal("export requires a card session owned by the running MIZO service (automatic on media insertion); "
            "use --fake-card for a dev run");
    }
    runFakeLocalAuditExport(path, fs);
  }
  fatal(UsageLocalAuditShort);
}

}  // namespace mizo::cmd
