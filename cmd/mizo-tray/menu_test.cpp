/*
 * Runs the real menu and a real Lifecycle with stubbed dependencies against an in-memory platform.
 * A runner thread stays inside the platform's Run, which builds the menu first and joins its
 * threads after Quit. Meanwhile the test thread clicks items by title and waits up to 10 s for a
 * title, a tooltip or a recorded event, since handlers work on other threads. The platform's state
 * and the fixture's event list each have their own mutex and condition variable.
 */
#include "cmd/mizo-tray/menu.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mizo::tray {
namespace {

using namespace std::chrono_literals;

// The platform as a record: items, titles, icon and tooltip; clicks are
// handed to a waiting task as the real one does.
class FakePlatform final : public TrayPlatform {
 public:
  // waiting is true while a task sits in WaitClick, and pending is the click it has not yet taken:
  // 0 or 1, as Click waits for 0 before setting 1.
  struct Entry {
    bool separator = false;
    std::string title{}, tooltip{};
    bool disabled = false;
    bool waiting = false;
    int pending = 0;
  };

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    // Called before mu_ is taken, because Build calls back into methods that lock it.
    on_ready();
    std::unique_lock lk(mu_);
    // The predicate also covers a Quit that came while on_ready was still running; the wait then
    // returns at once.
    cv_.wait(lk, [this] { return quit_; });
    // Released first: on_exit joins the click threads, and they need mu_ to return from WaitClick.
    lk.unlock();
    on_exit();
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    ++quits_;
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon(const Icon& icon) override {
    std::lock_guard lk(mu_);
    // One pixel stands for the whole icon; Dot returns it for comparison with DotColor.
    icon_ = icon.image.at(15, 16);
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
    cv_.notify_all();
  }
  ItemID AddItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lk(mu_);
    entries_.push_back({false, std::string(title), std::string(tooltip)});
    // The id is the entry's 1-based position with separators counted, so the status line, added
    // third, gets id 3 and sits at index 2. The other methods subtract 1 to get back to the index.
    return static_cast<ItemID>(entries_.size());
  }
  void AddSeparator() override {
    std::lock_guard lk(mu_);
    entries_.push_back({true});
  }
  void SetItemTitle(ItemID id, std::string_view title) override {
    std::lock_guard lk(mu_);
    entries_[static_cast<std::size_t>(id - 1)].title = title;
    cv_.notify_all();
  }
  void SetItemDisabled(ItemID id, bool disabled) override {
    std::lock_guard lk(mu_);
    entries_[static_cast<std::size_t>(id - 1)].disabled = disabled;
  }
  bool WaitClick(ItemID id) override {
    std::unique_lock lk(mu_);
    // The reference must survive the wait. It does because Build adds its last entry before
    // starting the first click task; a later push_back could move the elements.
    Entry& e = entries_[static_cast<std::size_t>(id - 1)];
    e.waiting = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return quit_ || e.pending > 0; });
    e.waiting = false;
    // Quit wins over a pending click, which is then dropped.
    if (quit_) return false;
    --e.pending;
    return true;
  }

  // The test's side. Clicks the item titled so once its task waits.
  void Click(std::string_view title) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return !entries_.empty(); });
    for (auto& e : entries_) {
      if (e.title == title) {
        // The task waits again only after its previous handler has returned, so two clicks on one
        // item cannot overlap. A timeout fails the test but leaves only Click, not the test body.
        ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return e.waiting && e.pending == 0; })) << title;
        e.pending = 1;
        cv_.notify_all();
        return;
      }
    }
    ADD_FAILURE() << "no item " << title;
  }
  // Waits until the item at index (0-based, separators counted) has the title.
  bool WaitTitle(std::size_t index, std::string_view title) {
    std::unique_lock lk(mu_);
    // The bound is part of the condition, since a test may ask before Build has added that entry.
    return cv_.wait_for(lk, 10s, [&] { return index < entries_.size() && entries_[index].title == title; });
  }
  bool WaitTooltip(std::string_view text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return tooltip_ == text; });
  }
  std::vector<Entry> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  RGBA Dot() {
    std::lock_guard lk(mu_);
    return icon_;
  }
  int Quits() {
    std::lock_guard lk(mu_);
    return quits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::string tooltip_;
  RGBA icon_;
  bool quit_ = false;
  int quits_ = 0;
};

// A lifecycle that finds no service and may not start one, with the
// menu's operations recorded.
class MenuFixture : public ::testing::Test {
 protected:
  MenuFixture() {
    Deps d;
    d.probe = [] { return false; };
    d.fetch = [] { return std::nullopt; };
    d.spawn = [] { return base::Error(); };
    d.stop = [this] {
      ++stops;
      return StopResult::kRequested;
    };
    d.open_url = [this](std::string_view u) { Record("open " + std::string(u)); };
    // Written in the same form as the menu's own notify below, so WaitEvent matches a notice from
    // either source.
    d.notify = [this](std::string_view t, std::string_view x) { Record("notify " + std::string(t) + ": " + std::string(x)); };
    d.logf = [](std::string_view, std::string_view) {};
    d.launch_error = [] { return std::string(); };
    d.system_mode = [] { return true; };
    lc = std::make_unique<Lifecycle>(std::move(d), "http://127.0.0.1:5000", false, clock);
    menu = std::make_unique<TrayMenu>(
        platform, *lc, clock,
        MenuActions{.support_snapshot = [] { return std::string("saved /tmp/mizo-support-1"); },
                    .open_log_folder = [this] { Record("log folder"); },
                    .notify = [this](std::string_view t, std::string_view x) {
                      Record("notify " + std::string(t) + ": " + std::string(x));
                    }});
  }
  // mu, cv and events are declared after menu and so destroyed before it. The menu's threads may
  // still call Record, so they must end here: Quit makes Run return, and Join then runs on the
  // runner.
  ~MenuFixture() override {
    platform.Quit();
    if (runner.joinable()) runner.join();
  }

  void Start() {
    runner = std::thread([this] { platform.Run([this] { menu->Build(); }, [this] { menu->Join(); }); });
  }
  void Record(std::string s) {
    std::lock_guard lk(mu);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitEvent(const std::string& s) {
    std::unique_lock lk(mu);
    // Searches everything recorded so far, so an event that arrived before the call counts too.
    return cv.wait_for(lk, 10s, [&] { return std::find(events.begin(), events.end(), s) != events.end(); });
  }

  // clock, platform and lc come before menu, which keeps references to them, so that they are
  // destroyed after it.
  SystemClock clock;
  FakePlatform platform;
  std::unique_ptr<Lifecycle> lc;
  std::unique_ptr<TrayMenu> menu;
  std::thread runner;
  std::atomic<int> stops{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu
};

TEST_F(MenuFixture, ItemsInOrder) {
  Start();
  ASSERT_TRUE(platform.WaitTitle(2, "Status: MIZO servis nije dostupan"));
  struct Want {
    std::string title, tooltip;
    bool disabled;
  } want[] = {
      {"Tamrik Orvex MIZO 2.0.0", "", true},
      {"", "", false},
      {"Status: MIZO servis nije dostupan", "", true},
      {"Kartica: —", "", true},
      {"Iščitavanje: —", "", true},
      {"", "", false},
      {"Otvori MIZO", "Kontrolna tabla", false},
      {"Test račun", "Ručno izdavanje test računa", false},
      {"Izveštaji", "Izveštaji i log fajlovi", false},
      {"Podrška", "Dijagnostika", false},
      {"", "", false},
      {"Kreiraj support snapshot", "Dijagnostički paket za podršku", false},
      {"Otvori launcher log", "Log pokretanja desktop aplikacije", false},
      {"", "", false},
      {"Pokreni MIZO servis", "Startuje fiskalni servis ako ne radi", false},
      {"Ugasi MIZO servis…", "Gasi fiskalni servis (traži potvrdu)", false},
      {"", "", false},
      {"Osveži status", "", false},
      {"Zatvori tray", "Gasi SAMO ovu ikonicu — MIZO servis nastavlja da radi", false},
  };
  auto entries = platform.Entries();
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An empty title in the table stands for a separator.
    EXPECT_EQ(entries[i].separator, want[i].title.empty()) << i;
    EXPECT_EQ(entries[i].title, want[i].title) << i;
    EXPECT_EQ(entries[i].tooltip, want[i].tooltip) << i;
    EXPECT_EQ(entries[i].disabled, want[i].disabled) << i;
  }
  // ShowView sets the tooltip last, so once it matches, the icon read below is already the one
  // from that view.
  EXPECT_TRUE(platform.WaitTooltip("Tamrik Orvex MIZO — Status: MIZO servis nije dostupan"));
  EXPECT_EQ(platform.Dot(), DotColor(TrayColor::kGrey));
}

TEST_F(MenuFixture, ClicksReachTheirHandlers) {
  Start();
  struct Case {
    std::string item;
    std::string event;
  } cases[] = {
      {"Otvori MIZO", "open http://127.0.0.1:5000/"},
      {"Test račun", "open http://127.0.0.1:5000/test-invoice"},
      {"Izveštaji", "open http://127.0.0.1:5000/reports.html"},
      {"Podrška", "open http://127.0.0.1:5000/support.html"},
      {"Kreiraj support snapshot", "notify Support snapshot: saved /tmp/mizo-support-1"},
      {"Otvori launcher log", "log folder"},
  };
  for (const auto& c : cases) {
    platform.Click(c.item);
    // Waiting here before the next click ties a missing event to the item that should have caused
    // it.
    EXPECT_TRUE(WaitEvent(c.event)) << c.item;
  }
}

TEST_F(MenuFixture, StopNeedsASecondClick) {
  Start();
  ASSERT_TRUE(platform.WaitTitle(2, "Status: MIZO servis nije dostupan"));
  platform.Click("Ugasi MIZO servis…");
  // Index 15 is the stop item, with the name line at 0 and the four separators above it counted.
  ASSERT_TRUE(platform.WaitTitle(15, ConfirmStopTitle));
  EXPECT_TRUE(WaitEvent(
      "notify Tamrik Orvex MIZO: Otvorite meni ponovo i kliknite „POTVRDI gašenje servisa“ u roku od 10 s."));
  EXPECT_EQ(stops, 0);
  // The item is now found under its confirm title; clicking by the old one would report no such
  // item.
  platform.Click(std::string(ConfirmStopTitle));
  ASSERT_TRUE(platform.WaitTitle(15, StopTitle));
  // The lifecycle asks the service to stop on its own task.
  EXPECT_TRUE(WaitEvent("notify Tamrik Orvex MIZO: Fiskalni servis se gasi."));
  EXPECT_EQ(stops, 1);
}

TEST_F(MenuFixture, QuitEndsEverything) {
  Start();
  platform.Click("Zatvori tray");
  runner.join();  // the platform's run returned and the menu joined its tasks
  // Read before the fixture's destructor runs, which calls Quit once more and would raise the
  // count to 2.
  EXPECT_EQ(platform.Quits(), 1);
  EXPECT_EQ(lc->state(), ShellState::kExiting);
}

}  // namespace
}  // namespace mizo::tray
