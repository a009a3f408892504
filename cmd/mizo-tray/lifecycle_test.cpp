/*
 * Runs the whole lifecycle on the test's own thread with scripted dependencies and a fake clock,
 * then compares the log lines, notifications, opened URLs and views it leaves behind. Harness
 * wires the fakes to the lifecycle; a test sets scripts and a stop condition, calls Run and reads
 * the records. The condition calls Stop from inside an operation, which only sets a flag, so the
 * step in progress finishes before EXITING is logged. The ConfirmGate tests need no harness and
 * move their clock by hand.
 */
#include "cmd/mizo-tray/lifecycle.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/mizo-tray/fakeclock_test.h"

namespace mizo::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kURL = "http://127.0.0.1:5000";
const std::string kNotFound =
    "mizo binar nije pronađen pored aplikacije: exec: \"mizo\": executable file not found in $PATH";

// Tests vary the overall triple; the card and the remote audit text stay the same, so they add no
// differences between documents.
UIState Doc(std::string code, std::string severity, std::string label, std::string remote = "Mirovanje") {
  UIState s;
  s.overall = {std::move(code), std::move(severity), std::move(label)};
  s.card.present = true;
  s.card.uid = "ABCD1234";
  s.audit.remote = std::move(remote);
  return s;
}

// Fake dependencies over a fake clock. Each operation follows a script the
// test sets; everything the lifecycle does is recorded. The run ends when
// stop_when() holds after an operation, or after ten minutes of fake time.
class Harness {
 public:
  explicit Harness(bool open_ui = true) {
    // The lambdas below capture this, so a harness must stay where it was built.
    Deps d;
    d.probe = [this] {
      // Counted before the script runs, so a script or stop condition that reads the counter sees
      // the current call included.
      ++probes;
      bool r = probe ? probe() : false;
      Check();
      return r;
    };
    d.fetch = [this]() -> std::optional<UIState> {
      ++fetches;
      std::optional<UIState> r;
      // An empty script means no document. Otherwise entries are used up in order until one is
      // left, which then answers each later fetch.
      if (!fetch_script.empty()) {
        r = fetch_script.front();
        if (fetch_script.size() > 1) fetch_script.pop_front();
      }
      Check();
      return r;
    };
    d.spawn = [this] {
      ++spawns;
      spawn_at = clock.Elapsed();
      // A default base::Error tests as false, which StartDaemon takes as a successful start.
      return spawn_err;
    };
    d.stop = [this] { return stop_result; };
    d.open_url = [this](std::string_view u) { opened.emplace_back(u); };
    d.notify = [this](std::string_view title, std::string_view text) {
      EXPECT_EQ(title, "Tamrik Orvex MIZO");
      notes.emplace_back(text);
    };
    d.logf = [this](std::string_view kind, std::string_view detail) {
      lines.push_back(detail.empty() ? std::string(kind) : std::string(kind) + " " + std::string(detail));
      times.push_back(clock.Elapsed());
      // Checked after the line is stored, so a condition built on Logged already sees it. The
      // lifecycle logs without holding its lock, so Stop can take that lock from here.
      Check();
    };
    d.launch_error = [this] { return launch_error; };
    d.system_mode = [this] { return system_mode; };
    lc = std::make_unique<Lifecycle>(std::move(d), kURL, open_ui, clock);
    lc->SetViewHook([this](const TrayView& v) { views.push_back(v); });
    // Bounds a run whose stop condition never holds. A test that installs its own hook replaces
    // this limit.
    clock.OnAdvance = [this] {
      if (clock.Elapsed() > 10min) lc->Stop();
    };
  }

  void Run() { lc->Run(); }
  void Check() {
    // May call Stop many times in one run, also while exiting; repeated calls only set the same
    // flag again.
    if (stop_when && stop_when()) lc->Stop();
  }
  // Compares the beginning only, so a kind is found whatever detail follows it.
  bool Logged(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::chrono::nanoseconds TimeOf(std::string_view prefix) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return times[i];
    }
    // Fake time starts at zero and only grows, so a negative value can stand for a line that was
    // not logged.
    return -1ns;
  }

  // Declared before lc and so destroyed after it: the lifecycle keeps a reference to this clock.
  FakeClock clock;
  std::unique_ptr<Lifecycle> lc;
  // Scripts.
  std::function<bool()> probe;
  std::deque<std::optional<UIState>> fetch_script;  // the last entry repeats
  base::Error spawn_err;
  StopResult stop_result = StopResult::kRequested;
  std::string launch_error;
  bool system_mode = false;
  std::function<bool()> stop_when;
  // Records.
  int probes = 0, fetches = 0, spawns = 0;
  std::chrono::nanoseconds spawn_at{-1};
  std::vector<std::string> lines;
  // Parallel to lines: times[i] is the fake time at which lines[i] was logged.
  std::vector<std::chrono::nanoseconds> times;
  std::vector<std::string> notes, opened;
  std::vector<TrayView> views;
};

// From the tray's start to its first decision about the service, by what it
// finds; each run is stopped once its decision is on record.
TEST(Lifecycle, StartUpPaths) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    std::vector<std::string> opened;
  } cases[] = {
      {"service already running",
       [](Harness& h) {
         h.probe = [] { return true; };
         h.fetch_script = {Doc("READY", "OK", "Spremno za izdavanje računa")};
         // The probe succeeds at 0 s and the first fetch follows one steady poll later, at 3 s, so
         // the browser lines are on record before the run ends.
         h.stop_when = [&h] { return h.fetches == 1; };
       },
       {"TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "DAEMON_FOUND " + kURL, "STATE CHECKING_DAEMON -> RUNNING",
        "UI_OPENED " + kURL, "STATE RUNNING -> EXITING", "TRAY_EXITED"},
       {},
       {kURL + "/"}},
      {"program not found",
       [](Harness& h) {
         h.spawn_err = base::New(kNotFound);
         // Holds in the middle of StartDaemon; the notification and the change to
         // DAEMON_UNAVAILABLE still follow before the quit is seen.
         h.stop_when = [&h] { return h.Logged("DAEMON_START_FAILED"); };
       },
       {"TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "STATE CHECKING_DAEMON -> STARTING_DAEMON",
        "DAEMON_START_REQUESTED", "DAEMON_START_FAILED " + kNotFound, "STATE STARTING_DAEMON -> DAEMON_UNAVAILABLE",
        "STATE DAEMON_UNAVAILABLE -> EXITING", "TRAY_EXITED"},
       {"Pokretanje nije uspelo: " + kNotFound},
       {}},
      {"started and answering",
       [](Harness& h) {
         // The first probe belongs to CHECKING_DAEMON and leads to the spawn at 0 s. The next two
         // fail at 0.4 s and 0.8 s, and the fourth answers at 1.2 s.
         h.probe = [&h] { return h.probes > 3; };
         h.stop_when = [&h] { return h.Logged("UI_OPENED"); };
       },
       {"TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "STATE CHECKING_DAEMON -> STARTING_DAEMON",
        "DAEMON_START_REQUESTED", "STATE STARTING_DAEMON -> WAITING_HEALTH", "DAEMON_STARTED",
        "STATE WAITING_HEALTH -> RUNNING", "UI_OPENED " + kURL, "STATE RUNNING -> EXITING", "TRAY_EXITED"},
       {"Servis pokrenut."},
       {kURL + "/"}},
      {"system service installed",
       [](Harness& h) {
         // With the default failing probe this takes the branch that starts nothing, so no
         // STARTING_DAEMON line may appear.
         h.system_mode = true;
         h.stop_when = [&h] { return h.Logged("DAEMON_START_SKIPPED"); };
       },
       {"TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "DAEMON_START_SKIPPED system service mode",
        "STATE CHECKING_DAEMON -> DAEMON_UNAVAILABLE", "STATE DAEMON_UNAVAILABLE -> EXITING", "TRAY_EXITED"},
       {"Servis nije aktivan. Pokrenite ga kao sistemski servis (vidi Podrška)."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    h.Run();
    EXPECT_THAT(h.lines, ElementsAreArray(c.lines));
    EXPECT_THAT(h.notes, ElementsAreArray(c.notes));
    EXPECT_THAT(h.opened, ElementsAreArray(c.opened));
    EXPECT_EQ(h.lc->state(), ShellState::kExiting);
  }
}

TEST(Lifecycle, ServiceThatNeverAnswersFailsAfterTheStartBudget) {
  Harness h;
  h.launch_error = "mizo: port 5000 je zauzet (nginx)";
  h.stop_when = [&h] { return h.Logged("DAEMON_START_FAILED"); };
  h.Run();
  ASSERT_TRUE(h.Logged("DAEMON_START_FAILED mizo: port 5000 je zauzet (nginx)"));
  // The spawn is at 0 s and probes follow every 0.4 s. The one at 44.8 s is still within the
  // budget and the next, at 45.2 s, is the first beyond it, so the wait may exceed 45 s by one
  // transient poll at most.
  const auto waited = h.TimeOf("DAEMON_START_FAILED") - h.spawn_at;
  EXPECT_GT(waited, 45s);
  EXPECT_LE(waited, 45s + 400ms);
  EXPECT_THAT(h.notes, ElementsAre("Servis nije uspeo da se pokrene. mizo: port 5000 je zauzet (nginx)"));
  // The failed probes of the waiting phase must not lead to a second start.
  EXPECT_EQ(h.spawns, 1);

  Harness silent;  // nothing in the bootstrap log: the notification ends after its sentence
  silent.stop_when = [&silent] { return silent.Logged("DAEMON_START_FAILED"); };
  silent.Run();
  EXPECT_TRUE(silent.Logged("DAEMON_START_FAILED"));
  EXPECT_THAT(silent.notes, ElementsAre("Servis nije uspeo da se pokrene."));
}

TEST(Lifecycle, StartingViewStaysUntilTheFirstDocument) {
  Harness h;
  h.probe = [] { return true; };
  h.fetch_script = {Doc("READY", "OK", "Spremno za izdavanje računa")};
  h.stop_when = [&h] { return h.fetches == 1; };
  h.Run();
  // Entering RUNNING publishes no view of its own and the states before it share the starting
  // view, hence three views and not more.
  ASSERT_EQ(h.views.size(), 3u);
  EXPECT_EQ(h.views[0], StartingView());
  EXPECT_EQ(h.views[1].color, TrayColor::kGreen);  // the document, 3 s after RUNNING
  EXPECT_EQ(h.views[2], UnavailableView());        // exiting
  EXPECT_EQ(h.TimeOf("STATE RUNNING -> EXITING") - h.TimeOf("STATE CHECKING_DAEMON -> RUNNING"), 3s);
  EXPECT_TRUE(h.notes.empty());  // the first document is no change worth a notification
}

TEST(Lifecycle, LostAndRecovered) {
  Harness h;
  h.probe = [] { return true; };
  const UIState ready = Doc("READY", "OK", "Spremno za izdavanje računa");
  // Fetched at 3, 6, 9 and 12 s: ready, lost, still away, back. The third changes nothing, so it
  // leaves no line, notification or view.
  h.fetch_script = {ready, std::nullopt, std::nullopt, ready};
  h.stop_when = [&h] { return h.fetches == 4; };
  h.Run();
  EXPECT_THAT(h.lines, ElementsAre("TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "DAEMON_FOUND " + kURL,
                                   "STATE CHECKING_DAEMON -> RUNNING", "UI_OPENED " + kURL,
                                   "STATE RUNNING -> DAEMON_UNAVAILABLE", "DAEMON_LOST", "DAEMON_FOUND recovered",
                                   "STATE DAEMON_UNAVAILABLE -> RUNNING", "STATE RUNNING -> EXITING", "TRAY_EXITED"));
  EXPECT_THAT(h.notes, ElementsAre("MIZO servis nije dostupan.", "MIZO servis je ponovo dostupan."));
  EXPECT_THAT(h.opened, ElementsAre(kURL + "/"));  // once per tray run
  // Starting, ready, unavailable (no severity notification), ready at once
  // with the document that proved the service back, unavailable on exit.
  ASSERT_EQ(h.views.size(), 5u);
  EXPECT_EQ(h.views[2], UnavailableView());
  EXPECT_EQ(h.views[3].color, TrayColor::kGreen);
}

TEST(Lifecycle, ConfirmedStopIsNoLoss) {
  Harness h;
  h.probe = [] { return true; };
  const UIState ready = Doc("READY", "OK", "Spremno za izdavanje računa");
  // Running; the operator stops it; it goes; it comes back; it is lost.
  h.fetch_script = {ready, std::nullopt, ready, std::nullopt};
  h.stop_when = [&h] { return h.fetches == 4; };
  bool stopped = false;
  // Replaces the harness's hook, so the ten-minute limit is repeated inside.
  h.clock.OnAdvance = [&] {
    if (h.clock.Elapsed() > 10min) h.lc->Stop();
    // The request is queued as the clock moves from 3 s to 6 s, after the first document. Its
    // action runs before the next step, so the second fetch finds the stop already marked as
    // deliberate. The kick left over from the request brings the third fetch at 6 s as well, and
    // the fourth follows at 9 s.
    if (h.fetches == 1 && !stopped) {
      stopped = true;
      h.lc->RequestStop();
    }
  };
  h.Run();
  // DAEMON_LOST appears only after the second change to DAEMON_UNAVAILABLE, because the first one
  // used up the deliberate-stop flag.
  EXPECT_THAT(h.lines, ElementsAre("TRAY_READY", "STATE STARTING -> CHECKING_DAEMON", "DAEMON_FOUND " + kURL,
                                   "STATE CHECKING_DAEMON -> RUNNING", "UI_OPENED " + kURL, "DAEMON_STOP_REQUESTED",
                                   "STATE RUNNING -> DAEMON_UNAVAILABLE", "DAEMON_FOUND recovered",
                                   "STATE DAEMON_UNAVAILABLE -> RUNNING", "STATE RUNNING -> DAEMON_UNAVAILABLE",
                                   "DAEMON_LOST", "STATE DAEMON_UNAVAILABLE -> EXITING", "TRAY_EXITED"));
  EXPECT_THAT(h.notes, ElementsAre("Fiskalni servis se gasi.", "MIZO servis je ponovo dostupan.",
                                   "MIZO servis nije dostupan."));
}

TEST(Lifecycle, StopAnswers) {
  struct Case {
    StopResult result;
    std::string note;
  } cases[] = {
      {StopResult::kNotRunning, "Servis već ne radi — nema šta da se gasi."},
      {StopResult::kFailed, "Gašenje nije uspelo."},
  };
  for (const auto& c : cases) {
    Harness h;
    h.system_mode = true;  // nothing is started: the stop is all that happens
    h.stop_result = c.result;
    h.lc->RequestStop();
    h.stop_when = [&h] { return h.Logged("DAEMON_START_SKIPPED"); };
    h.Run();
    EXPECT_FALSE(h.Logged("DAEMON_STOP_REQUESTED"));
    // The other notification is the system-service one, sent by the first step.
    ASSERT_EQ(h.notes.size(), 2u);
    EXPECT_EQ(h.notes[0], c.note);  // queued before the run: taken before its first step
  }
}

TEST(Lifecycle, StartRequests) {
  // While waiting for health: only a notification.
  Harness waiting;
  waiting.stop_when = [&waiting] { return waiting.probes == 5; };
  waiting.clock.OnAdvance = [&] {
    // True at one advance only: the action is followed by two steps without a wait, so probes is
    // already 4 when the clock next moves. This is why a single notification is expected.
    if (waiting.probes == 2) waiting.lc->RequestStart();
  };
  waiting.Run();
  EXPECT_EQ(waiting.spawns, 1);
  EXPECT_THAT(waiting.notes, ElementsAre("Pokretanje je već u toku."));

  // While unavailable: probes at once, and may start the service.
  Harness lost;
  lost.system_mode = true;
  bool asked = false;
  lost.clock.OnAdvance = [&] {
    // The hook runs inside Run on the same thread, so reading state() here is no race. asked
    // limits the test to one request.
    if (lost.lc->state() == ShellState::kDaemonUnavailable && !asked) {
      asked = true;
      // Switched off before the request; otherwise StartAction would end in the system-service
      // branch again and start nothing.
      lost.system_mode = false;
      lost.lc->RequestStart();
    }
  };
  lost.stop_when = [&lost] { return lost.Logged("DAEMON_START_REQUESTED"); };
  lost.Run();
  // The run is told to stop by the log line just before the spawn, but the step still completes,
  // so the start is counted.
  EXPECT_EQ(lost.spawns, 1);
  EXPECT_TRUE(lost.Logged("STATE DAEMON_UNAVAILABLE -> CHECKING_DAEMON"));

  // While running: only a notification.
  Harness running;
  running.probe = [] { return true; };
  running.fetch_script = {Doc("READY", "OK", "x")};
  running.lc->RequestStart();  // taken before the first step, in CHECKING_DAEMON: probes at once
  // The request's wake-up makes one more step at once; the third fetch
  // comes after the second request.
  running.stop_when = [&running] { return running.fetches == 3; };
  running.clock.OnAdvance = [&] {
    // The first two fetches both happen at 0 s, so the first advance, to 3 s, brings this request.
    // Its notification fills notes, which keeps the hook from asking again.
    if (running.lc->state() == ShellState::kRunning && running.notes.empty()) running.lc->RequestStart();
  };
  running.Run();
  EXPECT_THAT(running.notes, ElementsAre("Servis već radi."));
}

TEST(Lifecycle, SeventeenthQueuedActionIsDropped) {
  Harness h;
  h.system_mode = true;
  int ran = 0;
  // Nothing takes from the queue before Run, so the first 16 are accepted and the last meets the
  // capacity check.
  for (int i = 0; i < 17; ++i) h.lc->Do([&ran] { ++ran; });
  h.stop_when = [&h] { return h.Logged("DAEMON_START_SKIPPED"); };
  h.Run();
  EXPECT_EQ(ran, 16);
}

TEST(Lifecycle, BrowserFlagOff) {
  Harness h(false);
  h.probe = [] { return true; };
  h.stop_when = [&h] { return h.Logged("STATE CHECKING_DAEMON -> RUNNING"); };
  h.Run();
  EXPECT_TRUE(h.opened.empty());
  EXPECT_FALSE(h.Logged("UI_OPENED"));
  // Run has already returned: OpenUI calls the dependency directly and does not go through the
  // action queue.
  h.lc->OpenUI("/reports.html");  // the menu still opens pages
  EXPECT_THAT(h.opened, ElementsAre(kURL + "/reports.html"));
  EXPECT_EQ(h.lines.back(), "UI_OPENED /reports.html");
}

TEST(Lifecycle, StateNames) {
  EXPECT_EQ(StateName(ShellState::kWaitingHealth), "WAITING_HEALTH");
  // 7 is the first value past kExiting; the enum's fixed underlying type makes the cast well
  // defined.
  EXPECT_EQ(StateName(static_cast<ShellState>(7)), "UNKNOWN");
}

TEST(ConfirmGate, SecondClickWithinTenSeconds) {
  struct Case {
    std::chrono::milliseconds second_after;
    bool second_arms;  // true: asks for confirmation again instead of stopping
  } cases[] = {{1s, false}, {10s, false}, {10001ms, true}, {11s, true}};
  // The window includes its end: a second click after 10 s confirms, while one after 10.001 s
  // finds the gate too old and arms it again.
  for (const auto& c : cases) {
    FakeClock clock;
    ConfirmGate gate(clock);
    EXPECT_TRUE(gate.Arm());
    clock.Advance(c.second_after);
    EXPECT_EQ(gate.Arm(), c.second_arms) << c.second_after.count();
  }
}

TEST(ConfirmGate, Expired) {
  FakeClock clock;
  ConfirmGate gate(clock);
  EXPECT_TRUE(gate.Expired());  // never armed
  gate.Arm();
  clock.Advance(10s);
  EXPECT_FALSE(gate.Expired());
  // The gate is now 10.2 s old, past its window.
  clock.Advance(200ms);
  EXPECT_TRUE(gate.Expired());  // and disarmed: the next click arms again
  EXPECT_TRUE(gate.Arm());
}

}  // namespace
}  // namespace mizo::tray
