/*
 * Wires the tray together and runs it to its end. Settings come first, then the single-instance
 * lock decides whether this process becomes the tray or only opens the UI and leaves. The tray's
 * parts are locals joined by callbacks, and Run holds the calling thread until the platform quits,
 * after which the menu is joined and the lock released.
 */
#include "cmd/mizo-tray/tray.h"

#include <cstdio>

#include <curl/curl.h>
#include <fmt/format.h>

#include "cmd/mizo-tray/desktop.h"
#include "cmd/mizo-tray/launcherlog.h"
#include "cmd/mizo-tray/lifecycle.h"
#include "cmd/mizo-tray/menu.h"
#include "cmd/mizo-tray/service.h"
#include "cmd/mizo-tray/sni.h"
#include "cmd/mizo-tray/startup.h"
#include "cmd/mizo/buildinfo.h"
#include "internal/base/signal.h"
#include "internal/singleinstance/lock.h"

namespace mizo::tray {

int Main(const std::vector<std::string>& args) {
  ParsedFlags parsed = ParseFlags(args);
  if (parsed.exit) {
    // Requested help goes to standard output, errors to standard error.
    std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const Env env = ProcessEnv;
  Flags flags = parsed.flags;
  ApplyOpenBrowserEnv(flags, env);

  // Before any thread: curl's global state, and SIGPIPE, which a closed
  // loopback connection must not end the tray with.
  base::IgnoreSIGPIPE();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Declared before the desktop and launcher that are given it, so it is destroyed after them.
  Reaper reaper;
  const std::string log_dir = LauncherLogDir(env);
  LauncherLog log = OpenLauncherLog(log_dir);
  log.Event("APP_STARTED", fmt::format("version={}", cmd::Version));
  // Needed before the lock is tried, because a second instance opens this address too.
  const std::string url = BaseURL(env, log, [] { return config::Load(); });
  Desktop desktop(reaper, log_dir);

  auto lock = singleinstance::Acquire(LockDir(env));
  if (!lock) {
    log.Event("SECOND_INSTANCE", "attaching to existing tray; opening UI");
    desktop.OpenBrowser(url + "/");
    return 0;
  }

  const LoopbackClient client;
  const ServiceClient service(client, url);
  const ServiceLauncher launcher(reaper, {.log_dir = log_dir, .exe_dir = OwnExecutableDir(), .path_env = env("PATH")});
  // The callbacks capture locals by reference, so those must outlive the lifecycle and menu that
  // call them; keep their declarations above.
  Deps deps{
      .probe = [&] { return service.Healthy(); },
      .fetch = [&] { return service.FetchUI(); },
      .spawn = [&] { return launcher.SpawnDaemon(); },
      .stop = [&] { return service.StopDaemon(); },
      .open_url = [&](std::string_view u) { desktop.OpenBrowser(u); },
      .notify = [&](std::string_view title, std::string_view text) { desktop.Notify(title, text); },
      .logf = [&](std::string_view kind, std::string_view detail) { log.Event(kind, detail); },
      .launch_error = [&] { return launcher.LastLaunchError(); },
      .system_mode = [&] { return launcher.SystemServiceInstalled(); },
  };
  SystemClock clock;
  Lifecycle lifecycle(std::move(deps), url, flags.open_browser, clock);
  SNIPlatform platform("mizo-tray", "Tamrik Orvex MIZO");
  TrayMenu menu(platform, lifecycle, clock,
                {.support_snapshot = [&] { return launcher.RunSupportSnapshot(); },
                 .open_log_folder = [&] { desktop.OpenLogFolder(); },
                 .notify = [&](std::string_view title, std::string_view text) { desktop.Notify(title, text); }});
  // The menu is built in on_ready, once the platform is ready for items.
  platform.Run([&] { menu.Build(); }, [&] { log.Event("TRAY_EXITED", "tray platform exit"); });
  // Joined before the lock is released, so the menu's tasks have ended before another tray can
  // take over.
  menu.Join();
  lock->Release();
  return 0;
}

}  // namespace mizo::tray
