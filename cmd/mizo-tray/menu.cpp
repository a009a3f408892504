/*
 * Fills the tray menu and connects it to the lifecycle in both directions. Clicks travel from
 * WaitClick on a thread per item to a handler, which mostly just hands a request to the lifecycle;
 * state comes back through the view hook, which rewrites icon, titles and tooltip. Stopping the
 * service takes two clicks, with a timed thread that puts the title back if the second never
 * comes. Build has to finish before Join, as both touch the thread list without a lock.
 */
#include "cmd/mizo-tray/menu.h"

#include <exception>

#include <fmt/format.h>

#include "cmd/mizo/buildinfo.h"
#include "internal/base/log.h"

namespace mizo::tray {

TrayMenu::TrayMenu(TrayPlatform& platform, Lifecycle& lifecycle, Clock& clock, MenuActions actions)
    : platform_(platform), lc_(lifecycle), clock_(clock), actions_(std::move(actions)), gate_(clock) {}

// After an explicit Join both thread lists are empty, so this only repeats lc_.Stop().
TrayMenu::~TrayMenu() { Join(); }

void TrayMenu::Build() {
  const std::string name = fmt::format("Tamrik Orvex MIZO {}", cmd::Version);
  platform_.SetTooltip(name);
  platform_.SetIcon(MakeIcon(TrayColor::kBlue));

  platform_.SetItemDisabled(platform_.AddItem(name, ""), true);
  platform_.AddSeparator();
  status_item_ = platform_.AddItem("Status: …", "");
  card_item_ = platform_.AddItem("Kartica: …", "");
  audit_item_ = platform_.AddItem("Iščitavanje: …", "");
  // These three only display text and get no click task.
  for (auto id : {status_item_, card_item_, audit_item_}) platform_.SetItemDisabled(id, true);
  platform_.AddSeparator();
  const auto open = platform_.AddItem("Otvori MIZO", "Kontrolna tabla");
  const auto test = platform_.AddItem("Test račun", "Ručno izdavanje test računa");
  const auto reports = platform_.AddItem("Izveštaji", "Izveštaji i log fajlovi");
  const auto support = platform_.AddItem("Podrška", "Dijagnostika");
  platform_.AddSeparator();
  const auto snapshot = platform_.AddItem("Kreiraj support snapshot", "Dijagnostički paket za podršku");
  const auto log = platform_.AddItem("Otvori launcher log", "Log pokretanja desktop aplikacije");
  platform_.AddSeparator();
  const auto start = platform_.AddItem("Pokreni MIZO servis", "Startuje fiskalni servis ako ne radi");
  stop_item_ = platform_.AddItem(StopTitle, "Gasi fiskalni servis (traži potvrdu)");
  platform_.AddSeparator();
  const auto refresh = platform_.AddItem("Osveži status", "");
  const auto quit = platform_.AddItem("Zatvori tray", "Gasi SAMO ovu ikonicu — MIZO servis nastavlja da radi");

  // Installed once the status ids are known and before any thread starts: ShowView writes to those
  // ids, which are -1 until the items are added.
  lc_.SetViewHook([this](const TrayView& v) { ShowView(v); });

  StartClickTask(open, [this] { lc_.OpenUI("/"); });
  StartClickTask(test, [this] { lc_.OpenUI("/test-invoice"); });
  StartClickTask(reports, [this] { lc_.OpenUI("/reports.html"); });
  StartClickTask(support, [this] { lc_.OpenUI("/support.html"); });
  StartClickTask(snapshot, [this] { actions_.notify("Support snapshot", actions_.support_snapshot()); });
  StartClickTask(log, [this] { actions_.open_log_folder(); });
  StartClickTask(start, [this] { lc_.RequestStart(); });
  StartClickTask(stop_item_, [this] { ConfirmedStop(); });
  StartClickTask(refresh, [this] { lc_.Refresh(); });
  StartClickTask(quit, [this] {
    lc_.Stop();
    // exchange lets only the first quit click reach Quit; a further one merely repeats Stop.
    if (!quit_requested_.exchange(true)) platform_.Quit();
  });
  tasks_.emplace_back([this] {
    try {
      lc_.Run();
    } catch (...) {
      base::LogPanic("tray lifecycle task", std::current_exception());
    }
  });
}

void TrayMenu::ShowView(const TrayView& view) {
  platform_.SetIcon(MakeIcon(view.color));
  platform_.SetItemTitle(status_item_, view.status_line);
  platform_.SetItemTitle(card_item_, view.card_line);
  platform_.SetItemTitle(audit_item_, view.audit_line);
  platform_.SetTooltip(fmt::format("Tamrik Orvex MIZO — {}", view.status_line));
}

void TrayMenu::StartClickTask(TrayPlatform::ItemID id, std::function<void()> handler) {
  tasks_.emplace_back([this, id, handler = std::move(handler)] {
    try {
      while (platform_.WaitClick(id)) {
        // This inner catch keeps the item clickable after its handler throws. The outer one ends
        // the thread if WaitClick throws, since an exception leaving a thread function would
        // terminate the process.
        try {
          handler();
        } catch (...) {
          base::LogPanic("tray menu click", std::current_exception(), {{"item", std::to_string(id)}});
        }
      }
    } catch (...) {
      base::LogPanic("tray click task", std::current_exception(), {{"item", std::to_string(id)}});
    }
  });
}

void TrayMenu::ConfirmedStop() {
  // A false Arm means this click confirms an earlier one; true means it has only armed the gate,
  // and nothing is stopped yet.
  if (!gate_.Arm()) {
    platform_.SetItemTitle(stop_item_, StopTitle);
    lc_.RequestStop();
    return;
  }
  platform_.SetItemTitle(stop_item_, ConfirmStopTitle);
  actions_.notify(NotifyTitle, "Otvorite meni ponovo i kliknite „POTVRDI gašenje servisa“ u roku od 10 s.");
  std::lock_guard lk(mu_);
  // Join swaps reset_tasks_ out under the same mutex, so a thread added after that would never be
  // joined.
  if (joining_) return;
  reset_tasks_.emplace_back([this] {
    try {
      std::unique_lock wait(mu_);
      const auto deadline = clock_.Now() + reset_delay_.ToChrono();
      // True means Join has begun, so the thread leaves without touching the title.
      if (clock_.WaitUntil(wait, cv_, deadline, [this] { return joining_; })) return;
      wait.unlock();
      // The gate is asked again because it may have been armed anew during the wait; only an
      // expired one gets the plain title back.
      if (gate_.Expired()) platform_.SetItemTitle(stop_item_, StopTitle);
    } catch (...) {
      base::LogPanic("tray stop title reset", std::current_exception());
    }
  });
}

void TrayMenu::Join() {
  lc_.Stop();
  std::vector<std::thread> resets;
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so that a reset thread cannot read false and then go to sleep after the notify
    // has passed.
    joining_ = true;
    resets.swap(reset_tasks_);
  }
  cv_.notify_all();
  // Joined with mu_ released, because a reset thread must reacquire it to leave its wait.
  for (auto& t : resets) {
    if (t.joinable()) t.join();
  }
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

}  // namespace mizo::tray
