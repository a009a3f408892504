// Development mode (`serve --fake-card`): the simulated card is opened at
// start instead of a PC/SC card, and is given the tax rates that TaxCore
// would otherwise send.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/manager.h"
#include "internal/card/session.h"
#include "internal/secureelement/capabilities.h"
#include "internal/tax/rates.h"

namespace mizo::cmd {

// The group stored for the simulated card at every start: valid from
// 2020-01-01T00:00:00Z, id 1; "ПДВ" (order 1) with "Ђ" 20 % and "Е" 10 %,
// "БЕЗ ПДВ" (order 2) with "А" 0 %, both of type TaxOnNet. The labels are
// Cyrillic letters.
tax::Group fakeTaxGroup();

// The opened simulated card.
struct FakeCard {
  std::shared_ptr<card::Session> session;
  secureelement::CapabilityProfile profile;
  std::string uid;
};

// Creates the simulated card, opens it as the manager's current session,
// reads its version and profile, resolves its identity, continues its
// counters after the invoices the data directory (the root of rates) holds
// for it, and replaces its tax-rate groups for environment with
// fakeTaxGroup(). The simulated card keeps its counters in memory only:
// without the continuation a restart would number invoices from 1 again.
// The counters continue after the larger of the total counter of the
// card's last-invoice record and that of a sign result captured in its
// sign intent (which the recovery at start then records), and the card
// answers GET LAST SIGNED INVOICE with that invoice, so that the recovery
// can prove whether an interrupted sign reached it. Each failure is
// returned with the text that start-up ends with: "create fake card: ",
// "open fake card: ", "inspect fake card: ", "resolve fake card identity: "
// or "seed fake tax rates: ", then the cause.
base::Result<FakeCard> openFakeCard(const base::Context& ctx, card::Manager& manager, const tax::Store& rates,
                                    std::string_view environment);

}  // namespace mizo::cmd
