// The tray's HTTP client for the service on this machine: the shared
// loopback client with the tray's figures.
//
// Every request opens its own IPv4 connection (whatever the URL's host
// resolves to), never through a proxy, and closes it afterwards; connecting
// may take 1.2 s and the whole request 1.5 s, body included, so a hanging
// service delays the caller by at most that much. Bodies are bounded: a
// longer one is an error, not a buffer that grows.
//
// Stateless and safe for concurrent use. curl_global_init must have run
// before the first request (main does it before any thread starts).
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/loopback/client.h"

namespace mizo::tray {

using Response = loopback::Response;

struct LoopbackLimits {
  base::Duration connect = base::Millisecond * 1200;
  base::Duration total = base::Millisecond * 1500;
  std::size_t max_body = 1 << 20;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(LoopbackLimits limits = {});

  base::Result<Response> Get(std::string_view url) const;
  // POST with an empty body and the given Content-Type.
  base::Result<Response> PostEmpty(std::string_view url, std::string_view content_type) const;

 private:
  base::Result<Response> whole(std::string_view method, std::string_view url, base::Result<Response> r) const;

  const std::size_t max_body_;
  const loopback::Client client_;
};

}  // namespace mizo::tray
