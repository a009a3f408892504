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
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/fdlimit.h"
#include "internal/base/url.h"
#include "internal/httpserver/body_budget.h"
#include "internal/httpserver/body_rate.h"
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

// Connections at most when the open-file limit leaves room for more: each
// is a thread, and a shop's POS programs need far fewer.
constexpr std::size_t kMaxConnections = 10'000;
// Descriptors kept free of connections for the files handlers open (tax
// rates, state, logs, audit packages, their folders) and the card and
// TaxCore connections: a quarter of the limit, at most this.
constexpr uint64_t kDescriptorReserve = 256;
// Evicted connections that may still hold their descriptors (taken from the
// reserve) while new ones are admitted.
constexpr std::size_t kClosingSlack = 32;
// The least wait before the bodies are sampled again, so that one kept just
// at the minimum rate does not spin the accept loop.
constexpr std::chrono::milliseconds kMinResample{20};

std::size_t ConnectionCap(const Options& o) {
  if (o.max_connections > 0) return o.max_connections;
  const uint64_t limit = base::OpenFileLimit();
  const uint64_t room = limit - std::min(kDescriptorReserve, limit / 4);
  return static_cast<std::size_t>(std::clamp<uint64_t>(room, 1, kMaxConnections));
}

// Logs a fault on a thread's top level; a failing logger is ignored, as
// nothing may leave the thread.
}  // namespace

struct ConnState {
  int fd = -1;
  bool idle = false;        // guarded by Shared::mu: waiting for a next request
  bool shut = false;        // guarded by Shared::mu: ::shutdown was called
  Clock::time_point idle_since;  // guarded by Shared::mu
  // Its thread's own; body.Cut is set under Shared::mu, and a connection
  // shut or cut counts once in Shared::closing.
  BodyProgress body;
};

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  Shared(Handler h, Options o)
      : handler(std::move(h)),
        options(std::move(o)),
        logger(base::OrDefault(options.logger)),
        watcher(logger),
        body_budget(options.max_body_bytes_in_flight) {}

  const Handler handler;
  const Options options;
  const std::shared_ptr<base::Logger> logger;
  base::CancelableContext base_ctx = base::WithCancel(base::Background());
  Watcher watcher;
  BodyBudget body_budget;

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
  std::size_t closing = 0;     // guarded by mu; entries of conns already shut
  std::chrono::milliseconds accept_backoff{0};  // the accept loop's own

  void Changed() {  // mu held
    ++generation;
    cv.notify_all();
  }

  // Refuses new connections: wakes the accept loop, or closes the listener
  // when nobody serves it.
  void BeginShutdown() {  // mu held
    shutting_down = true;
    cv.notify_all();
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
      if (!c.body.Cut.load()) ++closing;
    }
  }

  // Ends the request whose body c reads: shutting the reading side wakes
  // the read, which sees the flag; the writing side stays for the 408.
  void CutConn(ConnState& c) {  // mu held
    if (c.shut || c.body.Cut.load()) return;
    c.body.Cut.store(true);
    ::shutdown(c.fd, SHUT_RD);
    ++closing;
  }

  bool ShuttingDown() const {
    std::lock_guard lk(mu);
    return shutting_down;
  }

  bool AwaitSlot(std::size_t cap, int lfd);
  bool ClientWaiting(int lfd) const;
  bool EvictIdle();  // mu held
  std::optional<std::chrono::nanoseconds> CutSlowBody();  // mu held
  void AcceptOne(int lfd);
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
    if (!conn.idle) {  // accepted connections are idle from the accept on
      conn.idle = true;
      conn.idle_since = Clock::now();
    }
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
  } catch (...) {
    faulted = true;
    base::LogPanic("http: panic serving", std::current_exception(), {{"remote", r.remote_addr}}, logger.get());
  }
  // Draining after the handler must not start a watch of this request.
  r.body->OnFinished(nullptr);
  watcher.Remove(watch);
  rctx.cancel();
  return !faulted;
}

void Server::Shared::ServeConn(const std::shared_ptr<ConnState>& conn, const std::string& remote) {
  Stream s(conn->fd);
  RequestReader reader(s, options, conn->body, body_budget, base_ctx.ctx);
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
    reader.HandlerDone();

    if (ShuttingDown()) w.SetCloseAfter();
    // The client still waits for "100 Continue" before it sends the body.
    const bool body_pending = !r.body->Finished() && !r.body->Failed();
    if (body_pending && head->expect_continue && !reader.ContinueSent()) w.SetCloseAfter();
    w.Finish();
    if (w.Failed() || w.CloseAfter() || reader.BodyFailed() || r.body->Failed()) return;
    if (!SkipUnread(*r.body) || ShuttingDown()) return;
  }
}

Server::Server(Handler handler, Options options)
    : s_(std::make_shared<Shared>(std::move(handler), std::move(options))) {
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

int64_t Server::BodyBytesInFlight() const { return s_->body_budget.InUse(); }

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
  const std::size_t cap = ConnectionCap(s_->options);
  for (;;) {
    try {
      if (!s_->AwaitSlot(cap, lfd)) break;
      pollfd fds[2] = {{lfd, POLLIN, 0}, {s_->wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (s_->ShuttingDown()) break;
      if (n > 0) s_->AcceptOne(lfd);
    } catch (...) {
      base::LogPanic("http: accept loop fault", std::current_exception(), {{"remote", ""}}, s_->logger.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::lock_guard lk(s_->mu);
  s_->serving = false;
  if (s_->listen_fd >= 0) {
    ::close(s_->listen_fd);
    s_->listen_fd = -1;
  }
  s_->cv.notify_all();
  return base::Fail(ErrServerClosed);
}

// Waits until one more connection fits under cap. At the cap, once a client
// waits in the listen backlog (lfd), the connection idle longest is closed
// to make room (an idle POS connection is cheap to reopen, a refused POS is
// not); with none idle, a request whose body trickles in below the minimum
// rate is cut, since such a request would otherwise hold its slot for as
// long as its client likes. Nothing is closed before a client waits: a
// connection just accepted is idle until its request arrives. Other
// requests in progress are never cut: with only those, the new client waits
// in the backlog until a connection ends. False when the server is shutting
// down.
bool Server::Shared::AwaitSlot(std::size_t cap, int lfd) {
  std::unique_lock lk(mu);
  for (;;) {
    if (shutting_down) return false;
    // Connections already shut are on their way out: a few of them may
    // still hold their descriptors while new ones are admitted, so that a
    // flood does not wait for each evicted thread in turn.
    const std::size_t live = conns.size() - closing;
    if (live < cap && closing <= kClosingSlack) return true;
    if (live < cap) {
      cv.wait(lk);
      continue;
    }
    if (!ClientWaiting(lfd)) {
      // Only a client in the backlog (or shutting down) changes what to do
      // at the cap; a connection ending is noticed once one arrives.
      lk.unlock();
      pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      (void)::poll(fds, 2, -1);
      lk.lock();
      continue;
    }
    if (EvictIdle()) continue;
    auto resample = CutSlowBody();
    if (!resample) continue;
    if (*resample == std::chrono::nanoseconds::max()) {
      cv.wait(lk);
    } else {
      // A body that has sent much is far from too slow; a new one may begin
      // meanwhile and become too slow after the grace.
      const auto most = std::max<std::chrono::nanoseconds>(options.min_body_rate.Grace, kMinResample);
      cv.wait_for(lk, std::clamp<std::chrono::nanoseconds>(*resample, kMinResample, most));
    }
  }
}

bool Server::Shared::ClientWaiting(int lfd) const {
  pollfd waiting{lfd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

// Cuts the slowest body below the minimum rate; none when it did.
// Otherwise how long until the first body could become too slow (max:
// never, only a change of the connections matters).
std::optional<std::chrono::nanoseconds> Server::Shared::CutSlowBody() {
  const auto& rate = options.min_body_rate;
  const auto now = Clock::now();
  std::vector<ConnState*> candidates;
  std::vector<BodySample> samples;
  candidates.reserve(conns.size());
  samples.reserve(conns.size());
  auto until = std::chrono::nanoseconds::max();
  for (auto& [id, c] : conns) {
    if (c->shut || c->body.Cut.load()) continue;
    candidates.push_back(c.get());
    samples.push_back(Sample(c->body, now));
    until = std::min(until, UntilTooSlow(samples.back(), rate));
  }
  const auto slowest = SlowestBody(samples, rate);
  if (!slowest) return until;
  CutConn(*candidates[*slowest]);
  return std::nullopt;
}

bool Server::Shared::EvictIdle() {
  std::vector<ConnState*> idle;
  for (auto& [id, c] : conns) {
    if (c->idle && !c->shut) idle.push_back(c.get());
  }
  std::sort(idle.begin(), idle.end(), [](ConnState* a, ConnState* b) { return a->idle_since < b->idle_since; });
  for (ConnState* c : idle) {
    // Bytes already waiting: its next request has begun.
    char b;
    if (::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    ShutConn(*c);
    return true;
  }
  return false;
}

void Server::Shared::AcceptOne(int lfd) {
  auto& backoff = accept_backoff;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
    // Out of descriptors or memory: back off as Go does.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
    logger->Warn("http: Accept error; retrying", {{"err", base::SyscallErr("accept")}});
    std::this_thread::sleep_for(backoff);
    return;
  }
  backoff = std::chrono::milliseconds(0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<ConnState> conn;
  std::string remote;
  try {
    conn = std::make_shared<ConnState>();
    remote = PeerAddress(ss);
  } catch (...) {
    ::close(fd);
    throw;
  }
  conn->fd = fd;
  uint64_t id;
  {
    std::lock_guard lk(mu);
    if (shutting_down) {
      ::close(fd);
      return;
    }
    id = ++next_conn;
    // Waiting for its first request from now, not from when its thread
    // first runs: otherwise a later connection could pass for the one idle
    // longest and be evicted in its place.
    conn->idle = true;
    conn->idle_since = Clock::now();
    conns[id] = conn;
    ++threads;
    Changed();
  }
  auto shared = shared_from_this();
  auto finish = [shared, conn, id] {
    LingeringClose(conn->fd);
    std::lock_guard lk(shared->mu);
    if (conn->shut || conn->body.Cut.load()) --shared->closing;
    shared->conns.erase(id);
    ::close(conn->fd);
    --shared->threads;
    shared->Changed();
  };
  try {
    std::thread([shared, conn, remote, finish] {
      try {
        shared->ServeConn(conn, remote);
      } catch (...) {
        base::LogPanic("http: connection fault", std::current_exception(), {{"remote", remote}},
                       shared->logger.get());
      }
      try {
        finish();
      } catch (...) {
        base::LogPanic("http: connection close fault", std::current_exception(), {{"remote", remote}},
                       shared->logger.get());
      }
    }).detach();
  } catch (const std::system_error&) {
    base::LogPanic("http: cannot start connection thread", std::current_exception(), {{"remote", remote}},
                   logger.get());
    finish();
  }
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
