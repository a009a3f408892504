// The desktop tray platform as the tray uses it: one icon with a tooltip and
// a flat menu of items and separators, whose clicks are handed to waiting
// tasks. The D-Bus StatusNotifierItem adapter (sni.h) is the real one; tests
// use a fake.
//
// Every operation is safe from any task. Errors of the platform are not
// reported to the caller: a tray without a desktop still manages the service.
#pragma once

#include <functional>
#include <string_view>

#include "cmd/mizo-tray/icon.h"

namespace mizo::tray {

class TrayPlatform {
 public:
  using ItemID = int;
  virtual ~TrayPlatform() = default;

  // Occupies the calling task until Quit: calls on_ready once on a platform
  // task during start-up (also when the desktop cannot be reached, after
  // which the platform shows nothing and never quits by itself) and on_exit
  // when the run ends.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void Quit() = 0;

  virtual void SetIcon(const Icon& icon) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual ItemID AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemID id, std::string_view title) = 0;
  virtual void SetItemDisabled(ItemID id, bool disabled) = 0;
  // Waits for the item's next click: true for a click, false once the
  // platform has quit. A click that comes while no task waits for the item
  // is lost.
  virtual bool WaitClick(ItemID id) = 0;
};

}  // namespace mizo::tray
