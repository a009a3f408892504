/*
 * Each request becomes one argv list for SpawnDetached; views are copied into owned strings, and
 * reaper_ goes along to collect the helper.
 */
#include "cmd/mizo-tray/desktop.h"

namespace mizo::tray {

void Desktop::OpenBrowser(std::string_view url) const {
  SpawnDetached(reaper_, {.argv = {"xdg-open", std::string(url)}});
}

void Desktop::OpenLogFolder() const { SpawnDetached(reaper_, {.argv = {"xdg-open", log_dir_}}); }

void Desktop::Notify(std::string_view title, std::string_view text) const {
  SpawnDetached(reaper_, {.argv = {"notify-send", std::string(title), std::string(text)}});
}

}  // namespace mizo::tray
