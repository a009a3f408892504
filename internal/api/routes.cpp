/*
 * Builds the handler that serves the API: a table of patterns on a mux, wrapped in layers for
 * headers, cross-origin refusal, tracing, caught exceptions and letter case. A layer either
 * answers the request itself or passes it to next. Routes first sets up the console, event buffer
 * and fiscal queue that the handlers use, then registers the patterns. The handlers call back into
 * the same Impl, which therefore has to outlive the handler returned.
 */
#include "internal/api/routes.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "internal/api/server_internal.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/loopback/service.h"
#include "internal/web/web.h"

namespace mizo::api {

namespace hs = httpserver;

namespace {

// ASCII only, so the result does not depend on the locale and the bytes of UTF-8 text stay as they
// are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Judges the shape of a port, one to five digits: "localhost:8080" passes HostAllowed,
// "localhost:" does not.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool HostAllowed(std::string_view host, std::string_view bind_host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return false;
    // For "[::1]:8080" the bracket closes at index 4, so this takes the three characters "::1" and
    // the rest is ":8080". inet_pton needs a terminated string, hence the copy.
    std::string ip6(host.substr(1, close - 1));
    in6_addr a6;
    return ::inet_pton(AF_INET6, ip6.c_str(), &a6) == 1;
  }
  // The first colon ends the name. An IPv6 address without brackets is refused here, since "::1"
  // would leave ":1" as its port.
  if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  std::string n(name);
  in_addr a4;
  // An IP literal involves no DNS lookup, so there is no name that could be rebound to this
  // machine.
  if (::inet_pton(AF_INET, n.c_str(), &a4) == 1) return true;
  if (base::EqualFoldASCII(name, "localhost")) return true;
  return !bind_host.empty() && base::EqualFoldASCII(name, bind_host);
}

hs::Options HTTPOptions() {
  hs::Options o;
  // These five headers repeat what identityHeader and securityHeaders set, because answers the
  // server writes itself do not pass those layers. A change to one place belongs in the other.
  o.error_header.Set("Server", loopback::kServerIdentity);
  o.error_header.Set("X-Content-Type-Options", "nosniff");
  o.error_header.Set("X-Frame-Options", "DENY");
  o.error_header.Set("Referrer-Policy", "no-referrer");
  o.error_header.Set("Content-Security-Policy", kContentSecurityPolicy);
  // The extra byte leaves room for readBody, which reads one past the limit to tell an oversized
  // body from a full one.
  o.max_body_bytes = kMaxBodyBytes + 1;
  return o;
}

hs::Middleware identityHeader() {
  return [](hs::Handler next) -> hs::Handler {
    return [next](hs::ResponseWriter& w, hs::Request& r) {
      // Set before next runs, since next may already send the headers.
      w.Headers().Set("Server", loopback::kServerIdentity);
      next(w, r);
    };
  };
}

hs::Middleware securityHeaders() {
  return [](hs::Handler next) -> hs::Handler {
    return [next](hs::ResponseWriter& w, hs::Request& r) {
      auto& h = w.Headers();
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("X-Frame-Options", "DENY");
      h.Set("Referrer-Policy", "no-referrer");
      h.Set("Content-Security-Policy", kContentSecurityPolicy);
      next(w, r);
    };
  };
}

hs::Middleware crossOriginGuard(std::string bind_host) {
  return [bind_host](hs::Handler next) -> hs::Handler {
    return [bind_host, next](hs::ResponseWriter& w, hs::Request& r) {
      bool refuse = false;
      if (r.header.Has("Origin") && !base::EqualFoldASCII(r.header.Get("Origin"), "http://" + r.host)) refuse = true;
      const std::string site = r.header.Get("Sec-Fetch-Site");
      if (base::EqualFoldASCII(site, "cross-site") || base::EqualFoldASCII(site, "same-site")) refuse = true;
      // A browser always names the host; a request that names none (HTTP/1.0)
      // cannot come from a rebinding page.
      const bool names_host = r.header.Has("Host") || !r.host.empty();
      // A Host header that is present but empty still counts as naming a host, and HostAllowed
      // refuses the empty name.
      if (names_host && !HostAllowed(r.host, bind_host)) refuse = true;
      if (refuse) {
        writeError(w, 403, "cross-origin request refused");
        return;
      }
      next(w, r);
    };
  };
}

hs::Middleware recoverPanics(fiscallog::Logger log) {
  return [log](hs::Handler next) -> hs::Handler {
    return [log, next](hs::ResponseWriter& w, hs::Request& r) {
      try {
        next(w, r);
        return;
      } catch (...) {
      }
      // Reached only after a throw, as a normal return leaves inside the try. The entry is fixed
      // text; what was thrown is not recorded.
      log.Log({.Level = std::string(fiscallog::LevelError),
               .Category = std::string(fiscallog::CategoryOperational),
               .Event = "INTERNAL_ERROR",
               .ErrorCode = "1999",
               .Message = "panic recovered"});
      writeError(w, 500, "internal error");
    };
  };
}

hs::Middleware caseInsensitiveAPI() {
  return [](hs::Handler next) -> hs::Handler {
    return [next](hs::ResponseWriter& w, hs::Request& r) {
      constexpr std::string_view kPrefix = "/api/v3/";
      const std::string& path = r.path;
      // The bare prefix has no segment to fold and goes on unchanged.
      if (path.size() <= kPrefix.size() || !base::EqualFoldASCII(std::string_view(path).substr(0, kPrefix.size()), kPrefix)) {
        next(w, r);
        return;
      }
      std::string_view rest = std::string_view(path).substr(kPrefix.size());
      const std::size_t slash = rest.find('/');
      std::string first(rest.substr(0, slash));
      std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      for (char& c : first) c = Lower(c);
      std::string np = std::string(kPrefix) + first;
      // Only the first segment is folded, because later ones may be ids:
      // "/API/V3/Reports/Mizo.LOG" becomes "/api/v3/reports/Mizo.LOG". A trailing slash is kept,
      // so "/api/v3/State/" becomes "/api/v3/state/".
      if (!remainder.empty() || (!rest.empty() && rest.back() == '/')) np += "/" + std::string(remainder);
      if (np == path) {
        next(w, r);
        return;
      }
      // The copy leaves the caller's request with the path as it was sent.
      hs::Request copy = r;
      copy.path = std::move(np);
      // The raw path still has the old spelling and would contradict the new path.
      copy.raw_path.clear();
      next(w, copy);
    };
  };
}

void Server::Impl::notFound(hs::ResponseWriter& w, hs::Request& r) {
  // GET on "/" is routed to the console directly, so this branch serves the other methods.
  if (r.path == "/") {
    console_(w, r);
    return;
  }
  writeError(w, 404, "not found");
}

hs::Handler Server::Impl::Routes() {
  // Has to come before registration: the "GET /" route below is given this value, and notFound
  // calls it.
  console_ = settings_.Console ? settings_.Console : web::Handler();
  // The checks keep a buffer and queue that already exist. Events added before the buffer exists
  // are dropped by addEvent.
  if (!events_) events_ = std::make_unique<EventBuffer>(100);
  if (!queue_) startFiscalQueue();

  // The route table. Handlers of endpoints that are not built yet are
  // absent: their requests fall to the console (GET, HEAD) or to notFound.
  using Method = void (Server::Impl::*)(hs::ResponseWriter&, hs::Request&);
  struct Route {
    const char* pattern;
    Method handler;
  };
  static constexpr Route kRoutes[] = {
      {"GET /health", &Server::Impl::health},
      {"GET /ready", &Server::Impl::readyz},
      {"GET /api/v3/state", &Server::Impl::state},
      {"GET /api/v3/ui", &Server::Impl::uiState},
      {"POST /api/v3/diag/shutdown", &Server::Impl::diagShutdown},
      {"POST /api/v3/diag/audit", &Server::Impl::diagAudit},
      {"GET /api/v3/status", &Server::Impl::status},
      {"GET /api/v3/reports", &Server::Impl::reportsList},
      {"GET /api/v3/reports/{id}", &Server::Impl::reportDownload},
      {"GET /api/v3/reports/{id}/events", &Server::Impl::reportEvents},
      {"GET /test-invoice.html", &Server::Impl::testInvoicePage},
      {"GET /test-invoice", &Server::Impl::testInvoicePage},
      {"POST /api/v3/support-snapshot", &Server::Impl::supportSnapshotDownload},
      {"GET /api/v3/environment-parameters", &Server::Impl::environmentParameters},
      {"GET /api/v3/attention", &Server::Impl::attention},
      {"POST /api/v3/pin", &Server::Impl::verifyPIN},
      {"POST /api/v3/invoices", &Server::Impl::invoice},
      {"GET /api/v3/invoices", &Server::Impl::lastInvoice},
      {"GET /api/v3/invoices/{requestId}", &Server::Impl::lastInvoice},
      {"POST /api/v3/diag/analyzer-trace/start", &Server::Impl::analyzerTraceStart},
      {"POST /api/v3/diag/analyzer-trace/stop", &Server::Impl::analyzerTraceStop},
      {"GET /api/v3/diag/analyzer-trace/status", &Server::Impl::analyzerTraceStatus},
      {"GET /api/v3/diag/analyzer-trace/files", &Server::Impl::analyzerTraceFiles},
      {"GET /api/v3/diag/analyzer-trace/files/{id}", &Server::Impl::analyzerTraceDownload},
      {"POST /api/v3/local-audit/export", &Server::Impl::localAuditExport},
      {"GET /api/v3/local-audit/exports", &Server::Impl::localAuditExports},
      {"GET /api/v3/local-audit/exports/{id}/zip", &Server::Impl::localAuditZip},
      {"/", &Server::Impl::notFound},
  };

  auto mux = std::make_shared<hs::ServeMux>();
  const hs::RouteOptions body_limit{.max_body = kMaxBodyBytes + 1};
  // A pattern that the mux rejects is a mistake in the table, so it throws while the handler is
  // built and not at some later request.
  auto must = [](base::Result<void> r) {
    if (!r) throw std::logic_error(r.error().Message());
  };
  must(mux->Handle("GET /", console_, body_limit));
  // The folder export takes up to 16 commands files of 4 MiB each.
  const hs::RouteOptions upload_limit{.max_body = kMaxLocalAuditUpload};
  for (const Route& route : kRoutes) {
    Method m = route.handler;
    // The larger limit goes by handler, not by pattern, so another row with localAuditExport would
    // get it too.
    const bool upload = m == &Server::Impl::localAuditExport;
    must(mux->Handle(route.pattern, [this, m](hs::ResponseWriter& w, hs::Request& r) { (this->*m)(w, r); },
                     upload ? upload_limit : body_limit));
  }
  std::string bind_host = settings_.BindAddress;
  if (auto hp = base::SplitHostPort(settings_.BindAddress)) bind_host = hp->host;
  // The header layers have to run ahead of crossOriginGuard, which answers its 403 without calling
  // next; a layer behind it would add nothing to that answer.
  return hs::Chain(hs::Serve(mux), {
                                       identityHeader(),
                                       securityHeaders(),
                                       crossOriginGuard(bind_host),
                                       traceMiddleware(),
                                       recoverPanics(log()),
                                       caseInsensitiveAPI(),
                                   });
}

}  // namespace mizo::api
