// Health, readiness, shutdown and audit trigger endpoints.
#include <thread>

#include "internal/api/server_internal.h"
#include "internal/base/log.h"

namespace mizo::api {

namespace hs = httpserver;

// Answers 200 whatever the server's state; readyz is the one that turns to 503 while IsReady is
// false.
void Server::Impl::health(hs::ResponseWriter& w, hs::Request&) { writeJSON(w, 200, R"({"ready":true})"); }

void Server::Impl::readyz(hs::ResponseWriter& w, hs::Request&) {
  if (IsReady()) writeJSON(w, 200, R"({"ready":true})");
  else writeJSON(w, 503, R"({"ready":false})");
}

void Server::Impl::diagShutdown(hs::ResponseWriter& w, hs::Request& r) {
  if (!fromLoopback(r)) {
    writeError(w, 403, "shutdown is allowed only from this machine");
    return;
  }
  // The hook is copied and later moved into the thread, so the detached thread does not depend on
  // settings_ still being there.
  std::function<void()> hook = settings_.RequestShutdown;
  if (!hook) {
    writeError(w, 501, "shutdown is not wired in this mode");
    return;
  }
  addEvent("SHUTDOWN_REQUESTED", "Gašenje servisa zatraženo sa ovog računara");
  log().Log({.Level = std::string(fiscallog::LevelWarn),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "SHUTDOWN_REQUESTED",
             .Message = "graceful shutdown via localhost diagnostics endpoint"});
  writeJSON(w, 200, R"({"status":"shutting down"})");
  // On a thread of its own: the server's shutdown lets this request finish,
  // so the answer goes out first.
  std::thread([hook = std::move(hook)] {
    // An exception that left the thread's function would end the process through std::terminate,
    // so whatever the hook throws is logged here.
    try {
      hook();
    } catch (...) {
      base::LogPanic("shutdown request hook failed", std::current_exception());
    }
  }).detach();
}

void Server::Impl::diagAudit(hs::ResponseWriter& w, hs::Request& r) {
  if (!fromLoopback(r)) {
    writeError(w, 403, "audit is allowed only from this machine");
    return;
  }
  // The hook comes from the current card binding and is copied, so a change of binding during this
  // request does not affect the call. An empty hook gives 409 with no event recorded.
  const std::function<void()> hook = cardBinding().RequestAudit;
  if (!hook) {
    writeError(w, 409, "nema aktivne kartice/servisa za iščitavanje");
    return;
  }
  addEvent("AUDIT_REQUESTED", "Ručno iščitavanje (remote audit) zatraženo");
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "AUDIT_REQUESTED",
             .Message = "ručno iščitavanje zatraženo iz UI"});
  // Unlike the shutdown hook, this one runs on the request's own thread. The 200 therefore says
  // that the hook has returned, not that the audit is done.
  hook();
  writeJSON(w, 200, R"({"status":"iščitavanje zatraženo"})");
}

}  // namespace mizo::api
