#include "internal/loopback/service.h"

#include <fmt/format.h>

#include "internal/base/url.h"

namespace mizo::loopback {

bool IsServiceIdentity(std::string_view server_header) { return server_header.starts_with(kServerIdentity); }

std::string URL(std::string_view bind_address, std::string_view path) {
  std::string host_port(bind_address);
  if (auto hp = base::SplitHostPort(bind_address)) {
    if (hp->host.empty() || hp->host == "0.0.0.0") host_port = base::JoinHostPort("127.0.0.1", hp->port);
    if (hp->host == "::") host_port = base::JoinHostPort("::1", hp->port);
  }
  return fmt::format("http://{}{}", host_port, path);
}

}  // namespace mizo::loopback
