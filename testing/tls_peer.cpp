/*
 * Runs a small HTTPS server on loopback for tests. Start builds the TLS context and the listening
 * socket, then an accept thread gives each connection a serving thread of its own. There Conn
 * turns decrypted bytes into requests, and the answer comes from the built-in token route or from
 * the test's handler. One mutex covers the stop flag, the token settings, the request log and the
 * lists of sockets and threads; the counters are atomics. Stop wakes blocked threads by shutting
 * their sockets down and joins the acceptor first, so no serving thread can be added while the
 * rest are joined.
 */
#include "testing/tls_peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace mizo::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// UTC now plus d in RFC 3339.
std::string ExpiryIn(std::chrono::seconds d) {
  // A negative d gives a time already past, for a token that is expired when issued.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + d);
  std::tm tm{};
  // Several serving threads may be here at once; gmtime would share one static result between
  // them.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Counts ClientHellos: the server's own HelloRequest runs a handshake of
// its own in OpenSSL's state machine, which is no handshake with the client.
int CountHandshake(SSL* ssl, int*, void* counter) {
  // All connections share one SSL_CTX and therefore this one counter, so it is raised atomically.
  if (SSL_client_hello_isv2(ssl) == 0 && counter != nullptr) ++*static_cast<std::atomic<int>*>(counter);
  // The callback only observes; success lets the handshake go on.
  return SSL_CLIENT_HELLO_SUCCESS;
}

// One connection's reader: bytes not yet consumed stay in buf.
class Conn {
 public:
  explicit Conn(SSL* ssl) : ssl_(ssl) {}

  // The next request, or false at the end of the stream or on an error.
  bool Read(PeerRequest* req) {
    std::size_t end;
    // The search covers the whole buffer again after each Fill, so a blank line split over two
    // reads is still found.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    // head and the views cut from it point into buf_. What is needed must be copied into req
    // before buf_ is erased or filled again.
    std::string_view head(buf_.data(), end);
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // The first and last spaces bound the target: "GET /a?b HTTP/1.1" gives sp1 = 3 and sp2 = 8,
    // so the target is the 4 characters from 4. With a single space both are equal and the line is
    // refused.
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req->Method = std::string(line.substr(0, sp1));
    req->Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    // Without header lines line_end is npos, and npos + 2 would wrap to 1 and parse the request
    // line as a header.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t eol = rest.find("\r\n");
      std::string_view h = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(h.substr(0, colon));
      std::string value(Trim(h.substr(colon + 1)));
      // Must come before name and value are moved from. A value that does not parse leaves length
      // unchanged, so the body is empty unless an earlier header set it.
      if (EqualFold(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), length);
      req->Headers.emplace_back(std::move(name), std::move(value));
    }
    // Drops the head and its 4-byte terminator. buf_ may already hold some or all of the body, and
    // whatever lies beyond the body stays for the next Read.
    buf_.erase(0, end + 4);
    while (buf_.size() < length) {
      if (!Fill()) return false;
    }
    req->Body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int, so one call is given at most 1 << 20 bytes. Empty data skips the
      // loop and counts as written.
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A server-initiated renegotiation, driven to its end: the client's
  // handshake arrives while it waits for the answer.
  bool Renegotiate() {
    if (SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) return false;
    // With auto-retry on, SSL_read would finish the handshake and then block for application data,
    // while the client is itself waiting for the answer. With it off, SSL_read returns after
    // handshake records and the loop can check whether the renegotiation is done.
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    bool ok = true;
    while (SSL_renegotiate_pending(ssl_) == 1) {
      char c[4096];
      const int n = SSL_read(ssl_, c, sizeof c);
      if (n > 0) {
        // Application data that arrives in between belongs to a later request, so it is kept for
        // Read.
        buf_.append(c, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
        ok = false;
        break;
      }
    }
    // Restored on failure too, because Fill takes any result of 0 or less as the end of the
    // connection.
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    return ok;
  }

 private:
  bool Fill() {
    char c[16384];
    const int n = SSL_read(ssl_, c, sizeof c);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

  // Not owned: Serve holds the SSL in a unique_ptr declared before the Conn, so it outlives it.
  SSL* ssl_;
  std::string buf_;
};

}  // namespace

std::string PeerRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> PeerRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& h : Headers) out.push_back(h.first);
  return out;
}

base::Result<std::unique_ptr<TLSPeer>> TLSPeer::Start(const TestCA& server_ca, const Certificate& client_ca,
                                                      Handler handler) {
  // The constructor is private, so make_unique cannot be used. On an early return the destructor
  // calls Stop, which copes with a missing listener or thread.
  std::unique_ptr<TLSPeer> peer(new TLSPeer());
  peer->handler_ = std::move(handler);
  auto key = MIZO_TRY(NewECKey());
  auto cert = MIZO_TRY(server_ca.Issue(key.get(), {.subject = {{"CN", "127.0.0.1"}},
                                                   .ext_key_usage = {"serverAuth"},
                                                   .extensions = {},
                                                   .ip_addresses = {"127.0.0.1"}}));
  peer->ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX* ctx = peer->ctx_.get();
  // Both limits are TLS 1.2 because TLS 1.3 has no renegotiation. The store is what verifies
  // client certificates; the client CA list only names the issuer in the request sent to the
  // client.
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), client_ca.get()) != 1 ||
      SSL_CTX_add_client_CA(ctx, client_ca.get()) != 1) {
    // The error queue belongs to the thread; leftovers could mislead a later SSL_get_error on the
    // caller's thread.
    ERR_clear_error();
    return base::Fail(base::New("TLS peer: server context"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Without cache and tickets no session is resumed, so every connection makes a full handshake
  // with a client certificate.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_client_hello_cb(ctx, CountHandshake, &peer->handshakes_);

  peer->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (peer->listener_ < 0 || ::bind(peer->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(peer->listener_, 16) != 0 ||
      ::getsockname(peer->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::SyscallErr("TLS peer: listen"));
  }
  peer->port_ = ntohs(addr.sin_port);
  // Started last, since the threads read ctx_, handler_ and listener_ without the lock. The raw
  // pointer stays valid when the unique_ptr is returned, as only the pointer moves.
  peer->acceptor_ = std::thread([p = peer.get()] { p->AcceptLoop(); });
  return peer;
}

TLSPeer::~TLSPeer() { Stop(); }

std::string TLSPeer::URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

void TLSPeer::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  token_lifetime_ = lifetime;
}

void TLSPeer::SetTokenStatus(int status) {
  std::lock_guard lock(mu_);
  token_status_ = status;
}

std::vector<PeerRequest> TLSPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TLSPeer::Stop() {
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Set under the same lock as the shutdowns: a connection accepted meanwhile is either in
    // open_fds_ and shut down here, or closed by AcceptLoop when it sees the flag.
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, since Serve needs mu_ to finish and would
    // deadlock.
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  // Closed only after the joins, so the descriptor number cannot be reused while accept4 may still
  // be using it.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

bool TLSPeer::Delay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, true when stopping, hence the negation. The predicate
  // also catches a stop that came before the wait.
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void TLSPeer::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++connections_;
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TLSPeer::Serve(int fd) {
  // An exception leaving a thread function, for example from the handler, would terminate the
  // whole test process.
  try {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (ssl && SSL_accept(ssl.get()) == 1) {
      Conn conn(ssl.get());
      PeerRequest req;
      while (conn.Read(&req)) {
        {
          std::lock_guard lock(mu_);
          // Logged before answering, so a test that has its answer finds the request in Received.
          received_.push_back(req);
        }
        PeerAnswer answer;
        const std::string path = req.Target.substr(0, req.Target.find('?'));
        if (req.Method == "GET" && path == "/api/v3/sdc/token") {
          ++token_fetches_;
          std::chrono::seconds lifetime;
          {
            std::lock_guard lock(mu_);
            lifetime = token_lifetime_;
            answer.Status = token_status_;
          }
          answer.Body = answer.Status != 200 ? "refused"
                                             : fmt::format(R"({{"token":"tok-{}","expiresAt":"{}"}})",
                                                           token_fetches_.load(), ExpiryIn(lifetime));
        } else {
          ++requests_;
          // Called without mu_, so a handler may use the peer's setters and Received. Handlers of
          // different connections can run at the same time.
          answer = handler_(req);
        }
        if (answer.Drop) break;
        if (answer.HeadDelay.count() > 0 && !Delay(answer.HeadDelay)) break;
        bool ok = true;
        for (int i = 0; i < answer.Renegotiations && ok; ++i) ok = conn.Renegotiate();
        if (!ok) break;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", answer.Status,
                                       Reason(answer.Status), answer.ContentType, answer.Body.size());
        for (const auto& [name, value] : answer.Headers) head += name + ": " + value + "\r\n";
        head += answer.Close ? "Connection: close\r\n\r\n" : "\r\n";
        if (!conn.Write(head) || !conn.Write(answer.Body) || answer.Close) break;
        // Read appends to Headers, so reusing the old request would carry its headers into the
        // next one.
        req = PeerRequest{};
      }
      SSL_shutdown(ssl.get());
    }
  } catch (...) {
    // A test peer: a failed connection ends, the peer goes on.
  }
  ERR_clear_error();
  std::lock_guard lock(mu_);
  // Removed from the list before closing and under one lock, so Stop cannot shut down a number the
  // kernel has given to another socket.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace mizo::testing
