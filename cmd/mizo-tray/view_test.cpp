/*
 * Checks how status documents become tray views and which changes of view give a notification,
 * both as tables of named cases. For the first table, Make builds a UIState from a short DocSpec
 * and the result of DeriveView is compared whole, so the colour and the three lines must all
 * agree. The second table passes SeverityNotice hand-made views, mixed with the fixed starting and
 * unavailable ones.
 */
#include "cmd/mizo-tray/view.h"

#include <gtest/gtest.h>

namespace mizo::tray {
namespace {

// The defaults describe a quiet device: idle audits, a card with a uid, no audit required. A case
// therefore names just the fields that make it different, and a new field needs a default that
// leaves the existing cases as they are.
struct DocSpec {
  std::string code, severity, label;
  std::string remote = "Mirovanje", local = "Mirovanje", poa = "Mirovanje";
  bool present = true;
  std::string uid = "ABCD1234";
  bool required = false;
  // Shows up in the view only when required is set and no audit is active.
  double usage = 0;
};

// The overall part is filled by position from three texts, so a change in the order of its fields
// would still compile and mix up code, severity and label.
UIState Make(const DocSpec& d) {
  UIState s;
  s.overall = {d.code, d.severity, d.label};
  s.card.present = d.present;
  s.card.uid = d.uid;
  s.audit.remote = d.remote;
  s.audit.local = d.local;
  s.audit.poa = d.poa;
  s.audit.required = d.required;
  s.audit.usage_percent = d.usage;
  return s;
}

// Several cases differ in one field to pin down the priority: PIN_REQUIRED is amber with idle
// audits but blue once the remote text is "Na čekanju". The usage of 81.26 also fixes the
// rounding, shown as 81.3%.
TEST(TrayView, DerivedFromTheDocument) {
  struct Case {
    std::string name;
    DocSpec doc;
    TrayView want;
  } cases[] = {
      {"attention while the audit waits: blue",
       {.code = "PIN_REQUIRED", .severity = "ATTENTION", .label = "Potreban je PIN", .remote = "Na čekanju"},
       {TrayColor::kBlue, "Status: Potreban je PIN", "Kartica: ABCD1234", "Iščitavanje: u toku"}},
      {"attention with idle audits: amber",
       {.code = "PIN_REQUIRED", .severity = "ATTENTION", .label = "Potreban je PIN"},
       {TrayColor::kAmber, "Status: Potreban je PIN", "Kartica: ABCD1234", "Iščitavanje: nije potrebno"}},
      {"starting service with idle audits: amber",
       {.code = "STARTING", .severity = "PROGRESS", .label = "Pokretanje…"},
       {TrayColor::kAmber, "Status: Pokretanje…", "Kartica: ABCD1234", "Iščitavanje: nije potrebno"}},
      {"ready but the audit waits for the network: blue",
       {.code = "READY", .severity = "OK", .label = "Spremno za izdavanje računa", .remote = "Čeka vezu"},
       {TrayColor::kBlue, "Status: Spremno za izdavanje računa", "Kartica: ABCD1234", "Iščitavanje: u toku"}},
      {"ready",
       {.code = "READY", .severity = "OK", .label = "Spremno za izdavanje računa"},
       {TrayColor::kGreen, "Status: Spremno za izdavanje računa", "Kartica: ABCD1234", "Iščitavanje: nije potrebno"}},
      {"blocking wins over a running audit",
       {.code = "CARD_NOT_PRESENT", .severity = "BLOCKING", .label = "Kartica nije prisutna", .poa = "Čeka dokaz",
        .present = false},
       {TrayColor::kRed, "Status: Kartica nije prisutna", "Kartica: nije prisutna", "Iščitavanje: u toku"}},
      {"audit required",
       {.code = "AUDIT_REQUIRED", .severity = "ATTENTION", .label = "Potrebno je iščitavanje", .required = true,
        .usage = 81.26},
       {TrayColor::kAmber, "Status: Potrebno je iščitavanje", "Kartica: ABCD1234", "Iščitavanje: potrebno (81.3%)"}},
      {"local audit under way, empty texts",
       {.code = "", .severity = "", .label = "", .remote = "", .local = "Lokalno iščitavanje u toku", .poa = "",
        .uid = ""},
       {TrayColor::kBlue, "Status: —", "Kartica: —", "Iščitavanje: u toku"}},
  };
  // EXPECT lets the loop go on after a mismatch, and the case name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(DeriveView(Make(c.doc)), c.want) << c.name;
  EXPECT_EQ(DeriveView(std::nullopt), UnavailableView());
}

// Each row is a step from one view to the next. Rows that expect nullopt matter as much as the
// others: they keep repeated or improving states from disturbing the operator.
TEST(TrayView, SeverityNotices) {
  // Card and audit lines stay empty, so a blue view made here differs from StartingView and its
  // turn to green counts as an ended audit.
  auto view = [](TrayColor c, std::string status) { return TrayView{c, std::move(status), "", ""}; };
  const TrayView green = view(TrayColor::kGreen, "Status: Spremno za izdavanje računa");
  const TrayView red = view(TrayColor::kRed, "Status: Kartica nije prisutna");
  const TrayView amber = view(TrayColor::kAmber, "Status: Potreban je PIN");
  const TrayView amber2 = view(TrayColor::kAmber, "Status: Potrebno je iščitavanje");
  // Same status text as green on purpose: the audit notice has to come from the colours, not from
  // a changed label.
  const TrayView blue = view(TrayColor::kBlue, "Status: Spremno za izdavanje računa");
  struct Case {
    std::string name;
    TrayView prev, next;
    std::optional<std::string> want;
  } cases[] = {
      {"audit done", blue, green, "Iščitavanje završeno — uređaj spreman."},
      {"turns red", green, red, "Status: Kartica nije prisutna"},
      {"red to amber", red, amber, "Status: Potreban je PIN"},
      {"amber to another amber", amber, amber2, std::nullopt},
      {"red stays red", red, view(TrayColor::kRed, "Status: Nedovoljno prostora"), std::nullopt},
      {"amber to green", amber, green, std::nullopt},
      {"green to blue", green, blue, std::nullopt},
      {"unavailable to red", UnavailableView(), red, "Status: Kartica nije prisutna"},
      {"starting view to green", StartingView(), green, std::nullopt},
      {"starting view to amber", StartingView(), amber, "Status: Potreban je PIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(SeverityNotice(c.prev, c.next), c.want) << c.name;
}

}  // namespace
}  // namespace mizo::tray
