/*
 * Finds out in two steps whether another program holds the configured port. The port is taken from
 * the address and turned into a number, then a short TCP connection shows whether anything listens
 * at all. Only if something does is a health request sent, and the Server header of the answer
 * separates this service from others. Each step has its own time limit, so a silent listener
 * cannot hold up the caller for long.
 */
#include "cmd/mizo/service/portguard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/url.h"
#include "internal/loopback/client.h"
#include "internal/loopback/service.h"

namespace mizo::cmd {
namespace {

constexpr int kConnectTimeoutMs = 400;
constexpr base::Duration kHealthTimeout = base::Millisecond * 700;

// The port as a number, with service names resolved as the network
// functions would; nullopt when it names no port.
std::optional<uint16_t> ResolvePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "8080" is taken here, while "80x" goes on to the service name
  // lookup. A plain number above 65535, such as 99999, names no port.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The host is a literal address, so this flag rules out a host name lookup and leaves just the
  // port to resolve.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo("127.0.0.1", port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  // The hints ask for AF_INET only, so the result can be read as a sockaddr_in; its port is in
  // network byte order.
  uint16_t p = ntohs(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port);
  ::freeaddrinfo(res);
  return p;
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the
// connect timeout. The connection is closed at once.
bool Accepts(uint16_t port) {
  // Non-blocking, so that connect returns at once and the wait can be limited by poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // A fixed end time, so a poll interrupted by a signal resumes with the time left and not with
    // a fresh 400 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        // A refused connection also wakes the poll, so being ready is not enough: SO_ERROR tells
        // whether the connection was made.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string ForeignListener(std::string_view bind_address) {
  auto hp = base::SplitHostPort(bind_address);
  if (!hp || hp->port.empty()) return {};
  std::optional<uint16_t> port = ResolvePort(hp->port);
  // A free port ends here, before any HTTP request is made.
  if (!port || !Accepts(*port)) return {};

  // Only the head of the answer is read.
  const loopback::Client client({.Total = kHealthTimeout, .MaxBody = 0});
  auto health = client.Get(loopback::URL(base::JoinHostPort("", hp->port), "/health"));
  if (health && loopback::IsServiceIdentity(health->Server)) return {};
  // A listener that stays silent, does not speak HTTP or sends no Server value is still foreign;
  // it merely has no name to show.
  std::string name = health && !health->Server.empty() ? health->Server : "drugi proces";
  return fmt::format("port {} je zauzet ({}); zatvorite taj proces ili postavite drugi bindAddress u config.json",
                     hp->port, name);
}

}  // namespace mizo::cmd
