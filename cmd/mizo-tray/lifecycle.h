// The tray's one state machine: it finds the service or starts it, waits for
// it to answer, watches it while it runs, notices when it goes and when it
// comes back, and carries out the operator's start and stop requests.
//
// Run occupies one task, the only one that reads or writes the machine's
// state and calls the view hook; other tasks (menu clicks) reach it through
// Do, Refresh and Stop, which never wait. Everything it does to the outside
// goes through Deps, and all its timing through the injected Clock, so that
// it is tested as tables of fake dependencies without real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/mizo-tray/clock.h"
#include "cmd/mizo-tray/service.h"
#include "cmd/mizo-tray/view.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"

namespace mizo::tray {

// The lifecycle's operations on the outside world, set before Run.
struct Deps {
  std::function<bool()> probe;                       // the service answers its health check
  std::function<std::optional<UIState>()> fetch;     // its status document, if it gives one
  std::function<base::Error()> spawn;                // start the service program
  std::function<StopResult()> stop;                  // ask the service to shut down
  std::function<void(std::string_view url)> open_url;
  std::function<void(std::string_view title, std::string_view text)> notify;
  std::function<void(std::string_view kind, std::string_view detail)> logf;  // launcher log
  std::function<std::string()> launch_error;         // last line of the bootstrap log
  std::function<bool()> system_mode;                 // installed as a system service
  base::Duration start_budget = base::Second * 45;
  base::Duration poll_steady = base::Second * 3;
  base::Duration poll_transient = base::Millisecond * 400;
};

enum class ShellState : std::int32_t {
  kStarting = 0,
  kCheckingDaemon = 1,
  kStartingDaemon = 2,
  kWaitingHealth = 3,
  kRunning = 4,
  kDaemonUnavailable = 5,
  kExiting = 6,
};

// "STARTING", ..., "EXITING"; "UNKNOWN" for any other value.
std::string_view StateName(ShellState s);

class Lifecycle {
 public:
  // Actions waiting beyond this many are dropped.
  static constexpr std::size_t ActionCapacity = 16;

  // clock must outlive the lifecycle.
  Lifecycle(Deps deps, std::string base_url, bool open_ui, Clock& clock);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Installs the view hook; before Run only.
  void SetViewHook(std::function<void(const TrayView&)> hook) { on_view_ = std::move(hook); }

  // The run task: returns after Stop.
  void Run();

  // From any task; none waits.
  // Queues an action for the run task; dropped when ActionCapacity wait.
  void Do(std::function<void()> action);
  // Makes the run task step at once.
  void Refresh();
  void RequestStart();
  void RequestStop();
  // Ends Run; the first call only counts.
  void Stop();
  // Opens the base URL followed by path and logs UI_OPENED with the path.
  void OpenUI(std::string_view path);

  // The state; read it only when Run is not running (tests).
  ShellState state() const { return state_; }

 private:
  enum class Wake { kTimer, kKick, kAction, kQuit };

  Wake WaitNext(Clock::TimePoint deadline, std::function<void()>* action);
  std::optional<std::function<void()>> TakeAction();
  void Guarded(std::string_view what, const std::function<void()>& f);

  void StepOnce();
  void Enter(ShellState next);
  void StartDaemon();
  void ToRunning();
  void StartAction();
  void StopAction();
  void Render(const std::optional<UIState>& doc, bool transition_only);
  void Notify(std::string_view text) const;

  const Deps deps_;
  const std::string url_;
  const bool open_ui_;
  Clock& clock_;
  std::function<void(const TrayView&)> on_view_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> actions_;  // guarded by mu_
  bool kick_ = false;                          // guarded by mu_
  bool quit_ = false;                          // guarded by mu_

  // The run task's own.
  ShellState state_ = ShellState::kStarting;
  Clock::TimePoint health_deadline_{};
  bool browser_opened_ = false;
  bool deliberate_stop_ = false;
  std::optional<TrayView> prev_view_;
};

// The two clicks of a confirmed stop: the second within the window confirms.
// Safe from several threads.
class ConfirmGate {
 public:
  explicit ConfirmGate(const Clock& clock, base::Duration window = base::Second * 10)
      : clock_(clock), window_(window) {}

  // true: this click armed the gate (ask for confirmation); false: it
  // confirmed an armed gate, which is now disarmed.
  bool Arm();
  // The gate is not armed (any more): an armed gate past its window is
  // disarmed here.
  bool Expired();

 private:
  const Clock& clock_;
  const base::Duration window_;
  std::mutex mu_;
  std::optional<Clock::TimePoint> armed_at_;  // guarded by mu_
};

}  // namespace mizo::tray
