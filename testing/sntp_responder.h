// A loopback SNTP responder for tests: replies built from chosen
// timestamps, served on a free 127.0.0.1 UDP port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"

namespace mizo::testing {

using Bytes = std::vector<uint8_t>;
inline constexpr int64_t kNTPEpochOffset = 2208988800;

// Writes t as an NTP timestamp. The fraction is rounded up, so that the
// client's truncating decode gives back t's exact nanosecond.
inline void PutTimestamp(Bytes& b, std::size_t at, const base::Time& t) {
  const auto secs = static_cast<uint32_t>(t.Unix() + kNTPEpochOffset);
  const uint64_t frac = ((static_cast<uint64_t>(t.Nanosecond()) << 32) + 999999999) / 1000000000;
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<uint8_t>(frac >> (24 - 8 * i));
}

// A server reply: mode, stratum, receive time T2 and transmit time T3.
inline Bytes Reply(int mode, int stratum, const base::Time& t2, const base::Time& t3, std::size_t size = 48) {
  Bytes b(48, 0);
  b[0] = static_cast<uint8_t>(0x20 | mode);  // version 4
  b[1] = static_cast<uint8_t>(stratum);
  PutTimestamp(b, 32, t2);
  PutTimestamp(b, 40, t3);
  b.resize(size);
  return b;
}

// A one-shot SNTP responder on a free loopback UDP port: it records the
// first datagram and answers it with what `answer` returns (nothing: stay
// silent).
class SNTPResponder {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;

  explicit SNTPResponder(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SNTPResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  Bytes Request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes req(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      if (auto reply = answer_(req)) {
        ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Bytes request_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace mizo::testing
