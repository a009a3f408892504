#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/url.h"
#include "internal/httpserver/conn_writer.h"
#include "internal/httpserver/request_reader.h"
#include "internal/httpserver/stream.h"
#include "internal/httpserver/watcher.h"

namespace mizo::httpserver {

namespace {

std::string PeerAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 peer of a dual-stack listener is shown as IPv4, as Go does.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  }
  return base::JoinHostPort(host, std::to_string(port));
}

}  // namespace

struct ConnState {
  int fd = -1;
  bool idle = false;        // guarded by Shared::mu: waiting for a next request
  bool shut = false;        // guarded by Shared::mu: ::shutdown was called
};

struct Server::Shared {
  Handler handler;
  Options options;
  std::shared_ptr<base::Logger> logger;
  base::CancelableContext base_ctx = base::WithCancel(base::Background());
  Watcher watcher;

  mutable std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;     // guarded by mu
  std::string addr;       // guarded by mu
  int wake_fd = -1;
  bool serving = false;   // guarded by mu
  bool shutting_down = false;  // guarded by mu
  uint64_t generation = 0;     // guarded by mu; moves on each connection state change
  uint64_t next_conn = 0;      // guarded by mu
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;  // guarded by mu
  int threads = 0;             // guarded by mu

  void Changed() {  // mu held
    ++generation;
    cv.notify_all();
  }

  // Refuses new connections: wakes the accept loop, or closes the listener
  // when nobody serves it.
  void BeginShutdown() {  // mu held
    shutting_down = true;
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    if (!serving && listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }

  void ShutConn(ConnState& c) {  // mu held
    if (!c.shut) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.shut = true;
    }
  }

  bool ShuttingDown() const {
    std::lock_guard lk(mu);
    return shutting_down;
  }

  void ServeConn(const std::shared_ptr<ConnState>& conn, const std::string& remote);
  bool AwaitRequest(ConnState& conn, bool first);
  bool RunHandler(int fd, const RequestReader& reader, ConnWriter& w, Request& r);
};

// Marks conn idle while it waits for the first byte of its next request
// (Shutdown closes idle connections); false when none comes in time or the
// server is shutting down.
bool Server::Shared::AwaitRequest(ConnState& conn, bool first) {
  {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    conn.idle = true;
    Changed();
  }
  auto wait = first ? options.read_header_timeout : options.idle_timeout;
  std::optional<Clock::time_point> d;
  if (wait.count() > 0) d = Clock::now() + wait;
  return WaitFd(conn.fd, POLLIN, d);
}

// Runs the handler with the request's context, which the watcher ends when
// the client goes away once the request has been read whole. false when the
// handler threw: as Go does, the connection is then dropped without an
// answer.
bool Server::Shared::RunHandler(int fd, const RequestReader& reader, ConnWriter& w, Request& r) {
  auto rctx = base::WithCancel(base_ctx.ctx);
  r.ctx = rctx.ctx;
  uint64_t watch = 0;
  auto start_watch = [&] {
    if (watch == 0 && !reader.Buffered()) watch = watcher.Add(fd, rctx.cancel);
  };
  if (r.body->Finished()) start_watch();
  else r.body->OnFinished(start_watch);

  bool faulted = false;
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    faulted = true;
    logger->Error("http: panic serving", {{"remote", r.remote_addr}, {"err", std::string(e.what())}});
  } catch (...) {
    faulted = true;
    logger->Error("http: panic serving", {{"remote", r.remote_addr}, {"err", std::string("unknown exception")}});
  }
  // Draining after the handler must not start a watch of this request.
  r.body->OnFinished(nullptr);
  watcher.Remove(watch);
  rctx.cancel();
  return !faulted;
}

void Server::Shared::ServeConn(const std::shared_ptr<ConnState>& conn, const std::string& remote) {
  Stream s(conn->fd);
  RequestReader reader(s, options);
  for (bool first = true;; first = false) {
    if (!reader.Buffered() && !AwaitRequest(*conn, first)) return;
    {
      std::lock_guard lk(mu);
      conn->idle = false;
      Changed();
    }
    auto head = reader.ReadHead(remote);
    if (!head) {
      if (!head.error().status.empty()) WriteServerError(s, options, head.error().status, head.error().text);
      return;
    }
    Request& r = head->request;
    ConnWriter w(s, r, options, head->close_after);
    r.body = reader.OpenBody(w, head->expect_continue);
    if (!RunHandler(conn->fd, reader, w, r)) return;

    if (ShuttingDown()) w.SetCloseAfter();
    // The client still waits for "100 Continue" before it sends the body.
    const bool body_pending = !r.body->Finished() && !r.body->Failed();
    if (body_pending && head->expect_continue && !reader.ContinueSent()) w.SetCloseAfter();
    w.Finish();
    if (w.Failed() || w.CloseAfter() || reader.BodyFailed() || r.body->Failed()) return;
    if (!SkipUnread(*r.body) || ShuttingDown()) return;
  }
}

Server::Server(Handler handler, Options options) : s_(std::make_shared<Shared>()) {
  s_->handler = std::move(handler);
  s_->options = std::move(options);
  s_->logger = base::OrDefault(s_->options.logger);
  s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->threads == 0 && !s_->serving; });
  if (s_->listen_fd >= 0) {
    ::close(s_->listen_fd);
    s_->listen_fd = -1;
  }
  lk.unlock();
  ::close(s_->wake_fd);
}

base::Result<void> Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(base::Wrapf("listen tcp {}: {}", address, base::SyscallErr(std::string(op), err)));
  };
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrapf("listen tcp {}: {}", address, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = hp->port.empty() ? "0" : hp->port;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Errorf("listen tcp {}: lookup {}: {}", address, hp->host, ::gai_strerror(rc)));
  }
  // Go listens on the first IPv4 address of a name, and dual-stack for "".
  std::vector<addrinfo*> order;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if ((host == nullptr) == (a->ai_family == AF_INET6)) order.push_back(a);
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  }
  base::Result<void> result = base::Ok();
  int fd = -1;
  for (addrinfo* a : order) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      result = fail("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host == nullptr) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      result = fail("bind", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      result = fail("listen", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    result = base::Ok();
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return result;

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::lock_guard lk(s_->mu);
  if (s_->listen_fd >= 0) ::close(s_->listen_fd);
  s_->listen_fd = fd;
  s_->addr = PeerAddress(ss);
  return base::Ok();
}

std::string Server::Addr() const {
  std::lock_guard lk(s_->mu);
  return s_->addr;
}

std::size_t Server::Connections() const {
  std::lock_guard lk(s_->mu);
  return s_->conns.size();
}

base::Result<void> Server::Serve() {
  int lfd;
  {
    std::lock_guard lk(s_->mu);
    if (s_->shutting_down) return base::Fail(ErrServerClosed);
    if (s_->listen_fd < 0) return base::Fail(base::New("http: Serve called without a listener"));
    if (s_->serving) return base::Fail(base::New("http: Serve already running"));
    s_->serving = true;
    lfd = s_->listen_fd;
  }
  auto shared = s_;
  auto stop_serving = [&] {
    std::lock_guard lk(shared->mu);
    shared->serving = false;
    if (shared->listen_fd >= 0) {
      ::close(shared->listen_fd);
      shared->listen_fd = -1;
    }
    shared->cv.notify_all();
  };
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    {
      std::lock_guard lk(shared->mu);
      if (shared->shutting_down) break;
    }
    if (n <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: back off as Go does.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      shared->logger->Warn("http: Accept error; retrying", {{"err", base::SyscallErr("accept")}});
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<ConnState>();
    conn->fd = fd;
    uint64_t id;
    {
      std::lock_guard lk(shared->mu);
      if (shared->shutting_down) {
        ::close(fd);
        break;
      }
      id = ++shared->next_conn;
      shared->conns[id] = conn;
      ++shared->threads;
      shared->Changed();
    }
    std::string remote = PeerAddress(ss);
    auto finish = [shared, conn, id] {
      LingeringClose(conn->fd);
      std::lock_guard lk(shared->mu);
      shared->conns.erase(id);
      ::close(conn->fd);
      --shared->threads;
      shared->Changed();
    };
    try {
      std::thread([shared, conn, remote, finish] {
        shared->ServeConn(conn, remote);
        finish();
      }).detach();
    } catch (const std::system_error& e) {
      shared->logger->Error("http: cannot start connection thread", {{"err", std::string(e.what())}});
      finish();
    }
  }
  stop_serving();
  return base::Fail(ErrServerClosed);
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  std::unique_lock lk(s_->mu);
  s_->BeginShutdown();
  for (;;) {
    for (auto& [id, c] : s_->conns) {
      if (c->idle) s_->ShutConn(*c);
    }
    if (s_->conns.empty()) return base::Ok();
    const uint64_t seen = s_->generation;
    if (!base::WaitCond(ctx, lk, s_->cv, [&] { return s_->generation != seen; })) {
      for (auto& [id, c] : s_->conns) s_->ShutConn(*c);
      lk.unlock();
      s_->base_ctx.cancel();
      return base::Fail(ctx.Err());
    }
  }
}

void Server::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->BeginShutdown();
    for (auto& [id, c] : s_->conns) s_->ShutConn(*c);
  }
  s_->base_ctx.cancel();
}

}  // namespace mizo::httpserver
