#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++23 needs it first

#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/error.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace mizo::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kBufferBeforeChunking = 64 * 1024;
constexpr int64_t kMaxPostHandlerDiscard = 256 * 1024;

// Milliseconds until deadline for poll: -1 for none, 0 when passed.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until fd has the events or the deadline passes; false on timeout.
bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

// A connected socket as Beast's SyncReadStream, with deadlines.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}

  void SetReadDeadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t ReadInto(char* p, std::size_t n, error_code& ec) {
    for (;;) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd_, POLLIN, read_deadline_)) {
          ec = net::error::timed_out;
          return 0;
        }
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // Writes all of data; each wait for the socket may last write_timeout.
  base::Result<void> WriteAll(std::string_view data, std::chrono::nanoseconds write_timeout) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::optional<Clock::time_point> d;
        if (write_timeout.count() > 0) d = Clock::now() + write_timeout;
        if (!WaitFd(fd_, POLLOUT, d)) return base::Fail(base::New("write: i/o timeout"));
        continue;
      }
      return base::Fail(base::SyscallErr("write"));
    }
    return base::Ok();
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<Clock::time_point> read_deadline_;
};

std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool ValidFieldName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// Whether a comma-separated header (Connection) holds token.
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t c = rest.find(',');
      std::string_view t = rest.substr(0, c);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (base::EqualFoldASCII(t, token)) return true;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  return false;
}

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

// Watches the connections whose handlers are running and whose request was
// read whole, and calls their callback when the client closes or resets the
// connection. Like Go's background read, it stops watching a connection as
// soon as the client sends more (a pipelined request).
class Watcher {
 public:
  Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Watcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }

  uint64_t Add(int fd, std::function<void()> on_gone) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = ++next_;
    entries_[id] = Entry{fd, std::move(on_gone)};
    Wake();
    return id;
  }

  // After Remove the callback is not called; the watcher lets go of the
  // socket at its next turn (closing relies on shutdown, not on that).
  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    entries_.erase(id);
    Wake();
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      std::lock_guard lk(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;  // the handler has returned; fd may be reused
        char c;
        ssize_t k = ::recv(it->second.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k <= 0 && it->second.on_gone) it->second.on_gone();
        entries_.erase(it);
      }
    }
  }

  int wake_;
  std::mutex mu_;
  bool stop_ = false;                  // guarded by mu_
  uint64_t next_ = 0;                  // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

// Ends our side first and reads what the client still sends, briefly, so
// that closing with unread input does not reset the connection and destroy
// the answer before the client has read it (Go's closeWriteAndWait).
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char sink[8192];
  std::size_t total = 0;
  while (total < 256 * 1024) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLIN, deadline) &&
        Clock::now() < deadline) {
      continue;
    }
    break;
  }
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

  void ServeConn(const std::shared_ptr<ConnState>& conn, const std::string& remote);
  void WriteServerError(Stream& s, std::string_view status, std::string_view text);
};

namespace {

// The ResponseWriter of one request on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, const Request& r, const Options& o, bool close_after)
      : s_(s), r_(r), o_(o), head_(r.method == "HEAD"), close_after_(close_after) {}

  Header& Headers() override { return header_; }
  int Status() const override { return status_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200 && status != 101) return;  // informational answers are not supported
    status_ = status;
    sent_ = header_;
    auto cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) declared_ = v;
      else sent_.Del("Content-Length");
    }
  }

  base::Result<void> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return base::Fail(ErrBodyNotAllowed);
    if (!err_.has_value()) return base::Fail(err_.error());
    written_ += static_cast<int64_t>(data.size());
    if (declared_ >= 0 && written_ > declared_) {
      close_after_ = true;
      return base::Fail(base::New("http: wrote more than the declared Content-Length"));
    }
    if (head_) return base::Ok();
    if (!committed_) {
      buf_.append(data);
      if (buf_.size() > kBufferBeforeChunking) return Send(false);
      return base::Ok();
    }
    return SendBody(data);
  }

  base::Result<void> Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (!err_.has_value()) return base::Fail(err_.error());
    return Send(false);
  }

  // After the handler: sends what is left and ends the body.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!err_.has_value()) return;
    if (!committed_) {
      (void)Send(true);
    } else if (chunked_) {
      Record(s_.WriteAll("0\r\n\r\n", o_.write_timeout));
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_)) close_after_ = true;
  }

  bool Failed() const { return !err_.has_value(); }
  bool CloseAfter() const { return close_after_; }
  bool Committed() const { return committed_; }
  void SetCloseAfter() { close_after_ = true; }

 private:
  void Record(base::Result<void> r) {
    if (!r && err_.has_value()) {
      err_ = r;
      close_after_ = true;
    }
  }

  // Commits the header (when not yet done) and sends the buffer.
  base::Result<void> Send(bool final) {
    if (!committed_) {
      committed_ = true;
      std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_).empty()
                                                                      ? fmt::format("status code {}", status_)
                                                                      : std::string(StatusText(status_)));
      if (HasToken(sent_, "Connection", "close")) close_after_ = true;
      for (const auto& [k, v] : sent_.Fields()) {
        if (!ValidFieldName(k)) continue;
        if (base::EqualFoldASCII(k, "Transfer-Encoding") || base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Content-Length")) continue;
        h += k + ": " + Sanitize(v) + "\r\n";
      }
      if (!sent_.Has("Date")) {
        h += "Date: " + base::NowUTC().Format("Mon, 02 Jan 2006 15:04:05 GMT") + "\r\n";
      }
      if (BodyAllowed(status_)) {
        if (declared_ >= 0) {
          h += fmt::format("Content-Length: {}\r\n", declared_);
        } else if (final) {
          if (!head_ || written_ > 0) h += fmt::format("Content-Length: {}\r\n", written_);
        } else if (!head_) {
          if (r_.proto_major == 1 && r_.proto_minor >= 1) {
            chunked_ = true;
            h += "Transfer-Encoding: chunked\r\n";
          } else {
            close_after_ = true;
          }
        }
      }
      if (r_.body && !r_.body->Finished() && (r_.body->Failed() || UnreadTooLarge())) close_after_ = true;
      if (close_after_) h += "Connection: close\r\n";
      h += "\r\n";
      if (!chunked_ && !head_) {
        h += buf_;
        buf_.clear();
      }
      Record(s_.WriteAll(h, o_.write_timeout));
      if (!err_.has_value()) return err_;
    }
    if (!buf_.empty()) {
      std::string b = std::move(buf_);
      buf_.clear();
      return SendBody(b);
    }
    return base::Ok();
  }

  base::Result<void> SendBody(std::string_view data) {
    if (data.empty()) return base::Ok();
    if (chunked_) {
      Record(s_.WriteAll(fmt::format("{:x}\r\n", data.size()), o_.write_timeout));
      if (err_.has_value()) Record(s_.WriteAll(data, o_.write_timeout));
      if (err_.has_value()) Record(s_.WriteAll("\r\n", o_.write_timeout));
    } else {
      Record(s_.WriteAll(data, o_.write_timeout));
    }
    return err_;
  }

  // The unread rest of the body is too much to skip after the handler.
  bool UnreadTooLarge() const {
    if (r_.content_length < 0) return false;  // chunked: try to skip it
    return r_.content_length - r_.body->BytesRead() > kMaxPostHandlerDiscard;
  }

  Stream& s_;
  const Request& r_;
  const Options& o_;
  Header header_;
  Header sent_;
  int status_ = 0;
  bool head_;
  bool close_after_;
  bool committed_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Result<void> err_;
};

std::string ExpectContinueLine() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

}  // namespace

void Server::Shared::WriteServerError(Stream& s, std::string_view status, std::string_view text) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
  for (const auto& [k, v] : options.error_header.Fields()) {
    if (ValidFieldName(k)) out += k + ": " + Sanitize(v) + "\r\n";
  }
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  (void)s.WriteAll(out, options.write_timeout);
}

void Server::Shared::ServeConn(const std::shared_ptr<ConnState>& conn, const std::string& remote) {
  Stream s(conn->fd);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request.
    if (buf.size() == 0) {
      {
        std::lock_guard lk(mu);
        if (shutting_down) return;
        conn->idle = true;
        Changed();
      }
      auto wait = first ? options.read_header_timeout : options.idle_timeout;
      std::optional<Clock::time_point> d;
      if (wait.count() > 0) d = Clock::now() + wait;
      if (!WaitFd(conn->fd, POLLIN, d)) return;
    }
    {
      std::lock_guard lk(mu);
      conn->idle = false;
      Changed();
    }
    first = false;

    http::request_parser<http::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes + 4096, UINT32_MAX)));
    // Limits are the Body's; boost::none here trips a comparison bug of Beast 1.74.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (options.read_header_timeout.count() > 0) s.SetReadDeadline(Clock::now() + options.read_header_timeout);
    else s.SetReadDeadline(std::nullopt);
    http::read_header(s, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};  // body bytes behind the header
    if (ec) {
      // A client that goes away, stalls or stops mid-header is dropped
      // silently; a malformed request is answered.
      const bool parse_error = &ec.category() == &error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::header_limit) {
        WriteServerError(s, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (parse_error) {
        WriteServerError(s, "400 Bad Request", "400 Bad Request");
      }
      return;
    }

    auto& msg = p.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.request_uri = std::string(msg.target());
    r.proto_major = static_cast<int>(msg.version() / 10);
    r.proto_minor = static_cast<int>(msg.version() % 10);
    r.proto = fmt::format("HTTP/{}.{}", r.proto_major, r.proto_minor);
    for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.remote_addr = remote;

    auto hosts = r.header.Values("Host");
    std::string target = r.request_uri;
    std::string_view bad;
    if (hosts.size() > 1) bad = "too many Host headers";
    if (!hosts.empty()) r.host = hosts[0];
    // Absolute form: the authority is the host.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() > scheme.size() && base::EqualFoldASCII(std::string_view(target).substr(0, scheme.size()), scheme)) {
        std::string rest = target.substr(scheme.size());
        std::size_t slash = rest.find_first_of("/?");
        r.host = rest.substr(0, slash);
        target = slash == std::string::npos ? "/" : rest.substr(slash);
        if (target[0] == '?') target = "/" + target;
      }
    }
    if (bad.empty() && hosts.empty() && r.proto_major == 1 && r.proto_minor >= 1 && r.host.empty()) {
      bad = "missing required Host header";
    }
    if (bad.empty() && target != "*" && (target.empty() || target[0] != '/')) bad = "invalid request URI";
    if (bad.empty() && !SetTarget(r, target)) bad = "invalid request URI";
    if (target == "*") r.path = "*";
    if (!bad.empty()) {
      WriteServerError(s, "400 Bad Request", fmt::format("400 Bad Request: {}", bad));
      return;
    }
    const std::string expect = r.header.Get("Expect");
    bool expect_continue = false;
    if (!expect.empty()) {
      if (base::EqualFoldASCII(expect, "100-continue") && r.proto_major == 1 && r.proto_minor >= 1) {
        expect_continue = true;
      } else {
        WriteServerError(s, "417 Expectation Failed", "");
        return;
      }
    }
    r.content_length = p.chunked() ? -1 : static_cast<int64_t>(p.content_length().value_or(0));

    bool close_after = HasToken(r.header, "Connection", "close") ||
                       (r.proto_major == 1 && r.proto_minor == 0 && !HasToken(r.header, "Connection", "keep-alive")) ||
                       r.proto_major < 1;
    // HTTP/1.0 keep-alive needs a known length on every answer; keep it simple.
    if (r.proto_major == 1 && r.proto_minor == 0) close_after = true;

    ConnWriter w(s, r, options, close_after);
    bool continue_sent = false;
    bool body_error = false;
    auto body_source = [&](char* out, std::size_t n) -> base::Result<std::size_t> {
      if (p.is_done()) return 0;
      if (expect_continue && !continue_sent) {
        continue_sent = true;
        if (!w.Committed()) {
          if (auto sent = s.WriteAll(ExpectContinueLine(), options.write_timeout); !sent) {
            body_error = true;
            return base::Fail(sent.error());
          }
        }
      }
      if (options.body_read_timeout.count() > 0) s.SetReadDeadline(Clock::now() + options.body_read_timeout);
      else s.SetReadDeadline(std::nullopt);
      for (;;) {
        auto& b = p.get().body();
        b.data = out;
        b.size = n;
        error_code rec;
        http::read_some(s, buf, p, rec);
        if (rec == http::error::need_buffer) rec = {};
        std::size_t got = n - p.get().body().size;
        if (rec) {
          body_error = true;
          if (rec == net::error::timed_out) return base::Fail(base::New("read: i/o timeout"));
          if (rec == net::error::eof || rec == http::error::partial_message) {
            return base::Fail(base::New("unexpected EOF"));
          }
          return base::Fail(base::Errorf("http: {}", rec.message()));
        }
        if (got > 0 || p.is_done()) return got;
      }
    };
    r.body = std::make_shared<Body>(body_source);
    r.body->SetLimit(options.max_body_bytes);
    if (p.is_done()) {
      // No body: a zero read marks it finished at once.
      char none;
      (void)r.body->Read(&none, 1);
    }

    auto rctx = base::WithCancel(base_ctx.ctx);
    r.ctx = rctx.ctx;
    uint64_t watch = 0;
    auto start_watch = [&] {
      if (watch == 0 && buf.size() == 0) watch = watcher.Add(conn->fd, rctx.cancel);
    };
    if (r.body->Finished()) start_watch();
    else r.body->OnFinished(start_watch);

    bool faulted = false;
    try {
      handler(w, r);
    } catch (const std::exception& e) {
      faulted = true;
      logger->Error("http: panic serving", {{"remote", remote}, {"err", std::string(e.what())}});
    } catch (...) {
      faulted = true;
      logger->Error("http: panic serving", {{"remote", remote}, {"err", std::string("unknown exception")}});
    }
    watcher.Remove(watch);
    rctx.cancel();
    if (faulted) return;  // as Go does: the connection is dropped without an answer

    {
      std::lock_guard lk(mu);
      if (shutting_down) w.SetCloseAfter();
    }
    if (!r.body->Finished() && !r.body->Failed()) {
      if (expect_continue && !continue_sent) w.SetCloseAfter();
    }
    w.Finish();
    if (w.Failed() || w.CloseAfter() || body_error || r.body->Failed()) return;
    if (!r.body->Finished()) {
      // Skip what the handler left unread, within bounds, to reach the next request.
      char skip[8192];
      int64_t skipped = 0;
      while (!r.body->Finished()) {
        r.body->SetLimit(-1);
        auto n = r.body->Read(skip, sizeof skip);
        if (!n) return;
        skipped += static_cast<int64_t>(*n);
        if (skipped > kMaxPostHandlerDiscard) return;
      }
    }
    {
      std::lock_guard lk(mu);
      if (shutting_down) return;
    }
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
