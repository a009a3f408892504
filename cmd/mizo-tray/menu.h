// The tray's icon, tooltip and menu on the desktop platform, and the tasks
// behind them: one click task per clickable item, the lifecycle's run task,
// and the title-reset task of each unconfirmed stop click.
//
// Lock order: none is held while calling the platform or the lifecycle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/mizo-tray/clock.h"
#include "cmd/mizo-tray/lifecycle.h"
#include "cmd/mizo-tray/platform.h"

namespace mizo::tray {

// The menu's operations besides the lifecycle's.
struct MenuActions {
  std::function<std::string()> support_snapshot;  // runs the snapshot; its text
  std::function<void()> open_log_folder;
  std::function<void(std::string_view title, std::string_view text)> notify;
};

inline constexpr std::string_view StopTitle = "Ugasi MIZO servis…";
inline constexpr std::string_view ConfirmStopTitle = "POTVRDI gašenje servisa (klik ponovo)";

class TrayMenu {
 public:
  // platform, lifecycle and clock must outlive the menu.
  TrayMenu(TrayPlatform& platform, Lifecycle& lifecycle, Clock& clock, MenuActions actions);
  ~TrayMenu();  // Join
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Builds tooltip, icon and menu, installs the view hook and starts the
  // click tasks and then the lifecycle's run task. Once.
  void Build();
  // Stops the lifecycle and waits for every task; the platform must have
  // quit (or be quitting) for the click tasks to end.
  void Join();

 private:
  void ShowView(const TrayView& view);
  void StartClickTask(TrayPlatform::ItemID id, std::function<void()> handler);
  void ConfirmedStop();

  TrayPlatform& platform_;
  Lifecycle& lc_;
  Clock& clock_;
  const MenuActions actions_;
  ConfirmGate gate_;
  // The confirmed stop's title-reset wait.
  const base::Duration reset_delay_ = base::Millisecond * 10200;

  TrayPlatform::ItemID status_item_ = -1, card_item_ = -1, audit_item_ = -1, stop_item_ = -1;
  std::atomic<bool> quit_requested_{false};

  std::vector<std::thread> tasks_;  // click tasks and the run task; Build and Join only
  std::mutex mu_;
  std::condition_variable cv_;
  bool joining_ = false;                   // guarded by mu_
  std::vector<std::thread> reset_tasks_;   // guarded by mu_
};

}  // namespace mizo::tray
