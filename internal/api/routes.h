// The layers that wrap every request of the API (exposed for tests).
#pragma once

#include <string>
#include <string_view>

#include "internal/fiscallog/fiscallog.h"
#include "internal/httpserver/response.h"
#include "internal/httpserver/server.h"

namespace mizo::api {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// The service's identity as the Server header of every response.
httpserver::Middleware identityHeader();
// nosniff, DENY, no-referrer and the content security policy.
httpserver::Middleware securityHeaders();
// Refuses (403) what a web page in a browser on this computer could send:
// an Origin other than "http://" + Host, Sec-Fetch-Site "cross-site" or
// "same-site", and a Host that is neither an IP literal, "localhost", nor
// bind_host (each with an optional port), which is how DNS rebinding shows.
// A request without any Host (HTTP/1.0) passes the Host rule.
httpserver::Middleware crossOriginGuard(std::string bind_host);
// A handler that throws: fiscal-log "INTERNAL_ERROR" (code "1999") and 500
// {"error":"internal error"}; the connection goes on serving.
httpserver::Middleware recoverPanics(fiscallog::Logger log);
// "/api/v3/" and the segment after it routed without regard to letter case.
httpserver::Middleware caseInsensitiveAPI();

// Options for the HTTP server of the API: the answers that the server
// writes itself (malformed requests) carry the identity and security
// headers too, and bodies are read within the API's limit.
httpserver::Options HTTPOptions();

// Whether a Host header value passes crossOriginGuard.
bool HostAllowed(std::string_view host, std::string_view bind_host);

}  // namespace mizo::api
