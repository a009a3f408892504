// GET /api/v3/invoices[/{requestId}]: a fiscal response fetched again.
#include "internal/api/server.h"
#include "internal/fiscalization/response.h"

#include "internal/card/manager.h"

namespace mizo::api {

void Server::recordLastInvoice(const std::string& request_id, const fiscalization::FiscalResponse& response) {
  auto shared = std::make_shared<const fiscalization::FiscalResponse>(response);
  std::lock_guard lk(mu);
  lastInvoices_.Put(request_id, shared);
  lastInvoices_.Put("", shared);
  lastInvoiceNumber_ = response.InvoiceNumber;
}

void Server::lastInvoice(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto session = Manager ? Manager->Current() : nullptr;
  if (!session) {
    writeCode(w, 400, "1300");
    return;
  }
  const card::SessionSnapshot snap = session->Snapshot();
  if (snap.PinState != card::PinState::Verified) {
    writeCode(w, 400, "1500");
    return;
  }
  const std::string key = r.PathValue("requestId");
  std::shared_ptr<const fiscalization::FiscalResponse> found;
  {
    std::lock_guard lk(mu);
    if (const auto* resp = lastInvoices_.Find(key)) found = *resp;
  }
  // PENDING(completed-invoice store): when the cache has no answer, the
  // card's stored last invoice answers: by RequestId through LookupDetailed
  // with a non-empty key, else through Last, both with snap.UID.
  if (!found) {
    writeJSON(w, 200, "null");
    return;
  }
  auto body = fiscalization::EncodeFiscalResponse(*found);
  if (!body) {
    writeError(w, 500, "internal error");
    return;
  }
  writeJSON(w, 200, *body);
}

}  // namespace mizo::api
