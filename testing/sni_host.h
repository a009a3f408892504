// A private D-Bus session bus and a small status-notifier host for the tray's
// tests: the host owns the watcher name, records the item that registers,
// and reads the item's tooltip, icon and menu the way a desktop panel does,
// and clicks menu items.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace mizo::testing {

// dbus-daemon --session on a socket in dir, stopped when the object goes.
class SessionBus {
 public:
  explicit SessionBus(const std::string& dir);
  // The bus address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

struct MenuEntry {
  int32_t id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
};

struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;  // ARGB32, network byte order
};

// Owns org.kde.StatusNotifierWatcher on the bus at address. Its calls on the
// item are made from the test's thread on a connection of their own. The
// item's reads throw sdbus::Error when the item does not answer.
class StatusNotifierHost {
 public:
  explicit StatusNotifierHost(const std::string& address);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The bus name of the first item registered, waiting up to timeout.
  std::optional<std::string> WaitRegistered(std::chrono::milliseconds timeout);
  int Registrations() const;

  std::string ToolTipTitle();
  std::vector<Pixmap> IconPixmap();
  std::vector<MenuEntry> Menu();
  void Click(int32_t id);

 private:
  std::unique_ptr<sdbus::IConnection> serve_conn_;  // runs its own loop thread
  std::unique_ptr<sdbus::IObject> watcher_;
  std::unique_ptr<sdbus::IConnection> client_conn_;  // used by the test's thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;  // guarded by mu_
};

}  // namespace mizo::testing
