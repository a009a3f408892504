/*
 * Turns the command line, environment and configuration into the tray's start settings. ParseFlags
 * gives either flags to run with or an exit code and message, and ApplyOpenBrowserEnv may then
 * switch the browser flag off. BaseURL and LockDir choose the service address and the lock folder,
 * each by falling through sources in order of preference.
 */
#include "cmd/mizo-tray/startup.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/base/url.h"
#include "internal/loopback/service.h"

namespace mizo::tray {
namespace {

// Matches exact spellings only: "True" is accepted, "tRUE" gives nullopt, which the caller reports
// as an error instead of reading it as false.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

ParsedFlags Fail(std::string why) {
  ParsedFlags p;
  p.exit = true;
  p.exit_code = 2;
  p.message = std::move(why) + "\n" + Usage();
  return p;
}

}  // namespace

std::string Usage() {
  return "Usage of mizo-tray:\n"
         "  -open-browser\n"
         "    \topen the operator UI after start (default true)\n";
}

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags p;
  for (const std::string& arg : args) {
    // The size test makes a lone "-" and an empty string ordinary arguments, and guards arg[0].
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not a flag
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    // "---x" arrives here as "-x" and "-=1" as "=1"; neither leaves a usable name.
    if (name.empty() || name.starts_with('-') || name.starts_with('=')) {
      return Fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so later ones stay in the value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Ends the parse at once: arguments after it go unchecked, while a bad flag before it has
    // already failed.
    if (name == "h" || name == "help") {
      p.exit = true;
      p.exit_code = 0;
      p.message = Usage();
      return p;
    }
    if (name != "open-browser") return Fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      p.flags.open_browser = true;
      continue;
    }
    auto b = ParseBool(*value);
    if (!b) return Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
    // No early end here, so when the flag is repeated the last one wins.
    p.flags.open_browser = *b;
  }
  return p;
}

void ApplyOpenBrowserEnv(Flags& flags, const Env& env) {
  std::string v = env("MIZO_TRAY_OPEN_BROWSER");
  if (v == "0" || v == "false") flags.open_browser = false;
}

std::string BaseURLFromBindAddress(std::string_view bind_address) {
  std::string port = "5000";
  // "localhost" does not split and "host:" has an empty port; both keep 5000.
  if (auto hp = base::SplitHostPort(bind_address); hp && !hp->port.empty()) port = hp->port;
  // Without a host the loopback rule gives 127.0.0.1, where the tray always looks.
  return loopback::URL(base::JoinHostPort("", port), "");
}

std::string BaseURL(const Env& env, LauncherLog& log, const std::function<config::LoadResult()>& load) {
  if (std::string url = env("MIZO_URL"); !url.empty()) return url;
  config::LoadResult r = load();
  // Logged without returning, since the result still carries a configuration to use.
  if (r.Err) log.Event("CONFIG_ERROR", r.Err.Message());
  return BaseURLFromBindAddress(r.config.BindAddress);
}

std::string LockDir(const Env& env) {
  std::string root;
  // An unset, empty or relative value fails this one test and falls through to HOME.
  if (std::string xdg = env("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    root = xdg;
  } else if (std::string home = env("HOME"); !home.empty()) {
    root = base::JoinPath({home, ".config"});
  }
  return base::JoinPath({root, "Tamrik Orvex MIZO", "tray"});
}

}  // namespace mizo::tray
