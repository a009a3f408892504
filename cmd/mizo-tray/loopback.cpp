/*
 * Sends GET and empty POST requests through the shared client and passes each result through one
 * check that turns a cut-off body into an error.
 */
#include "cmd/mizo-tray/loopback.h"

namespace mizo::tray {

LoopbackClient::LoopbackClient(LoopbackLimits limits)
    : max_body_(limits.max_body),
      client_({.Total = limits.total, .Connect = limits.connect, .MaxBody = limits.max_body, .IPv4Only = true}) {}

base::Result<Response> LoopbackClient::Get(std::string_view url) const { return whole("GET", url, client_.Get(url)); }

base::Result<Response> LoopbackClient::PostEmpty(std::string_view url, std::string_view content_type) const {
  return whole("POST", url, client_.PostEmpty(url, content_type));
}

base::Result<Response> LoopbackClient::whole(std::string_view method, std::string_view url,
                                             base::Result<Response> r) const {
  // r is tested first because a failed request holds no response to inspect; such an error goes
  // back unchanged.
  if (r && r->Cut) return base::Fail(base::Errorf("{} {}: body longer than {} bytes", method, url, max_body_));
  return r;
}

}  // namespace mizo::tray
