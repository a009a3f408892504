// What the operator sees of the service's state: the icon's colour and the
// three status lines of the menu, derived from the operator status document
// or, while there is none, from the lifecycle's state; and which changes of
// the view deserve a notification.
#pragma once

#include <optional>
#include <string>

#include "cmd/mizo-tray/service.h"

namespace mizo::tray {

enum class TrayColor : int { kGrey = 0, kGreen = 1, kAmber = 2, kRed = 3, kBlue = 4 };

struct TrayView {
  TrayColor color = TrayColor::kGrey;
  std::string status_line;
  std::string card_line;
  std::string audit_line;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// Shown while the service is being looked for or started.
TrayView StartingView();
// Shown while there is no service.
TrayView UnavailableView();

// The view of a status document; the unavailable view without one.
TrayView DeriveView(const std::optional<UIState>& doc);

// The notification text for a change of view while the service runs, or
// nullopt when the change is not worth one: turning red or amber tells the
// new status line, an audit's blue turning green tells that the audit is
// over (the starting view's blue turning green is no such news).
std::optional<std::string> SeverityNotice(const TrayView& prev, const TrayView& next);

// The title of every notification of the tray's lifecycle and view.
inline constexpr std::string_view NotifyTitle = "Tamrik Orvex MIZO";

}  // namespace mizo::tray
