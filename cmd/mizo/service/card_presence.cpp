/*
 * Turns card and reader presence events into the opening, binding and closing of cards. An outer
 * loop obtains a presence source and runs one watch at a time over it, and starts again when a
 * watch ends before the context does. The card manager and the runtime holder are passed in and
 * outlive a single watch, so a card bound during one watch can be unbound during a later one.
 */
#include "cmd/mizo/service/card_presence.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/card/pcsc/presence.h"
#include "internal/fiscallog/fiscallog.h"

namespace mizo::cmd {

std::string_view cardEventLabel(std::string_view type) {
  if (type == "CARD_REMOVED") return "Kartica izvađena";
  if (type == "CARD_INSERTED") return "Kartica ubačena";
  if (type == "READER_CONNECTED") return "Čitač povezan";
  if (type == "READER_DISCONNECTED") return "Čitač isključen";
  // This view is the caller's own text, not a literal, so it is valid only as long as the
  // argument's storage.
  return type;
}

void watchCardPresence(const base::Context& ctx, cardwatch::Source& source, card::Manager& manager,
                       const std::shared_ptr<api::Server>& server, RuntimeHolder& holder, const config::Config& cfg,
                       const ProcessStores& stores, const TransportFactory& transport) {
  cardwatch::Callbacks cb;
  // The callbacks borrow this function's parameters by reference, so they must not be called after
  // Run has returned.
  cb.OnInsert = [&](const std::string& reader) {
    openRealCard(ctx, manager, server, reader, holder, cfg, stores, transport);
  };
  cb.OnRemove = [&] {
    // Unbound before the session closes, so the worker is told to stop
    // while its session still exists.
    if (auto rt = holder.Take()) rt->unbind(*server);
    // Also without a runtime: no PIN may pass to the next card.
    server->ClearSessionPIN();
    if (manager.Current()) manager.Invalidate(ctx);
    // An empty profile, so the server stops describing the card that was taken out.
    server->SetProfile({});
  };
  cb.OnReader = [&](bool present, const std::string& reader) { server->UpdateReaderPresence(present, reader); };
  cb.OnEvent = [&](cardwatch::EventType type, const std::string& reader, const cardwatch::Bytes&) {
    const std::string_view name = cardwatch::String(type);
    base::DefaultLogger()->Info("card lifecycle", {{"event", name}, {"reader", reader}});
    server->AddOperatorEvent(name, cardEventLabel(name));
    stores.Log.Log({.Level = std::string(fiscallog::LevelInfo),
                    .Category = std::string(fiscallog::CategoryOperational),
                    .Event = std::string(name),
                    .Message = reader});
  };
  cardwatch::Run(ctx, source, cb);
}

void runCardWatcher(const base::Context& ctx, card::Manager& manager, const std::shared_ptr<api::Server>& server,
                    RuntimeHolder& holder, const config::Config& cfg, const ProcessStores& stores) {
  const auto diag = base::DefaultLogger();
  while (!ctx.Done()) {
    auto source = card::pcsc::NewPresenceSource();
    if (!source) {
      diag->Warn("PC/SC presence watcher unavailable; retrying in 5s", {{"error", source.error()}});
      // Waits on ctx instead of sleeping, so a shutdown need not sit out the pause.
      if (ctx.WaitFor(std::chrono::seconds(5))) return;
      continue;
    }
    // No transport factory is passed; the empty default makes openInGate use the PC/SC transport.
    watchCardPresence(ctx, **source, manager, server, holder, cfg, stores);
    // Checked before the warning: a watch that ended because of the shutdown is not reported as
    // lost.
    if (ctx.Done()) return;
    diag->Warn("card presence watch ended; re-establishing in 2s");
    if (ctx.WaitFor(std::chrono::seconds(2))) return;
  }
}

}  // namespace mizo::cmd
