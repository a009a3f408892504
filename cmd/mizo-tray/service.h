// How the tray touches the service: three loopback HTTP calls (health probe,
// status document, shutdown request), each believed only from a server that
// carries the service's identity header; starting the service program with
// its output captured in the bootstrap log; reading the last error from that
// log; recognising a system-service installation; running the support
// snapshot command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mizo-tray/children.h"
#include "cmd/mizo-tray/loopback.h"
#include "internal/base/errors.h"

namespace mizo::tray {

// The part of the operator status document (GET /api/v3/ui) that the tray
// reads; other members are ignored.
struct UIState {
  struct {
    std::string code, severity, label;
  } overall;
  struct {
    bool present = false;
    std::string uid;
  } card;
  struct {
    std::string state;
  } pin;
  struct {
    bool required = false;
    std::string remote, local, poa;
    double usage_percent = 0;
  } audit;
  struct {
    std::string tier;
  } storage;
};

// Decodes the document as the service writes it: member names in any letter
// case, unknown members ignored, a member of the wrong type an error.
base::Result<UIState> DecodeUIState(std::string_view json);

enum class StopResult { kRequested = 0, kNotRunning = 1, kFailed = 2 };

// The answer's Server header is the service's identity (and perhaps more).
bool IsOurs(const Response& r);

// The service at base_url, through client. Safe for concurrent use.
class ServiceClient {
 public:
  ServiceClient(const LoopbackClient& client, std::string base_url)
      : client_(client), base_url_(std::move(base_url)) {}

  // GET /health answered 200 by the service.
  bool Healthy() const;
  // GET /api/v3/ui answered 200 by the service with a document that decodes;
  // nullopt otherwise.
  std::optional<UIState> FetchUI() const;
  // POST /api/v3/diag/shutdown: no answer, or one not from the service, is
  // kNotRunning; the service's 200 kRequested; any other status kFailed.
  StopResult StopDaemon() const;

 private:
  const LoopbackClient& client_;
  const std::string base_url_;
};

// Where the service program is looked for: "mizo" in exe_dir when it exists,
// else in the directories of path_env (PATH). The error reads as Go's
// exec.LookPath: exec: "mizo": executable file not found in $PATH.
base::Result<std::string> DaemonBinary(std::string_view exe_dir, std::string_view path_env);

// The folder of the running program (/proc/self/exe); empty when unknown.
std::string OwnExecutableDir();

// The system-service installation marker.
inline constexpr std::string_view SystemServiceMarker = "/etc/systemd/system/mizo.service";

// Starting and inspecting the service program and its tools.
class ServiceLauncher {
 public:
  struct Settings {
    std::string log_dir{};   // the launcher log folder, home of the bootstrap log
    std::string exe_dir{};   // the tray's own folder
    std::string path_env{};  // PATH
    std::string marker = std::string(SystemServiceMarker);
  };
  // reaper collects the service when it ends; it must outlive the launcher.
  ServiceLauncher(Reaper& reaper, Settings settings) : reaper_(reaper), s_(std::move(settings)) {}

  // log_dir/daemon-bootstrap.log, creating log_dir (0700) first.
  std::string BootstrapLogPath() const;
  // Starts "mizo serve" in a session of its own, its output appended to the
  // bootstrap log after a launch marker line (discarded when the log cannot
  // be opened), and lets it go: the service outlives the tray.
  base::Error SpawnDaemon() const;
  // The last line of the bootstrap log that is neither blank nor a launch
  // marker, cut to 160 bytes (at a character boundary); "" when none.
  std::string LastLaunchError() const;
  bool SystemServiceInstalled() const;
  // Runs "mizo support snapshot" to its end: its output, or the failure text.
  std::string RunSupportSnapshot() const;

 private:
  Reaper& reaper_;
  const Settings s_;
};

}  // namespace mizo::tray
