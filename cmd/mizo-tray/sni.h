// The desktop tray platform over D-Bus: a StatusNotifierItem (icon, tooltip)
// with a com.canonical.dbusmenu menu on the session bus, registered with the
// StatusNotifierWatcher (and again whenever a watcher appears, so that a
// restarted panel shows the icon again).
//
// The bus connection belongs to the task that calls Run: it alone talks to
// the bus and answers the host's calls. Other tasks change the icon, tooltip
// and items under the platform's lock and post the change signals to it
// through a wake-up descriptor. Without a session bus Run writes one line to
// standard error, calls on_ready and then only waits for Quit: the tray goes
// on managing the service without an icon.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/mizo-tray/platform.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
}  // namespace sdbus

namespace mizo::tray {

class SNIPlatform final : public TrayPlatform {
 public:
  // id and title name the item to the host.
  SNIPlatform(std::string id, std::string title);
  ~SNIPlatform() override;

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;
  void SetIcon(const Icon& icon) override;
  void SetTooltip(std::string_view text) override;
  ItemID AddItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  void SetItemTitle(ItemID id, std::string_view title) override;
  void SetItemDisabled(ItemID id, bool disabled) override;
  bool WaitClick(ItemID id) override;

 private:
  struct Item {
    ItemID id;
    bool separator = false;
    std::string label;
    std::string tooltip;
    bool enabled = true;
  };
  struct ClickSlot {
    bool waiting = false;
    int pending = 0;
  };
  enum class Change { kIcon, kTooltip, kLayout };

  bool Connect();
  void Serve();
  void Post(Change change, ItemID item = 0);
  void Emit(Change change, ItemID item);
  void RegisterWithWatcher();
  void Click(ItemID id);

  const std::string id_;
  const std::string title_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> pixmap_;         // guarded by mu_
  int pixmap_size_ = 0;                      // guarded by mu_
  std::string tooltip_;                      // guarded by mu_
  std::vector<Item> items_;                  // guarded by mu_
  std::uint32_t revision_ = 1;               // guarded by mu_
  std::map<ItemID, ClickSlot> clicks_;       // guarded by mu_
  std::deque<std::pair<Change, ItemID>> posted_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_
  int wake_fd_ = -1;

  // The Run task's own.
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> item_obj_;
  std::unique_ptr<sdbus::IObject> menu_obj_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  std::unique_ptr<sdbus::IProxy> bus_;
  std::string bus_name_;
};

}  // namespace mizo::tray
