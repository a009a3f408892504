/*
 * Finds the log folder from an environment view and appends one line per event to the file in it.
 * Event builds its line first, then under the lock rotates if needed, opens, writes and closes,
 * giving up quietly when the open or a write fails.
 */
#include "cmd/mizo-tray/launcherlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace mizo::tray {

std::string ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a view need not be.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

Env EnvFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it != vars.end() ? it->second : std::string();
  };
}

std::string LauncherLogDir(const Env& env) {
  if (std::string state = env("XDG_STATE_HOME"); !state.empty()) {
    return base::JoinPath({state, "tamrik-orvex-mizo"});
  }
  return base::JoinPath({env("HOME"), ".local", "state", "tamrik-orvex-mizo"});
}

// path_ is built from dir_, not from the moved-from parameter; this relies on dir_ being declared
// first.
LauncherLog::LauncherLog(std::string dir, std::function<base::Time()> now)
    : dir_(std::move(dir)), path_(base::JoinPath({dir_, "launcher.log"})), now_(std::move(now)) {}

void LauncherLog::Event(std::string_view kind, std::string_view detail) {
  std::string line = now_().FormatRFC3339();
  line += ' ';
  line += kind;
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  line += '\n';

  std::lock_guard lk(mu_);
  struct stat st{};
  // A missing file fails stat and skips the rotation. rename replaces an older ".1", so one old
  // generation is kept at most.
  if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > LauncherLogLimit) {
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  // write may take only part of the line or be interrupted by a signal; the loop goes on with what
  // is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

LauncherLog OpenLauncherLog(const std::string& dir) {
  (void)base::MkdirAll(dir, 0700);
  return LauncherLog(dir);
}

}  // namespace mizo::tray
