/*
 * Opens the simulated card and prepares it for signing, in an order where each step uses the
 * result of an earlier one: transport, session, profile, identity. The identity's UID then selects
 * both the saved counters and the tax rates. Both live under the root of the rates store, so that
 * one directory decides where numbering resumes. The first failing step ends the sequence with its
 * own error prefix.
 */
#include "cmd/mizo/service/fakecard.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/time.h"
#include "internal/card/dev_transport.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/intent.h"
#include "internal/secureelement/service.h"
#include "internal/storage/layout.h"

namespace mizo::cmd {
namespace {

// The highest total counter the data directory under root holds for the
// card: its last-invoice record's, or a captured sign result's in its
// intent (recorded by the recovery that follows). 0 for none.
std::uint32_t LastTotalCounter(const std::string& root, std::string_view uid) {
  const storage::Layout layout{root};
  // A sign result can be captured before its invoice is recorded, so the record may lag behind.
  // With 41 recorded and 42 in the intent the result is 42; an intent without a captured result
  // holds 0 and leaves 41.
  std::uint32_t last = fiscalization::CompletedStore{layout}.LastTotalCounter(uid);
  if (auto intent = fiscalization::FileIntentStore(layout).LoadIntent(uid)) last = std::max(last, intent->TotalCounter);
  return last;
}

}  // namespace

tax::Group fakeTaxGroup() {
  tax::Group g;
  g.ValidFrom = base::Date(2020, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  g.GroupID = 1;
  // Rates count ten-thousandths of a percent: 200000 is 20 % and 100000 is 10 %.
  g.Categories = {
      tax::Category{.Name = "ПДВ",
                    .Type = tax::TaxOnNet,
                    .Rates = {{.Label = "Ђ", .Rate = {200000}}, {.Label = "Е", .Rate = {100000}}},
                    .OrderID = 1},
      tax::Category{.Name = "БЕЗ ПДВ", .Type = tax::TaxOnNet, .Rates = {{.Label = "А", .Rate = {0}}}, .OrderID = 2},
  };
  return g;
}

base::Result<FakeCard> openFakeCard(const base::Context& ctx, card::Manager& manager, const tax::Store& rates,
                                    std::string_view environment) {
  // Kept in a variable after the session is open, because the counters are continued through the
  // transport and not through the session.
  auto transport = card::NewDevTransport();
  if (!transport) return base::Fail(base::Wrapf("create fake card: {}", transport.error()));
  auto session = manager.Open(ctx, *transport);
  if (!session) return base::Fail(base::Wrapf("open fake card: {}", session.error()));
  const secureelement::Service se;
  auto profile = se.SelectAndVersion(ctx, **session);
  if (!profile) return base::Fail(base::Wrapf("inspect fake card: {}", profile.error()));
  auto identity = se.ResolveIdentity(ctx, **session, *profile);
  if (!identity) return base::Fail(base::Wrapf("resolve fake card identity: {}", identity.error()));
  (*transport)->ContinueAfter(LastTotalCounter(rates.Root, identity->UID));
  // Comes last, so a failure here is returned with the card already open in the manager.
  if (auto saved = rates.Save(identity->UID, environment, {fakeTaxGroup()}); !saved) {
    return base::Fail(base::Wrapf("seed fake tax rates: {}", saved.error()));
  }
  return FakeCard{*session, *profile, identity->UID};
}

}  // namespace mizo::cmd
