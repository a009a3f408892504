// The test invoice page, served only while the configuration enables it.
#include "internal/api/server_internal.h"
#include "internal/web/web.h"

namespace mizo::api {

namespace hs = httpserver;

void Server::Impl::testInvoicePage(hs::ResponseWriter& w, hs::Request& r) {
  if (!settings_.EnableTestInvoiceUI) {
    writeError(w, 404, "test invoice UI disabled");
    return;
  }
  auto page = web::Lookup("test-invoice.html");
  if (!page) {
    writeError(w, 404, "not found");
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(*page);
}

}  // namespace mizo::api
