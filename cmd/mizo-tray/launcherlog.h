// The tray's own record of what it did: "launcher.log" in the user's state
// directory, one line per event, kept small by a single rotation step. It is
// the first place support looks when the tray could not start the service.
//
// A line is the local time (RFC 3339, whole seconds), the event kind and,
// when not empty, the detail, separated by blanks. Every failure (folder,
// rename, open, write) loses the line silently: the log must never stop the
// tray. The file is opened and closed for every line, so a rotation or
// deletion from outside is picked up by the next one.
//
// Event is safe from several threads: its lock serialises rotation and write,
// so lines never interleave.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace mizo::tray {

// A view of the environment variables the tray reads, so that tests never
// depend on the process environment. Absent and empty read alike.
using Env = std::function<std::string(std::string_view name)>;
// The process environment.
std::string ProcessEnv(std::string_view name);
// A fixed table (tests).
Env EnvFrom(std::map<std::string, std::string> vars);

// "tamrik-orvex-mizo" in XDG_STATE_HOME when set, else in HOME/.local/state
// (relative to the working directory when HOME is unset).
std::string LauncherLogDir(const Env& env);

// A file of exactly this size stays; one byte more rotates at the next event.
inline constexpr std::uintmax_t LauncherLogLimit = 1 << 20;

class LauncherLog {
 public:
  // Writes to dir/launcher.log. now gives the line's time (local).
  explicit LauncherLog(std::string dir, std::function<base::Time()> now = base::Now);
  LauncherLog(const LauncherLog&) = delete;
  LauncherLog& operator=(const LauncherLog&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // Appends "TIME KIND[ DETAIL]\n", first moving a file larger than
  // LauncherLogLimit to "launcher.log.1".
  void Event(std::string_view kind, std::string_view detail = {});

 private:
  const std::string dir_;
  const std::string path_;
  const std::function<base::Time()> now_;
  std::mutex mu_;  // serialises rotation and write
};

// Creates dir (mode 0700, errors ignored) and returns the log in it.
LauncherLog OpenLauncherLog(const std::string& dir);

}  // namespace mizo::tray
