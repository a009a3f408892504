// GET /api/v3/invoices[/{requestId}]: a fiscal response fetched again.
#include "internal/api/server.h"
#include "internal/fiscalization/response.h"

#include "internal/card/manager.h"

namespace mizo::api {

void Server::recordLastInvoice(const std::string& request_id, const fiscalization::FiscalResponse& response) {
  auto shared = std::make_shared<const fiscalization::FiscalResponse>(response);
  std::lock_guard lk(mu_);
  lastInvoices_.Put(request_id, shared);
  lastInvoices_.Put("", shared);
  lastInvoiceNumber_ = response.InvoiceNumber;
}

void Server::lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::optional<card::SessionSnapshot> verified = verifiedCard(w);
  if (!verified) return;
  const card::SessionSnapshot& snap = *verified;
  const std::string key = r.PathValue("requestId");
  std::shared_ptr<const fiscalization::FiscalResponse> found;
  {
    std::lock_guard lk(mu_);
    if (const auto* resp = lastInvoices_.Find(key)) found = *resp;
  }
  if (!found) {
    // The card's stored last invoice outlives the process's cache.
    const fiscalization::CompletedStore completed = fiscal().Completed;
    if (!completed.Layout.Root.empty()) {
      std::optional<fiscalization::CompletedRecord> stored =
          key.empty() ? completed.Last(snap.UID) : completed.LookupDetailed(snap.UID, key);
      if (stored) found = std::make_shared<const fiscalization::FiscalResponse>(std::move(stored->Response));
    }
  }
  if (!found) {
    writeJSON(w, 200, "null");
    return;
  }
  writeResponse(w, *found);
}

}  // namespace mizo::api
