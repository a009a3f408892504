// The tray as a user runs it: the real mizo-tray beside the real mizo, a
// private session bus with a status-notifier host of our own, stub desktop
// helpers first on PATH, and every location under a temporary folder.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/mizo-tray/service.h"
#include "cmd/mizo-tray/testutil_test.h"
#include "testing/process.h"
#include "testing/sni_host.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

using namespace std::chrono_literals;
using testutil::Slurp;
using testutil::WaitFile;
using testutil::WriteScript;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls f until it returns true or the limit passes (the host has no event
// for a changed tooltip that the test could wait on).
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// A click that comes before the item's task waits for it, or while its
// handler still runs, is lost, as a desktop click would be: clicks until
// done() shows that one landed.
template <typename F>
bool ClickUntil(testing::StatusNotifierHost& host, int32_t id, F done) {
  for (int i = 0; i < 20; ++i) {
    host.Click(id);
    if (Eventually(done, 1s)) return true;
  }
  return false;
}

class TrayEndToEnd : public ::testing::Test {
 protected:
  TrayEndToEnd() : bus_(root_.path()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const char* d : {"home", "state", "config", "tmp", "data", "app", "stubs"}) {
      std::filesystem::create_directories(root_ / d);
    }
    // The tray looks for the service beside itself.
    std::filesystem::copy_file(MIZO_BINARY, root_ / "app/mizo");
    std::filesystem::copy_file(MIZO_TRAY_BINARY, root_ / "app/mizo-tray");
    WriteScript(root_ / "stubs/xdg-open", "printf '%s\\n' \"$*\" >> '" + (root_ / "opened.log") + "'\n");
    WriteScript(root_ / "stubs/notify-send", "printf '%s|%s\\n' \"$1\" \"$2\" >> '" + (root_ / "notified.log") + "'\n");
    { std::ofstream(root_ / "config.json") << "{}\n"; }
    port_ = testing::FreePort();
    url_ = fmt::format("http://127.0.0.1:{}", port_);
    env_ = {
        {"PATH", root_ / "stubs" + ":/usr/bin:/bin"},
        {"HOME", root_ / "home"},
        {"XDG_STATE_HOME", root_ / "state"},
        {"XDG_CONFIG_HOME", root_ / "config"},
        {"TMPDIR", root_ / "tmp"},
        {"MIZO_DATA_DIR", root_ / "data"},
        {"MIZO_CONFIG", root_ / "config.json"},
        {"MIZO_BIND", fmt::format("127.0.0.1:{}", port_)},
        {"PCSCLITE_CSOCK_NAME", root_ / "no-pcscd.comm"},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"TZ", "UTC"},
    };
  }
  ~TrayEndToEnd() override {
    // The service outlives the tray by design; the test ends it.
    LoopbackClient client;
    ServiceClient svc(client, url_);
    if (svc.StopDaemon() == StopResult::kRequested) Eventually([&] { return !svc.Healthy(); }, 20s);
  }

  std::string Log() const { return Slurp(root_ / "state/tamrik-orvex-mizo/launcher.log"); }
  bool WaitLog(const std::string& part) {
    return Has(WaitFile(root_ / "state/tamrik-orvex-mizo/launcher.log", [&](const std::string& s) { return Has(s, part); },
                        60s),
               part);
  }
  std::unique_ptr<testing::Child> StartTray() {
    return std::make_unique<testing::Child>(std::vector<std::string>{root_ / "app/mizo-tray"}, env_);
  }

  testing::TempDir root_{"mizo-tray-e2e"};
  testing::SessionBus bus_;
  int port_ = 0;
  std::string url_;
  std::map<std::string, std::string> env_;
};

TEST_F(TrayEndToEnd, StartsTheServiceShowsItStopsItAndQuits) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  ASSERT_NE(port_, 0);
  testing::StatusNotifierHost host(bus_.address());

  auto tray = StartTray();
  ASSERT_TRUE(tray->started());
  ASSERT_TRUE(host.WaitRegistered(30s)) << tray->Err();
  ASSERT_TRUE(WaitLog("UI_OPENED")) << Log() << Slurp(root_ / "state/tamrik-orvex-mizo/daemon-bootstrap.log");

  // The start, line by line.
  {
    const std::string log = Log();
    std::vector<std::string> kinds;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) kinds.push_back(line.substr(line.find(' ') + 1));
    const std::vector<std::string> want = {
        "APP_STARTED version=2.0.0",
        "TRAY_READY",
        "STATE STARTING -> CHECKING_DAEMON",
        "STATE CHECKING_DAEMON -> STARTING_DAEMON",
        "DAEMON_START_REQUESTED",
        "STATE STARTING_DAEMON -> WAITING_HEALTH",
        "DAEMON_STARTED",
        "STATE WAITING_HEALTH -> RUNNING",
        "UI_OPENED " + url_,
    };
    EXPECT_EQ(kinds, want) << log;
  }
  EXPECT_EQ(WaitFile(root_ / "opened.log", [](const std::string& s) { return !s.empty(); }), url_ + "/\n");
  EXPECT_TRUE(Has(WaitFile(root_ / "notified.log", [](const std::string& s) { return Has(s, "pokrenut"); }),
                  "Tamrik Orvex MIZO|Servis pokrenut.\n"));

  // The first document replaces the starting view.
  std::string tooltip;
  EXPECT_TRUE(Eventually([&] {
    tooltip = host.ToolTipTitle();
    return tooltip.starts_with("Tamrik Orvex MIZO — Status: ") && !Has(tooltip, "pokreće");
  })) << tooltip;

  auto menu = host.Menu();
  std::vector<std::string> labels;
  for (const auto& e : menu) labels.push_back(e.type == "separator" ? "—" : e.label);
  ASSERT_EQ(labels.size(), 19u);
  EXPECT_EQ(labels[0], "Tamrik Orvex MIZO 2.0.0");
  EXPECT_EQ("Tamrik Orvex MIZO — " + labels[2], tooltip);
  EXPECT_TRUE(labels[3].starts_with("Kartica: ")) << labels[3];
  EXPECT_TRUE(labels[4].starts_with("Iščitavanje: ")) << labels[4];
  const std::vector<std::string> rest(labels.begin() + 5, labels.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"—", "Otvori MIZO", "Test račun", "Izveštaji", "Podrška", "—",
                                            "Kreiraj support snapshot", "Otvori launcher log", "—",
                                            "Pokreni MIZO servis", "Ugasi MIZO servis…", "—", "Osveži status",
                                            "Zatvori tray"}));
  auto id_of = [&](const std::string& label) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == label) return menu[i].id;
    }
    return int32_t{-1};
  };

  // A second tray for the same user opens the console and leaves.
  {
    auto second = StartTray();
    EXPECT_EQ(second->Wait(30s), 0);
    EXPECT_TRUE(Has(Log(), " SECOND_INSTANCE attaching to existing tray; opening UI\n"));
    EXPECT_EQ(WaitFile(root_ / "opened.log", [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') == 2; }),
              url_ + "/\n" + url_ + "/\n");
    EXPECT_TRUE(tray->Running());
  }

  // Stop, confirmed by a second click: no loss reported.
  const int32_t stop = id_of("Ugasi MIZO servis…");
  EXPECT_TRUE(ClickUntil(host, stop, [&] { return host.Menu()[15].label == "POTVRDI gašenje servisa (klik ponovo)"; }));
  EXPECT_TRUE(ClickUntil(host, stop, [&] { return Has(Log(), " DAEMON_STOP_REQUESTED\n"); }));
  ASSERT_TRUE(WaitLog("STATE RUNNING -> DAEMON_UNAVAILABLE")) << Log();
  EXPECT_TRUE(Has(Log(), " DAEMON_STOP_REQUESTED\n"));
  EXPECT_FALSE(Has(Log(), "DAEMON_LOST"));
  EXPECT_EQ(host.Menu()[15].label, "Ugasi MIZO servis…");

  // Started again from the menu.
  ASSERT_TRUE(ClickUntil(host, id_of("Pokreni MIZO servis"),
                         [&] { return Has(Log(), "STATE DAEMON_UNAVAILABLE -> CHECKING_DAEMON"); }))
      << Log();
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log();
    const auto running = log.rfind("STATE WAITING_HEALTH -> RUNNING");
    return running != std::string::npos && running > log.rfind("DAEMON_STOP_REQUESTED");
  })) << Log();

  // Closing the tray leaves the service running and the lock free.
  ASSERT_TRUE(ClickUntil(host, id_of("Zatvori tray"), [&] { return !tray->Running(); }));
  EXPECT_EQ(tray->Wait(30s), 0);
  EXPECT_TRUE(Has(Log(), " TRAY_EXITED\n")) << Log();
  EXPECT_TRUE(Has(Log(), " TRAY_EXITED tray platform exit\n")) << Log();
  LoopbackClient client;
  EXPECT_TRUE(ServiceClient(client, url_).Healthy());
  testing::Child flock({"/usr/bin/flock", "-n", root_ / "config/Tamrik Orvex MIZO/tray/mizo.lock", "/bin/true"},
                       {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(flock.Wait(10s), 0) << flock.Err();
}

// A state folder that cannot be made (below a plain file): no launcher log,
// no bootstrap log, and still the tray starts the service and serves its
// menu.
TEST_F(TrayEndToEnd, UnwritableLogFolderDoesNotStopTheTray) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  { std::ofstream(root_ / "plain") << "x"; }
  env_["XDG_STATE_HOME"] = root_ / "plain";
  testing::StatusNotifierHost host(bus_.address());
  auto tray = StartTray();
  ASSERT_TRUE(host.WaitRegistered(30s)) << tray->Err();
  LoopbackClient client;
  ServiceClient svc(client, url_);
  EXPECT_TRUE(Eventually([&] { return svc.Healthy(); })) << tray->Err();
  EXPECT_EQ(WaitFile(root_ / "opened.log", [](const std::string& s) { return !s.empty(); }), url_ + "/\n");
  EXPECT_EQ(Slurp(root_ / "plain"), "x");

  for (const auto& e : host.Menu()) {
    if (e.label == "Zatvori tray") {
      EXPECT_TRUE(ClickUntil(host, e.id, [&] { return !tray->Running(); }));
    }
  }
  EXPECT_EQ(tray->Wait(30s), 0);
}

}  // namespace
}  // namespace mizo::tray
