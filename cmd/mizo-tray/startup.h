// The tray program's entry: command line and environment, the service's base
// URL, the per-user single-instance lock, and the hand-over to the desktop
// platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mizo-tray/launcherlog.h"
#include "internal/config/config.h"

namespace mizo::tray {

struct Flags {
  bool open_browser = true;
};

// The parse's verdict: run with the flags, or end at once with exit_code
// after printing message (to standard error; the usage text included).
struct ParsedFlags {
  Flags flags;
  bool exit = false;
  int exit_code = 0;
  std::string message;
};

// Go's flag rules: "-open-browser" or "--open-browser", a value only after
// "=" (1, t, true, ... / 0, f, false, ...), parsing ends at the first
// argument that is not a flag or after "--", whose followers are ignored;
// -h or -help prints the usage and exits 0; an unknown flag or a bad value
// prints the usage and exits 2.
ParsedFlags ParseFlags(const std::vector<std::string>& args);
std::string Usage();

// MIZO_TRAY_OPEN_BROWSER exactly "0" or "false" switches the flag off; any
// other value leaves it as given.
void ApplyOpenBrowserEnv(Flags& flags, const Env& env);

// "http://127.0.0.1:PORT" with the port of bind_address; 5000 when it has
// none or cannot be split. The host is never used.
std::string BaseURLFromBindAddress(std::string_view bind_address);

// MIZO_URL when not empty, else from the configuration (load runs only
// then); a load error is logged as CONFIG_ERROR and the configuration that
// came with it is used.
std::string BaseURL(const Env& env, LauncherLog& log, const std::function<config::LoadResult()>& load);

// "Tamrik Orvex MIZO/tray" in XDG_CONFIG_HOME when it is absolute, else in
// HOME/.config; relative to the working directory when neither is known.
std::string LockDir(const Env& env);

}  // namespace mizo::tray
