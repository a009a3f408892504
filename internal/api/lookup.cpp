// GET /api/v3/invoices[/{requestId}]: a fiscal response fetched again.
#include "internal/api/server.h"
#include "internal/fiscalization/response.h"

#include "internal/card/manager.h"

namespace mizo::api {

void Server::recordLastInvoice(const std::string& request_id,
                               std::shared_ptr<const fiscalization::SignedInvoice> invoice) {
  std::lock_guard lk(mu_);
  lastInvoiceNumber_ = invoice->Response.InvoiceNumber;
  lastInvoices_.Put(request_id, invoice);
  lastInvoices_.Put("", std::move(invoice));
}

void Server::lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::optional<card::SessionSnapshot> verified = verifiedCard(w);
  if (!verified) return;
  const card::SessionSnapshot& snap = *verified;
  const std::string key = r.PathValue("requestId");
  std::shared_ptr<const fiscalization::SignedInvoice> found;
  {
    std::lock_guard lk(mu_);
    if (const auto* resp = lastInvoices_.Find(key)) found = *resp;
  }
  if (found) return writeResponse(w, *found);
  // The card's stored last invoice outlives the process's cache.
  const fiscalization::CompletedStore completed = fiscal().Completed;
  if (!completed.Layout.Root.empty()) {
    std::optional<fiscalization::CompletedRecord> stored =
        key.empty() ? completed.Last(snap.UID) : completed.LookupDetailed(snap.UID, key);
    if (stored) {
      auto json = fiscalization::EncodeFiscalResponse(stored->Response);
      if (!json) return writeError(w, 500, "internal error");
      return writeJSON(w, 200, *json);
    }
  }
  writeJSON(w, 200, "null");
}

}  // namespace mizo::api
