/*
 * Socket reads and writes that look blocking to the caller but carry time limits. Each call tries
 * recv or send first and falls back to poll through WaitFd only on EAGAIN, so the limits take
 * effect only on a non-blocking descriptor. Reads run against the absolute read_deadline_, while
 * writes get a relative timeout.
 */
#include "internal/httpserver/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace mizo::httpserver {

namespace {

// Milliseconds until deadline for poll: -1 for none, 0 when passed.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounds up so 0.4 ms left polls for 1 ms instead of returning early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

}  // namespace

bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    // POLLERR and POLLHUP also land here, so true means "retry the call", not "data is ready".
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

// ec is written only on failure; n must be positive, since a zero-length recv would look like eof.
std::size_t Stream::ReadInto(char* p, std::size_t n, boost::system::error_code& ec) {
  for (;;) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_, POLLIN, read_deadline_)) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      continue;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

base::Result<void> Stream::WriteAll(std::string_view data, std::chrono::nanoseconds write_timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::optional<Clock::time_point> d;
      // The limit restarts at each stall: with 5 s, a peer accepting bytes every 4 s never times
      // out. Zero or less waits indefinitely.
      if (write_timeout.count() > 0) d = Clock::now() + write_timeout;
      if (!WaitFd(fd_, POLLOUT, d)) return base::Fail(base::New("write: i/o timeout"));
      continue;
    }
    return base::Fail(base::SyscallErr("write"));
  }
  return base::Ok();
}

// Drains input after the FIN because closing a TCP socket with unread data can send a reset that
// discards the response in flight. Does not close fd.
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

}  // namespace mizo::httpserver
