/*
 * Measures the clock's offset from a time server again and again, and reports each result to the
 * diagnostic logger and the fiscal log. The operator gets an event only when the clock passes from
 * within tolerance to outside it. The loop and the check reach the outside world through function
 * members, which newNTPTask binds to the card manager, the configuration store, the checker and
 * the API server. The server name is looked up anew for each check, so a changed card counts from
 * the next check on.
 */
#include "cmd/mizo/service/ntp_task.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/card/manager.h"
#include "internal/card/session.h"

namespace mizo::cmd {

namespace {

// The "ntpServer" member of TaxCore's configuration document, any letter case.
std::string ntpServerOf(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = base::json::Parse(raw);
  if (!v || !v->IsObject()) return {};
  std::string server;
  base::json::ObjectReader doc("taxCoreConfiguration");
  doc.Field("ntpServer", &server);
  // A member that cannot be read counts as absent, like empty or non-object text above, and the
  // caller falls back to the default.
  if (!doc.Read(*v)) return {};
  return server;
}

}  // namespace

std::string timeServerFor(const remote::ConfigStore& store, const std::string& uid) {
  if (!uid.empty()) {
    if (auto cfg = store.Load(uid)) {
      if (!cfg->TimeServerURL.empty()) return cfg->TimeServerURL;
      if (auto server = ntpServerOf(cfg->TaxCoreConfiguration); !server.empty()) return server;
    }
  }
  return std::string(kDefaultTimeServer);
}

void NTPTask::CheckOnce(const base::Context& ctx) {
  const auto diag = base::OrDefault(Diag);
  clock::NTPCheck r;
  {
    // The limit starts before Server() is called, so the time spent finding the name counts
    // against it.
    auto limited = base::WithTimeout(ctx, Limit.ToChrono());
    r = Check(limited.ctx, Server());
    limited.cancel();
  }
  // A failed check says nothing about the clock, so it returns before previous_ok_ is touched:
  // offsets of 3 s, a failure and then 5 s give one operator event, not two.
  if (!r.Error.empty()) {
    diag->Warn("CLOCK_NTP_CHECK_FAILED", {{"server", r.Server}, {"error", r.Error}});
    Log.Log({.Level = std::string(fiscallog::LevelWarn),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "CLOCK_NTP_CHECK_FAILED",
             .Message = r.Server + ": " + r.Error});
    return;
  }
  const bool ok = r.OK();
  const double seconds = r.Offset.Seconds();
  // Because previous_ok_ starts as true, a deviation in the very first check is told as well.
  if (!ok && previous_ok_ && Notify) {
    Notify("CLOCK_NTP_DEVIATION",
           fmt::format("Sat računara odstupa: {:+.1f} s \u2014 proverite sinhronizaciju vremena", seconds));
  }
  const std::string event = ok ? "CLOCK_NTP_CHECK" : "CLOCK_NTP_DEVIATION";
  diag->Info(event, {{"server", r.Server}, {"offset", r.Offset}});
  Log.Log({.Level = std::string(ok ? fiscallog::LevelInfo : fiscallog::LevelWarn),
           .Category = std::string(fiscallog::CategoryOperational),
           .Event = event,
           .Message = fmt::format("server {}, odstupanje sata {:+.3f} s", r.Server, seconds)});
  previous_ok_ = ok;
}

void NTPTask::Run(const base::Context& ctx) {
  base::Duration wait = First;
  // WaitFor returns true once the context has ended, so a stop during the wait leaves without
  // another check.
  while (!ctx.WaitFor(wait.ToChrono())) {
    CheckOnce(ctx);
    wait = Every;
  }
}

NTPTask newNTPTask(api::Server& api, std::shared_ptr<card::Manager> manager, const ProcessStores& stores,
                   std::shared_ptr<clock::NTPChecker> checker, std::shared_ptr<base::Logger> diag) {
  if (!checker) checker = clock::NewNTPChecker();
  NTPTask task;
  // The configuration store is captured as a copy, so the task does not refer to stores after this
  // function returns.
  task.Server = [manager = std::move(manager), config = stores.Config] {
    const auto session = manager ? manager->Current() : nullptr;
    // No manager or no current session yields an empty UID, which selects the default server.
    return timeServerFor(config, session ? session->Snapshot().UID : std::string());
  };
  task.Check = [checker](const base::Context& ctx, const std::string& server) { return checker->Check(ctx, server); };
  task.Notify = [&api](std::string_view kind, std::string_view message) { api.AddOperatorEvent(kind, message); };
  task.Log = stores.Log;
  task.Diag = std::move(diag);
  return task;
}

}  // namespace mizo::cmd
