// The tray's bridges to the desktop: opening a URL or a folder with the
// desktop's opener and showing a notification. Each starts its program in
// the background and returns at once; its result and any start error are not
// seen (the tray has nobody to tell). Safe from several threads.
#pragma once

#include <string>
#include <string_view>

#include "cmd/mizo-tray/children.h"

namespace mizo::tray {

class Desktop {
 public:
  // reaper collects the helper programs; it must outlive the Desktop.
  Desktop(Reaper& reaper, std::string log_dir) : reaper_(reaper), log_dir_(std::move(log_dir)) {}

  // xdg-open URL
  void OpenBrowser(std::string_view url) const;
  // xdg-open on the launcher log folder
  void OpenLogFolder() const;
  // notify-send TITLE TEXT
  void Notify(std::string_view title, std::string_view text) const;

 private:
  Reaper& reaper_;
  const std::string log_dir_;
};

}  // namespace mizo::tray
