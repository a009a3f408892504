#include "cmd/mizo/portguard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/curlsocket.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace mizo::cmd {
namespace {

constexpr int kConnectTimeoutMs = 400;
constexpr long kHealthTimeoutMs = 700;

// The port as a number, with service names resolved as the network
// functions would; nullopt when it names no port.
std::optional<uint16_t> ResolvePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo("127.0.0.1", port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  uint16_t p = ntohs(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port);
  ::freeaddrinfo(res);
  return p;
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the
// connect timeout. The connection is closed at once.
bool Accepts(uint16_t port) {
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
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

// The final response's head as the header callback sees it. Interim 1xx
// responses are skipped, as an HTTP client does.
struct Head {
  int status = 0;
  bool complete = false;
  bool have_server = false;
  std::string server;  // first Server header of the final response
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<Head*>(user);
  const size_t n = size * count;
  std::string_view line = base::TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    *head = Head{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head->status);
    }
    return n;
  }
  if (line.empty()) {
    if (head->status >= 100 && head->status < 200 && head->status != 101) return n;
    head->complete = true;
    return 0;  // the head is all we need: end the transfer here
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && !head->have_server && base::EqualFoldASCII(line.substr(0, colon), "server")) {
    head->have_server = true;
    head->server = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// GET /health on 127.0.0.1:port; the answer's head, or nullopt when none
// arrived in time.
std::optional<Head> AskHealth(const std::string& port) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  CURL* h = curl.get();
  std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  Head head;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Connection: close"), &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kHealthTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_perform(h);  // ends in an error when OnHeader stops it; the head tells
  if (!head.complete) return std::nullopt;
  return head;
}

}  // namespace

std::string ForeignListener(std::string_view bind_address) {
  auto hp = base::SplitHostPort(bind_address);
  if (!hp || hp->port.empty()) return {};
  std::optional<uint16_t> port = ResolvePort(hp->port);
  if (!port || !Accepts(*port)) return {};

  std::optional<Head> head = AskHealth(hp->port);
  if (head && head->server.starts_with(ServerHeaderPrefix)) return {};
  std::string name = head && !head->server.empty() ? head->server : "drugi proces";
  return fmt::format("port {} je zauzet ({}); zatvorite taj proces ili postavite drugi bindAddress u config.json",
                     hp->port, name);
}

}  // namespace mizo::cmd
