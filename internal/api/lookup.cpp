// GET /api/v3/invoices[/{requestId}]: a fiscal response fetched again.
#include "internal/api/server_internal.h"
#include "internal/fiscalization/response.h"

#include "internal/card/manager.h"

namespace mizo::api {

// One shared JSON string goes under two keys: the request's own ID and the empty key. The empty
// key is what lastInvoice looks up when the path has no requestId, so it stands for the newest
// response.
void Server::Impl::recordLastInvoice(const std::string& request_id, const fiscalization::SignedInvoice& invoice) {
  auto shared = std::make_shared<const std::string>(invoice.JSON);
  std::lock_guard lk(mu_);
  lastInvoices_.Put(request_id, shared);
  lastInvoices_.Put("", std::move(shared));
  lastInvoiceNumber_ = invoice.Response.InvoiceNumber;
}

void Server::Impl::lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::optional<card::SessionSnapshot> verified = verifiedCard(w);
  if (!verified) return;
  const card::SessionSnapshot& snap = *verified;
  const std::string key = r.PathValue("requestId");
  std::shared_ptr<const std::string> found;
  {
    std::lock_guard lk(mu_);
    // Copying the shared pointer under the lock keeps the text alive afterwards, so the answer is
    // written without holding mu_ even if the entry is replaced meanwhile.
    if (const auto* resp = lastInvoices_.Find(key)) found = *resp;
  }
  if (found) return writeJSON(w, 200, *found);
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
  // An unknown ID is answered with 200 and null, not with 404.
  writeJSON(w, 200, "null");
}

}  // namespace mizo::api
