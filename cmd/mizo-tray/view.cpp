/*
 * Turns a status document into the tray's colour and menu lines, and decides which change of view
 * becomes a notification. The functions keep no state: the caller remembers the previous view and
 * passes it to SeverityNotice with the new one. The starting view also serves as a marker there,
 * since its exact texts tell a start from an audit.
 */
#include "cmd/mizo-tray/view.h"

#include <fmt/format.h>

namespace mizo::tray {
namespace {

// An audit of any kind is under way: its text is set and not the idle one.
bool AuditActive(const UIState& s) {
  // A blank text counts as idle, so a document with empty audit fields does not turn the icon
  // blue.
  auto busy = [](const std::string& v) { return !v.empty() && v != "Mirovanje"; };
  return busy(s.audit.remote) || busy(s.audit.local) || busy(s.audit.poa);
}

}  // namespace

TrayView StartingView() {
  return {TrayColor::kBlue, "Status: Servis se pokreće…", "Kartica: —", "Iščitavanje: —"};
}

TrayView UnavailableView() {
  return {TrayColor::kGrey, "Status: MIZO servis nije dostupan", "Kartica: —", "Iščitavanje: —"};
}

TrayView DeriveView(const std::optional<UIState>& doc) {
  if (!doc) return UnavailableView();
  const UIState& s = *doc;
  TrayView v;
  v.status_line = "Status: " + (s.overall.label.empty() ? std::string("—") : s.overall.label);
  // The order of the tests is the priority: READY with remote text "Čeka vezu" gives blue, not
  // green. An unknown code or severity ends in amber, so green needs an explicit READY.
  if (s.overall.severity == "BLOCKING") {
    v.color = TrayColor::kRed;
  } else if (AuditActive(s)) {
    v.color = TrayColor::kBlue;
  } else if (s.overall.severity == "ATTENTION") {
    v.color = TrayColor::kAmber;
  } else if (s.overall.code == "READY") {
    v.color = TrayColor::kGreen;
  } else {
    v.color = TrayColor::kAmber;
  }
  v.card_line = s.card.present ? "Kartica: " + (s.card.uid.empty() ? std::string("—") : s.card.uid)
                               : "Kartica: nije prisutna";
  // Decided apart from the colour: a BLOCKING document with an audit under way is red and still
  // reads "u toku".
  if (AuditActive(s)) {
    v.audit_line = "Iščitavanje: u toku";
  } else if (s.audit.required) {
    v.audit_line = fmt::format("Iščitavanje: potrebno ({:.1f}%)", s.audit.usage_percent);
  } else {
    v.audit_line = "Iščitavanje: nije potrebno";
  }
  return v;
}

std::optional<std::string> SeverityNotice(const TrayView& prev, const TrayView& next) {
  // Only colours are compared, so amber with a new label after amber stays silent.
  if (next.color == TrayColor::kRed && prev.color != TrayColor::kRed) return next.status_line;
  if (next.color == TrayColor::kAmber && prev.color != TrayColor::kAmber) return next.status_line;
  // The starting view is blue too, but no audit ended when it goes green.
  if (prev.color == TrayColor::kBlue && next.color == TrayColor::kGreen && prev != StartingView()) {
    return "Iščitavanje završeno — uređaj spreman.";
  }
  return std::nullopt;
}

}  // namespace mizo::tray
