/*
 * Drives the tray's state machine from a single loop. Each round of Run empties the action queue,
 * makes one step for the current state, then waits for the poll deadline, a kick, an action or a
 * quit. Steps and actions change state through Enter, which logs the change and lets Render
 * publish a view if it differs from the last. Other threads share only the queue and the two
 * flags, under mu_; the state, the health deadline and the previous view belong to the run task
 * and need no lock.
 */
#include "cmd/mizo-tray/lifecycle.h"

#include <exception>

#include <fmt/format.h>

#include "internal/base/log.h"

namespace mizo::tray {

std::string_view StateName(ShellState s) {
  switch (s) {
    case ShellState::kStarting: return "STARTING";
    case ShellState::kCheckingDaemon: return "CHECKING_DAEMON";
    case ShellState::kStartingDaemon: return "STARTING_DAEMON";
    case ShellState::kWaitingHealth: return "WAITING_HEALTH";
    case ShellState::kRunning: return "RUNNING";
    case ShellState::kDaemonUnavailable: return "DAEMON_UNAVAILABLE";
    case ShellState::kExiting: return "EXITING";
  }
  return "UNKNOWN";
}

Lifecycle::Lifecycle(Deps deps, std::string base_url, bool open_ui, Clock& clock)
    : deps_(std::move(deps)), url_(std::move(base_url)), open_ui_(open_ui), clock_(clock) {}

void Lifecycle::Do(std::function<void()> action) {
  {
    std::lock_guard lk(mu_);
    // A full queue drops the action without telling the caller: with 16 waiting, the 17th is lost.
    if (actions_.size() >= ActionCapacity) return;
    actions_.push_back(std::move(action));
    // The kick outlives the action: WaitNext returns kAction and leaves the flag set, so the step
    // after the action is followed by a second one without a wait.
    kick_ = true;
  }
  cv_.notify_all();
}

void Lifecycle::Refresh() {
  {
    std::lock_guard lk(mu_);
    // A flag and not a bare notify: a refresh that arrives while the run task is busy is kept for
    // its next wait, and several collapse into one.
    kick_ = true;
  }
  cv_.notify_all();
}

void Lifecycle::RequestStart() {
  Do([this] { StartAction(); });
}

void Lifecycle::RequestStop() {
  Do([this] { StopAction(); });
}

void Lifecycle::Stop() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void Lifecycle::OpenUI(std::string_view path) {
  // Uses only members fixed at construction, so it takes no lock and works whether or not Run is
  // active.
  deps_.open_url(url_ + std::string(path));
  deps_.logf("UI_OPENED", path);
}

// The action leaves the queue here and runs later without mu_, so it may itself call Do, Refresh
// or Stop.
std::optional<std::function<void()>> Lifecycle::TakeAction() {
  std::lock_guard lk(mu_);
  if (actions_.empty()) return std::nullopt;
  auto a = std::move(actions_.front());
  actions_.pop_front();
  return a;
}

Lifecycle::Wake Lifecycle::WaitNext(Clock::TimePoint deadline, std::function<void()>* action) {
  std::unique_lock lk(mu_);
  clock_.WaitUntil(lk, cv_, deadline, [this] { return quit_ || kick_ || !actions_.empty(); });
  // Quit is looked at first, so actions still queued at this moment are not run.
  if (quit_) return Wake::kQuit;
  if (!actions_.empty()) {
    *action = std::move(actions_.front());
    actions_.pop_front();
    return Wake::kAction;
  }
  if (kick_) {
    kick_ = false;
    return Wake::kKick;
  }
  return Wake::kTimer;
}

// A fault in one step or action is logged and the task goes on: the tray
// keeps watching the service.
void Lifecycle::Guarded(std::string_view what, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    base::LogPanic("tray lifecycle fault", std::current_exception(), {{"in", what}});
  }
}

void Lifecycle::Run() {
  Guarded("start", [this] {
    deps_.logf("TRAY_READY", "");
    Enter(ShellState::kCheckingDaemon);
  });
  for (;;) {
    while (auto a = TakeAction()) Guarded("action", *a);
    if (state_ == ShellState::kExiting) return;
    Guarded("step", [this] { StepOnce(); });
    const bool transient = state_ == ShellState::kCheckingDaemon || state_ == ShellState::kStartingDaemon ||
                           state_ == ShellState::kWaitingHealth;
    const base::Duration poll = transient ? deps_.poll_transient : deps_.poll_steady;
    std::function<void()> action;
    switch (WaitNext(clock_.Now() + poll.ToChrono(), &action)) {
      case Wake::kAction:
        Guarded("action", action);
        break;
      case Wake::kQuit:
        Guarded("exit", [this] {
          Enter(ShellState::kExiting);
          deps_.logf("TRAY_EXITED", "");
        });
        return;
      case Wake::kTimer:
      case Wake::kKick:
        break;
    }
  }
}

void Lifecycle::Notify(std::string_view text) const { deps_.notify(NotifyTitle, text); }

// Entering the current state again does nothing. The log line needs the old state_, so it comes
// before the assignment; Render picks its view from the new one, so it comes after.
void Lifecycle::Enter(ShellState next) {
  if (next == state_) return;
  deps_.logf("STATE", fmt::format("{} -> {}", StateName(state_), StateName(next)));
  state_ = next;
  Render(std::nullopt, true);
}

void Lifecycle::StepOnce() {
  switch (state_) {
    case ShellState::kCheckingDaemon:
      // A service that already answers is adopted. The tray starts one itself only when the probe
      // fails and no system service is installed.
      if (deps_.probe()) {
        deps_.logf("DAEMON_FOUND", url_);
        ToRunning();
      } else if (deps_.system_mode()) {
        deps_.logf("DAEMON_START_SKIPPED", "system service mode");
        Notify("Servis nije aktivan. Pokrenite ga kao sistemski servis (vidi Podrška).");
        Enter(ShellState::kDaemonUnavailable);
      } else {
        StartDaemon();
      }
      return;
    case ShellState::kWaitingHealth:
      // The probe comes before the deadline test, so a service that answers only in the round
      // after the deadline still counts as started.
      if (deps_.probe()) {
        deps_.logf("DAEMON_STARTED", "");
        Notify("Servis pokrenut.");
        ToRunning();
      } else if (clock_.Now() > health_deadline_) {
        std::string text = deps_.launch_error();
        deps_.logf("DAEMON_START_FAILED", text);
        Notify(text.empty() ? std::string("Servis nije uspeo da se pokrene.")
                            : "Servis nije uspeo da se pokrene. " + text);
        Enter(ShellState::kDaemonUnavailable);
      }
      return;
    case ShellState::kRunning:
      if (auto doc = deps_.fetch()) {
        Render(doc, false);
      } else {
        Enter(ShellState::kDaemonUnavailable);
        // The first loss after a requested stop passes without a warning; clearing the flag lets
        // the next loss be reported.
        if (deliberate_stop_) {
          deliberate_stop_ = false;
        } else {
          deps_.logf("DAEMON_LOST", "");
          Notify("MIZO servis nije dostupan.");
        }
      }
      return;
    case ShellState::kDaemonUnavailable:
      // Recovery is decided by fetch and not by probe, so the document in hand is shown at once
      // instead of one poll later.
      if (auto doc = deps_.fetch()) {
        deps_.logf("DAEMON_FOUND", "recovered");
        Notify("MIZO servis je ponovo dostupan.");
        ToRunning();
        Render(doc, false);
      }
      return;
    case ShellState::kStarting:
    case ShellState::kStartingDaemon:
    case ShellState::kExiting:
      return;
  }
}

void Lifecycle::StartDaemon() {
  Enter(ShellState::kStartingDaemon);
  deps_.logf("DAEMON_START_REQUESTED", "");
  if (base::Error err = deps_.spawn()) {
    deps_.logf("DAEMON_START_FAILED", err.Message());
    Notify("Pokretanje nije uspelo: " + err.Message());
    Enter(ShellState::kDaemonUnavailable);
    return;
  }
  // The budget starts when spawn has returned, so time spent inside spawn does not count against
  // it.
  health_deadline_ = clock_.Now() + deps_.start_budget.ToChrono();
  Enter(ShellState::kWaitingHealth);
}

void Lifecycle::ToRunning() {
  Enter(ShellState::kRunning);
  // browser_opened_ is never reset, so a service that is lost and found again does not open a
  // second page.
  if (open_ui_ && !browser_opened_) {
    browser_opened_ = true;
    deps_.open_url(url_ + "/");
    deps_.logf("UI_OPENED", url_);
  }
}

void Lifecycle::StartAction() {
  switch (state_) {
    case ShellState::kStartingDaemon:
    case ShellState::kWaitingHealth:
      Notify("Pokretanje je već u toku.");
      return;
    case ShellState::kRunning:
      Notify("Servis već radi.");
      return;
    default:
      // Stepping right here makes the request probe at once, and perhaps start the service,
      // instead of waiting for the next round.
      Enter(ShellState::kCheckingDaemon);
      StepOnce();
      return;
  }
}

void Lifecycle::StopAction() {
  switch (deps_.stop()) {
    case StopResult::kRequested:
      // Set only when the stop was requested with success; after the other answers a later loss is
      // still reported.
      deliberate_stop_ = true;
      Notify("Fiskalni servis se gasi.");
      deps_.logf("DAEMON_STOP_REQUESTED", "");
      return;
    case StopResult::kNotRunning:
      Notify("Servis već ne radi — nema šta da se gasi.");
      return;
    case StopResult::kFailed:
      Notify("Gašenje nije uspelo.");
      return;
  }
}

void Lifecycle::Render(const std::optional<UIState>& doc, bool transition_only) {
  TrayView view;
  switch (state_) {
    case ShellState::kStarting:
    case ShellState::kCheckingDaemon:
    case ShellState::kStartingDaemon:
    case ShellState::kWaitingHealth:
      view = StartingView();
      break;
    case ShellState::kDaemonUnavailable:
    case ShellState::kExiting:
      view = UnavailableView();
      break;
    case ShellState::kRunning:
      // On entering RUNNING there is no document to show yet, so the previous view stays until one
      // is rendered.
      if (transition_only) return;
      view = DeriveView(doc);
      break;
  }
  if (prev_view_ && *prev_view_ == view) return;
  // The notice compares the old view with the new one, so it must come before prev_view_ is
  // replaced.
  if (prev_view_ && state_ == ShellState::kRunning) {
    if (auto text = SeverityNotice(*prev_view_, view)) Notify(*text);
  }
  prev_view_ = view;
  if (on_view_) on_view_(view);
}

bool ConfirmGate::Arm() {
  std::lock_guard lk(mu_);
  const auto now = clock_.Now();
  // The end of the window still confirms. A later click falls through, overwrites the stale time
  // and arms the gate anew.
  if (armed_at_ && now - *armed_at_ <= window_.ToChrono()) {
    armed_at_.reset();
    return false;
  }
  armed_at_ = now;
  return true;
}

bool ConfirmGate::Expired() {
  std::lock_guard lk(mu_);
  if (!armed_at_) return true;
  if (clock_.Now() - *armed_at_ <= window_.ToChrono()) return false;
  armed_at_.reset();
  return true;
}

}  // namespace mizo::tray
