/*
 * Treats the given folder as a medium and either prints a report on it or runs a whole export onto
 * it with simulated parties. The command words are checked first, then the options, and only then
 * is the action chosen. An export opens the simulated card, selects the secure element and
 * resolves the identity in that order, since each step needs what the one before returned. The
 * session, the medium and the card work then go to the export service together. The first failure
 * among these steps ends the run through fatal, before any result line is printed.
 */
#include "cmd/mizo/tools/local_audit.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "internal/card/dev_transport.h"
#include "internal/card/manager.h"
#include "internal/config/config.h"
#include "internal/localaudit/export.h"
#include "internal/localaudit/inspect.h"
#include "internal/localaudit/media.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/faketaxcore.h"
#include "internal/secureelement/service.h"

namespace mizo::cmd {
namespace {

// A complete export on a folder for development: the simulated card with
// its PIN entered, the simulated TaxCore, the configured data directory.
void runFakeLocalAuditExport(const std::string& path, const std::string& fs) {
  // As the other tools: what the loader gives (defaults and environment)
  // also when the file has a fault.
  const config::Config cfg = config::Load().config;
  const base::Context ctx = base::Background();
  const secureelement::Service se;
  auto transport = card::NewDevTransport();
  if (!transport) fatal("create fake card: " + transport.error().Message());
  card::Manager manager;
  auto session = manager.Open(ctx, *transport);
  if (!session) fatal("open fake card: " + session.error().Message());
  auto profile = se.SelectAndVersion(ctx, **session);
  if (!profile) fatal("inspect fake card: " + profile.error().Message());
  auto identity = se.ResolveIdentity(ctx, **session, *profile);
  if (!identity) fatal("resolve fake card: " + identity.error().Message());
  (void)se.VerifyPIN(ctx, **session, "8067", *profile);

  // No card gate: the run is the card's only user.
  const remote::CardWork work = remote::NewCardWork(
      {.DataDir = cfg.DataDir,
       .Environment = cfg.Environment,
       .Client = remote::NewFakeTaxCore(),
       .Session = [session = *session, profile = *profile] {
         return remote::BoundSession{.Session = session, .Profile = profile, .OK = true};
       }});
  const storage::Layout layout{cfg.DataDir};

  // The service, its package store and the card work must all name the same data directory, or the
  // export would look for packages in one place and work in another.
  localaudit::Service svc;
  svc.Layout = layout;
  svc.AuditStore.Layout = layout;
  svc.Environment = cfg.Environment;
  localaudit::DirMedia media(path, fs);
  // The identity ties the card's UID to the ID of this very session.
  const localaudit::SessionRef ref{.Session = *session,
                                   .Profile = *profile,
                                   .Identity = {identity->UID, (*session)->Snapshot().ID},
                                   .OK = true};
  localaudit::ExportResult r = svc.Export(ctx, media, ref, work);
  if (r.Err) fatal("local audit export: " + r.Err.Message());
  const std::string line = fmt::format("Local Audit {}: packagesCopied={} commandsRun={}\n", r.Snapshot.State,
                                       r.Snapshot.PackagesCopied, r.Snapshot.CommandsRun);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

void localAuditCLI(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != "--media") fatal(UsageLocalAudit);
  const std::string& path = args[2];
  std::string fs = "vfat";
  bool fake_card = false;
  // Options start at index 3, so pairs begin at odd indexes: in `--fs exfat --fs ntfs` the names
  // stand at 3 and 5, and the last one wins. The index test keeps a value from being read as an
  // option name, and a trailing --fs without a value changes nothing.
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--fake-card") fake_card = true;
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
    // Refused before the configuration is loaded or a card is created.
    if (!fake_card) {
      fatal("export requires a card session owned by the running MIZO service (automatic on media insertion); "
            "use --fake-card for a dev run");
    }
    runFakeLocalAuditExport(path, fs);
    return;
  }
  fatal(UsageLocalAuditShort);
}

}  // namespace mizo::cmd
