/*
 * Plays the desktop panel's side of the tray protocol over two bus connections. The serving
 * connection runs a watcher object on its own loop thread, where registrations are appended to
 * items_ and waiters are woken. The client connection carries the blocking reads and clicks sent
 * to the item. Those calls take the first registered name without waiting, so a test should first
 * let WaitRegistered succeed.
 */
#include "testing/sni_host.h"

#include <sdbus-c++/sdbus-c++.h>

namespace mizo::testing {
namespace {

// Used both as the bus name to own and as the interface name of the watcher object.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

using SPixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using SToolTip = sdbus::Struct<std::string, std::vector<SPixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;

}  // namespace

SessionBus::SessionBus(const std::string& dir) {
  const std::string sock = dir + "/bus.sock";
  // The daemon stays in the foreground so that it remains the process Child started. It prints its
  // address to stderr, the stream WaitErr watches.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + sock, "--print-address=2"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir}});
  // The printed address is only the sign that the daemon is up; address_ is rebuilt from the
  // socket path, and stays empty on failure or after ten seconds.
  if (daemon_->started() && daemon_->WaitErr("unix:path=", std::chrono::seconds(10))) {
    address_ = "unix:path=" + sock;
  }
}

StatusNotifierHost::StatusNotifierHost(const std::string& address) {
  serve_conn_ = sdbus::createSessionBusConnectionWithAddress(address);
  serve_conn_->requestName(kWatcher);
  watcher_ = sdbus::createObject(*serve_conn_, "/StatusNotifierWatcher");
  // Runs on the loop thread, hence the lock. The name is kept as received and repeats are kept
  // too, so Registrations counts calls, not distinct items.
  watcher_->registerMethod("RegisterStatusNotifierItem").onInterface(kWatcher).implementedAs([this](const std::string& service) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(service);
    }
    cv_.notify_all();
  });
  watcher_->registerMethod("RegisterStatusNotifierHost").onInterface(kWatcher).implementedAs([](const std::string&) {});
  watcher_->registerProperty("RegisteredStatusNotifierItems").onInterface(kWatcher).withGetter([this] {
    std::lock_guard lk(mu_);
    return items_;
  });
  // Reports a host at all times, so an item that checks for one before showing itself goes ahead.
  watcher_->registerProperty("IsStatusNotifierHostRegistered").onInterface(kWatcher).withGetter([] { return true; });
  watcher_->registerProperty("ProtocolVersion").onInterface(kWatcher).withGetter([] { return int32_t{0}; });
  watcher_->finishRegistration();
  // Started only after finishRegistration, so the loop never dispatches to a half-described
  // object.
  serve_conn_->enterEventLoopAsync();
  client_conn_ = sdbus::createSessionBusConnectionWithAddress(address);
}

// The loop must stop first: its handlers use mu_, cv_ and items_, which are declared after
// serve_conn_ and so are destroyed before it. The watcher object is then released while its
// connection still exists.
StatusNotifierHost::~StatusNotifierHost() {
  serve_conn_->leaveEventLoop();
  watcher_.reset();
}

// A zero timeout just checks the current state. Names are never removed, so later calls keep
// returning the same first one.
std::optional<std::string> StatusNotifierHost::WaitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

int StatusNotifierHost::Registrations() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(items_.size());
}

std::string StatusNotifierHost::ToolTipTitle() {
  std::string name = WaitRegistered(std::chrono::milliseconds(0)).value_or("");
  auto proxy = sdbus::createProxy(*client_conn_, name, "/StatusNotifierItem");
  sdbus::Variant v = proxy->getProperty("ToolTip").onInterface(kItemIface);
  // Index 2 is the title; it follows the icon name and the icon pixmaps, and the descriptive text
  // comes after it.
  return v.get<SToolTip>().get<2>();
}

std::vector<Pixmap> StatusNotifierHost::IconPixmap() {
  std::string name = WaitRegistered(std::chrono::milliseconds(0)).value_or("");
  auto proxy = sdbus::createProxy(*client_conn_, name, "/StatusNotifierItem");
  sdbus::Variant v = proxy->getProperty("IconPixmap").onInterface(kItemIface);
  std::vector<Pixmap> out;
  for (const auto& p : v.get<std::vector<SPixmap>>()) out.push_back({p.get<0>(), p.get<1>(), p.get<2>()});
  return out;
}

std::vector<MenuEntry> StatusNotifierHost::Menu() {
  std::string name = WaitRegistered(std::chrono::milliseconds(0)).value_or("");
  auto item = sdbus::createProxy(*client_conn_, name, "/StatusNotifierItem");
  // The item publishes its menu's object path as a property, so the path is looked up on each
  // call; the menu lives under the same bus name.
  sdbus::ObjectPath path = item->getProperty("Menu").onInterface(kItemIface).get<sdbus::ObjectPath>();
  auto menu = sdbus::createProxy(*client_conn_, name, path);
  uint32_t revision = 0;
  Layout root;
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  menu->callMethod("GetLayout")
      .onInterface(kMenuIface)
      .withArguments(int32_t{0}, int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  std::vector<MenuEntry> out;
  // Each child is a variant holding the same id, properties and children struct as the root. Only
  // this top level is returned; submenu entries are not walked.
  for (const sdbus::Variant& child : root.get<2>()) {
    Layout l = child.get<Layout>();
    MenuEntry e;
    e.id = l.get<0>();
    const Props& props = l.get<1>();
    // A menu may leave out properties that have their default value, so absent keys keep
    // MenuEntry's own defaults: a plain, enabled entry with no label.
    if (auto it = props.find("type"); it != props.end()) e.type = it->second.get<std::string>();
    if (auto it = props.find("label"); it != props.end()) e.label = it->second.get<std::string>();
    if (auto it = props.find("enabled"); it != props.end()) e.enabled = it->second.get<bool>();
    out.push_back(std::move(e));
  }
  return out;
}

// The id is the one Menu reports for the entry. The event's data and timestamp are filled with
// zeros.
void StatusNotifierHost::Click(int32_t id) {
  std::string name = WaitRegistered(std::chrono::milliseconds(0)).value_or("");
  auto item = sdbus::createProxy(*client_conn_, name, "/StatusNotifierItem");
  sdbus::ObjectPath path = item->getProperty("Menu").onInterface(kItemIface).get<sdbus::ObjectPath>();
  auto menu = sdbus::createProxy(*client_conn_, name, path);
  menu->callMethod("Event")
      .onInterface(kMenuIface)
      .withArguments(id, std::string("clicked"), sdbus::Variant(int32_t{0}), uint32_t{0});
}

}  // namespace mizo::testing
