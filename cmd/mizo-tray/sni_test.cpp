/*
 * Runs the D-Bus tray platform against a private session bus and a test host that plays the
 * desktop panel. Each test points DBUS_SESSION_BUS_ADDRESS at the bus it wants, runs the platform
 * on its own thread, waits for on_ready through a promise and then acts from the test thread. Quit
 * followed by join ends each run, so nothing still uses the platform when it is destroyed.
 */
#include "cmd/mizo-tray/sni.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/sni_host.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

using namespace std::chrono_literals;

// DBUS_SESSION_BUS_ADDRESS for the test's duration.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    // A variable that was unset before is removed again, not left empty; the optional keeps the
    // two cases apart.
    if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SNIPlatform, HostSeesIconTooltipMenuAndClicks) {
  testing::TempDir dir;
  testing::SessionBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Neither the constructor nor Run takes a bus address, so the environment must be set before the
  // runner thread starts.
  BusAddress env(bus.address());
  testing::StatusNotifierHost host(bus.address());

  SNIPlatform platform("mizo-tray", "Tamrik Orvex MIZO");
  TrayPlatform::ItemID status = 0, open = 0;
  std::promise<void> ready;
  std::thread runner([&] {
    platform.Run(
        [&] {
          // on_ready runs on the runner thread and writes status and open there. set_value comes
          // last, so the test thread may read both ids once its wait returns.
          platform.SetTooltip("Tamrik Orvex MIZO 2.0.0");
          platform.SetIcon(MakeIcon(TrayColor::kBlue));
          status = platform.AddItem("Status: …", "");
          platform.SetItemDisabled(status, true);
          platform.AddSeparator();
          open = platform.AddItem("Otvori MIZO", "Kontrolna tabla");
          ready.set_value();
        },
        [] {});
  });
  ready.get_future().wait();
  ASSERT_TRUE(host.WaitRegistered(10s));

  EXPECT_EQ(host.ToolTipTitle(), "Tamrik Orvex MIZO 2.0.0");
  auto pixmaps = host.IconPixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 22);
  EXPECT_EQ(pixmaps[0].height, 22);
  EXPECT_EQ(pixmaps[0].argb, ARGB32(RenderIcon(22, TrayColor::kBlue)));

  auto menu = host.Menu();
  // The separator takes a place of its own: two items and one separator give three entries, with
  // the second item at index 2.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Status: …");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Otvori MIZO");
  EXPECT_TRUE(menu[2].enabled);

  // Changes from another task reach the host.
  platform.SetItemTitle(status, "Status: Spremno za izdavanje računa");
  platform.SetTooltip("Tamrik Orvex MIZO — Status: Spremno za izdavanje računa");
  EXPECT_EQ(host.Menu()[0].label, "Status: Spremno za izdavanje računa");
  EXPECT_EQ(host.ToolTipTitle(), "Tamrik Orvex MIZO — Status: Spremno za izdavanje računa");

  // A click reaches the task that waits for it.
  auto clicked = std::async(std::launch::async, [&] { return platform.WaitClick(open); });
  // The click is lost unless the task already waits: click until it lands.
  for (int i = 0; i < 200 && clicked.wait_for(0ms) != std::future_status::ready; ++i) {
    // At most 200 rounds of 50 ms, so about 10 s of clicking before the assertion below decides.
    host.Click(menu[2].id);
    clicked.wait_for(50ms);
  }
  ASSERT_EQ(clicked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(clicked.get());

  // Quitting ends the run and every waiting click task.
  auto after_quit = std::async(std::launch::async, [&] { return platform.WaitClick(open); });
  // The waiting task may reach WaitClick before or after this call; false is expected in both
  // orders.
  platform.Quit();
  runner.join();
  EXPECT_FALSE(after_quit.get());
}

// A panel started (or restarted) after the tray still gets the icon.
TEST(SNIPlatform, RegistersWithAWatcherThatComesLater) {
  testing::TempDir dir;
  testing::SessionBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  BusAddress env(bus.address());
  SNIPlatform platform("mizo-tray", "Tamrik Orvex MIZO");
  std::promise<void> ready;
  std::thread runner([&] { platform.Run([&] { ready.set_value(); }, [] {}); });
  ready.get_future().wait();
  {
    // The first host is gone before the second is made, so the second can only be satisfied by a
    // new registration from the same running platform.
    testing::StatusNotifierHost first(bus.address());
    EXPECT_TRUE(first.WaitRegistered(10s));
  }
  testing::StatusNotifierHost second(bus.address());
  EXPECT_TRUE(second.WaitRegistered(10s));
  platform.Quit();
  runner.join();
}

TEST(SNIPlatform, WithoutABusTheTrayStillRuns) {
  testing::TempDir dir;
  // A socket path in a fresh folder where nothing listens, so connecting fails.
  BusAddress env("unix:path=" + dir.path() + "/no-bus");
  SNIPlatform platform("mizo-tray", "Tamrik Orvex MIZO");
  std::promise<void> ready;
  bool exited = false;
  std::thread runner([&] {
    platform.Run([&] { ready.set_value(); }, [&] { exited = true; });
  });
  ready.get_future().wait();  // on_ready is called all the same
  platform.SetTooltip("x");   // and the operations do nothing harmful
  platform.SetIcon(MakeIcon(TrayColor::kGrey));
  platform.Quit();
  runner.join();
  // A plain bool is enough: join orders the runner's write before this read.
  EXPECT_TRUE(exited);
}

}  // namespace
}  // namespace mizo::tray
