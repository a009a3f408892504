/*
 * Talks to the service over HTTP and runs its program on the tray's behalf. On the client side, an
 * answer's identity is checked before its content is used, and a status document is then parsed
 * into plain structs. On the launcher side, the program is looked up afresh for each start or
 * snapshot, and the bootstrap log's writer and reader take its path from one method, so they agree
 * on the file. Failures come back as values: an empty optional, an enum, an Error or a text.
 */
#include "cmd/mizo-tray/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/loopback/service.h"

namespace mizo::tray {
namespace {

using base::json::ObjectReader;
using base::json::Value;

constexpr std::size_t kLaunchErrorMax = 160;
// The bootstrap log grows with every start; only its end is read.
constexpr off_t kLaunchLogTail = 64 * 1024;

template <typename F>
ObjectReader::Handler Nested(F&& fill) {
  // fill runs when the member's value is read, not when the field is registered. Its fields write
  // straight into the caller's variables, so whatever it captures by reference must outlive the
  // outer Read.
  return [fill = std::forward<F>(fill)](const Value& v) -> base::Result<void> {
    ObjectReader r;
    fill(r);
    return r.Read(v);
  };
}

bool ExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a letter and moves back: after 159 ASCII bytes and a two-byte letter, n = 160 points at
  // the letter's second byte and the cut settles at 159.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

base::Result<UIState> DecodeUIState(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  UIState s;
  ObjectReader doc("uiState");
  // These handlers refer to s and fill it during doc.Read below, so s must exist before them.
  // Members absent from the document keep their defaults.
  doc.Field("overall", Nested([&](ObjectReader& r) {
    r.Field("code", &s.overall.code).Field("severity", &s.overall.severity).Field("label", &s.overall.label);
  }));
  doc.Field("card", Nested([&](ObjectReader& r) { r.Field("present", &s.card.present).Field("uid", &s.card.uid); }));
  doc.Field("pin", Nested([&](ObjectReader& r) { r.Field("state", &s.pin.state); }));
  doc.Field("audit", Nested([&](ObjectReader& r) {
    r.Field("required", &s.audit.required)
        .Field("remote", &s.audit.remote)
        .Field("local", &s.audit.local)
        .Field("poa", &s.audit.poa)
        .Field("usagePercent", &s.audit.usage_percent);
  }));
  doc.Field("storage", Nested([&](ObjectReader& r) { r.Field("tier", &s.storage.tier); }));
  MIZO_TRY_VOID(doc.Read(*v));
  return s;
}

bool IsOurs(const Response& r) {
  return loopback::IsServiceIdentity(r.Server);
}

bool ServiceClient::Healthy() const {
  auto r = client_.Get(base_url_ + "/health");
  return r && loopback::CheckServiceAnswer(base_url_, *r);
}

std::optional<UIState> ServiceClient::FetchUI() const {
  auto r = client_.Get(base_url_ + "/api/v3/ui");
  if (!r || !loopback::CheckServiceAnswer(base_url_, *r)) return std::nullopt;
  auto s = DecodeUIState(r->Body);
  if (!s) return std::nullopt;
  return std::move(*s);
}

StopResult ServiceClient::StopDaemon() const {
  auto r = client_.PostEmpty(base_url_ + "/api/v3/diag/shutdown", "application/json");
  // Identity is checked separately from the status because the two lead to different results: a
  // 403 from the service is a refusal, while a 200 from another server means the service is not
  // there.
  if (!r || !IsOurs(*r)) return StopResult::kNotRunning;
  return r->Status == 200 ? StopResult::kRequested : StopResult::kFailed;
}

base::Result<std::string> DaemonBinary(std::string_view exe_dir, std::string_view path_env) {
  if (!exe_dir.empty()) {
    std::string beside = base::JoinPath({exe_dir, "mizo"});
    struct stat st{};
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  // Go's LookPath: an empty entry is the working directory.
  for (std::size_t start = 0; !path_env.empty() && start <= path_env.size();) {
    // With no colon left, min turns npos into the end of the string. The loop admits start == size
    // so that a trailing colon counts: "/a:" yields "/a", then an empty entry at start 3, and
    // start 4 ends it.
    std::size_t colon = std::min(path_env.find(':', start), path_env.size());
    std::string_view dir = path_env.substr(start, colon - start);
    start = colon + 1;
    std::string candidate = base::JoinPath({dir.empty() ? "." : dir, "mizo"});
    if (!ExecutableFile(candidate)) continue;
    // As Go refuses it: a program found through a relative entry.
    if (!candidate.starts_with('/')) {
      return base::Fail(base::New("exec: \"mizo\": cannot run executable found relative to current directory"));
    }
    return candidate;
  }
  return base::Fail(base::New("exec: \"mizo\": executable file not found in $PATH"));
}

std::string OwnExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer may
  // hold a truncated path and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return base::DirPath(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string ServiceLauncher::BootstrapLogPath() const {
  (void)base::MkdirAll(s_.log_dir, 0700);
  return base::JoinPath({s_.log_dir, "daemon-bootstrap.log"});
}

base::Error ServiceLauncher::SpawnDaemon() const {
  auto bin = DaemonBinary(s_.exe_dir, s_.path_env);
  if (!bin) return base::Wrapf("mizo binar nije pronađen pored aplikacije: {}", bin.error());
  int log = ::open(BootstrapLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log >= 0) {
    std::string marker = fmt::format("---- launch {} ----\n", base::Now().Format(base::DateTime));
    (void)!::write(log, marker.data(), marker.size());
  }
  // The marker is already written, so this launch's output lands below it. The child has its own
  // copy of the descriptor, which is why log can be closed right afterwards.
  auto pid = Spawn({.argv = {*bin, "serve"}, .output_fd = log, .new_session = true});
  if (log >= 0) ::close(log);
  if (!pid) return pid.error();
  reaper_.Watch(*pid);
  return {};
}

std::string ServiceLauncher::LastLaunchError() const {
  int fd = ::open(BootstrapLogPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat st{};
  // A log of 100000 bytes is read from offset 34464. The first line may then be a fragment, which
  // matters only when nothing usable follows it, as the search runs from the end.
  if (::fstat(fd, &st) == 0 && st.st_size > kLaunchLogTail) (void)::lseek(fd, st.st_size - kLaunchLogTail, SEEK_SET);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string_view rest = base::TrimSpace(text);
  // Takes lines off the end, newest first. Without a newline the remainder is the last candidate,
  // and rest becomes empty to end the loop.
  while (!rest.empty()) {
    std::size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("----")) continue;
    return std::string(CutUTF8(line, kLaunchErrorMax));
  }
  return {};
}

bool ServiceLauncher::SystemServiceInstalled() const {
  struct stat st{};
  return ::stat(s_.marker.c_str(), &st) == 0;
}

std::string ServiceLauncher::RunSupportSnapshot() const {
  auto bin = DaemonBinary(s_.exe_dir, s_.path_env);
  if (!bin) return "mizo binar nije pronađen";
  Collected c = RunCollect({*bin, "support", "snapshot"});
  // On failure the collected output is dropped and the error's text takes its place.
  if (c.Err) return "snapshot nije uspeo: " + c.Err.Message();
  return c.output;
}

}  // namespace mizo::tray
