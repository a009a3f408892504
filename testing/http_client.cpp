/*
 * Opens a blocking TCP socket, writes request bytes to it and parses the answers out of one
 * growing buffer, buf_. Read and WaitClosed take new bytes through fill, which waits for input up
 * to a deadline and appends what one recv gives. Read cuts what it has parsed off the front of
 * buf_, so the start of a following pipelined answer stays there for the next Read. Fetch strings
 * Dial, Send and Read together for a single request.
 */
#include "testing/http_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/url.h"

namespace mizo::testing {

using Clock = std::chrono::steady_clock;

base::Result<TestConn> TestConn::Dial(std::string_view address) {
  auto hp = MIZO_TRY(base::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Errorf("dial {}: {}", address, ::gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Saved first, since the cleanup calls below may change errno.
    int e = errno;
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return base::Fail(base::SyscallErr("connect", e));
  }
  ::freeaddrinfo(res);
  return TestConn(fd);
}

TestConn::~TestConn() { Close(); }

void TestConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so a second Close or the destructor does nothing.
  fd_ = -1;
}

void TestConn::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes the close drop unsent data and send RST in place of FIN; it
  // has to be set before Close.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void TestConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

base::Result<void> TestConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the test process. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallErr("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// Success means at least one new byte in buf_. The end of the stream also counts as a failure, but
// it sets eof_, by which callers tell it from a timeout.
base::Result<void> TestConn::fill(Clock::time_point deadline) {
  if (eof_) return base::Fail(base::New("unexpected EOF"));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // A negative time would make poll wait forever, so a passed deadline is caught before the call.
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return base::Fail(base::New("timeout"));
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) return base::Fail(base::SyscallErr("recv"));
  if (n == 0) {
    eof_ = true;
    return base::Fail(base::New("unexpected EOF"));
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return base::Ok();
}

bool TestConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!buf_.empty()) return false;
  while (!eof_) {
    auto r = fill(deadline);
    // Only an orderly end sets eof_; a timeout or a recv error gives false.
    if (!r) return eof_;
    if (!buf_.empty()) return false;
  }
  return true;
}

base::Result<ClientResponse> TestConn::Read(bool head, std::chrono::milliseconds timeout) {
  // One deadline covers the head and the body together.
  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) MIZO_TRY_VOID(fill(deadline));
  ClientResponse resp;
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  resp.StatusLine = head_text.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, with the three status digits at offset 9.
  if (resp.StatusLine.size() < 12) return base::Fail(base::Errorf("bad status line {}", resp.StatusLine));
  resp.Status = std::atoi(resp.StatusLine.substr(9, 3).c_str());
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      resp.Headers.Add(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // These answers end at the head even if they carry a Content-Length; waiting for a body would
  // run into the timeout.
  if (head || resp.Status < 200 || resp.Status == 204 || resp.Status == 304) return resp;
  if (auto cl = resp.Headers.Get("Content-Length"); !cl.empty()) {
    std::size_t n = std::strtoull(cl.c_str(), nullptr, 10);
    while (buf_.size() < n) MIZO_TRY_VOID(fill(deadline));
    resp.Body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else if (resp.Headers.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      while ((end = buf_.find("\r\n")) == std::string::npos) MIZO_TRY_VOID(fill(deadline));
      // For "5\r\nhello\r\n", end is 1 and n is 5: 1 + 2 + 5 + 2 = 10 bytes are needed and the
      // data starts at offset 3. strtoull stops at the first non-hex character, so a chunk
      // extension is ignored.
      std::size_t n = std::strtoull(buf_.substr(0, end).c_str(), nullptr, 16);
      while (buf_.size() < end + 2 + n + 2) MIZO_TRY_VOID(fill(deadline));
      resp.Body += buf_.substr(end + 2, n);
      buf_.erase(0, end + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    while (fill(deadline)) {
    }
    // The loop above ends on any failed fill; without eof_ the body may be cut short.
    if (!eof_) return base::Fail(base::New("timeout reading body to EOF"));
    resp.Body = std::move(buf_);
    buf_.clear();
  }
  return resp;
}

base::Result<ClientResponse> Fetch(std::string_view address, std::string_view method, std::string_view target,
                                   std::string_view headers, std::string_view body) {
  auto c = MIZO_TRY(TestConn::Dial(address));
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, headers);
  // A POST without a body still sends "Content-Length: 0".
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: close\r\n\r\n";
  req += body;
  MIZO_TRY_VOID(c.Send(req));
  return c.Read(method == "HEAD");
}

}  // namespace mizo::testing
