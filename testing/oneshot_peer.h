// A loopback HTTP peer for tests of the programs' HTTP calls: it answers its
// first connection with a fixed reply once the request head is in, or, with
// an empty reply, holds the connection open without a word until it is
// destroyed.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace mizo::testing {

class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a waiting accept
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Request() const { return request_; }  // after the client has returned

 private:
  void Serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    conn_ = conn;
    if (conn < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (reply_.empty()) {
      while (::read(conn, buf, sizeof buf) > 0) {
      }
      return;
    }
    (void)!::write(conn, reply_.data(), reply_.size());
    ::shutdown(conn, SHUT_WR);
  }

  std::string reply_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};  // set by the serving thread
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

inline std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace mizo::testing
