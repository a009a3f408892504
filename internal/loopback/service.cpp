#include "internal/loopback/service.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/url.h"

namespace mizo::loopback {
namespace {

// A foreign Server header is shown to the operator; it is bounded and quoted
// so that it cannot flood or steer a terminal.
constexpr std::size_t kServerShown = 100;

// "HTTP 503", or "with a redirect (HTTP 302)": a redirect's body is not the
// document asked for, whoever sent it.
std::string Answered(int status) {
  if (status >= 300 && status < 400) return fmt::format("with a redirect (HTTP {})", status);
  return fmt::format("HTTP {}", status);
}

}  // namespace

bool IsServiceIdentity(std::string_view server_header) { return server_header.starts_with(kServerIdentity); }

base::Result<void> CheckServiceAnswer(std::string_view where, const Response& r) {
  const std::string answered = Answered(r.Status);
  if (!IsServiceIdentity(r.Server)) {
    const std::string server = r.Server.empty()
                                   ? std::string("no Server header")
                                   : "Server " + base::Quote(std::string_view(r.Server).substr(0, kServerShown));
    return base::Fail(base::Errorf("{} is held by another program, not the MIZO service: it answered {} with {}",
                                   where, answered, server));
  }
  if (r.Status != 200) return base::Fail(base::Errorf("the MIZO service at {} answered {}", where, answered));
  return {};
}

std::string URL(std::string_view bind_address, std::string_view path) {
  std::string host_port(bind_address);
  if (auto hp = base::SplitHostPort(bind_address)) {
    if (hp->host.empty() || hp->host == "0.0.0.0") host_port = base::JoinHostPort("127.0.0.1", hp->port);
    if (hp->host == "::") host_port = base::JoinHostPort("::1", hp->port);
  }
  return fmt::format("http://{}{}", host_port, path);
}

}  // namespace mizo::loopback
