#include "cmd/mizo-tray/loopback.h"

namespace mizo::tray {

LoopbackClient::LoopbackClient(LoopbackLimits limits)
    : max_body_(limits.max_body),
      client_({.total = limits.total, .connect = limits.connect, .max_body = limits.max_body, .ipv4_only = true}) {}

base::Result<Response> LoopbackClient::Get(std::string_view url) const { return whole("GET", url, client_.Get(url)); }

base::Result<Response> LoopbackClient::PostEmpty(std::string_view url, std::string_view content_type) const {
  return whole("POST", url, client_.PostEmpty(url, content_type));
}

base::Result<Response> LoopbackClient::whole(std::string_view method, std::string_view url,
                                             base::Result<Response> r) const {
  if (r && r->cut) return base::Fail(base::Errorf("{} {}: body longer than {} bytes", method, url, max_body_));
  return r;
}

}  // namespace mizo::tray
