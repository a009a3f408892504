// A connected, non-blocking socket as the server's connection threads use
// it: Beast's SyncReadStream with a read deadline, whole writes bounded by a
// write timeout, and the lingering close. Internal to the server; one
// connection thread owns each Stream, which does not own the descriptor.
#pragma once

#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++23 needs it first

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "internal/base/errors.h"

namespace mizo::httpserver {

using Clock = std::chrono::steady_clock;

// Waits until fd has events or the deadline passes; false on timeout. Other
// poll failures return true so that the next call on fd reports them.
bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline);

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}

  // Every later read fails with timed_out once d has passed; none: no limit.
  void SetReadDeadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of data; each wait for the socket may last write_timeout.
  base::Result<void> WriteAll(std::string_view data, std::chrono::nanoseconds write_timeout);

  int fd() const { return fd_; }

 private:
  std::size_t ReadInto(char* p, std::size_t n, boost::system::error_code& ec);

  int fd_;
  std::optional<Clock::time_point> read_deadline_;
};

// Ends our side first and reads what the client still sends, briefly, so
// that closing with unread input does not reset the connection and destroy
// the answer before the client has read it (Go's closeWriteAndWait). Does
// not close fd.
void LingeringClose(int fd);

}  // namespace mizo::httpserver
