/*
 * Checks the port guard against real loopback listeners that give a canned answer or none. A small
 * server accepts connections on its own thread, and each case compares the returned message with
 * the one built for its port and name. The guard connects twice when a port is taken, first for a
 * bare connection test and then for the health request, so the server must cope with a connection
 * that brings no request. Further cases cover free ports and addresses without a usable port, for
 * which the message must be empty.
 */
#include "cmd/mizo/service/portguard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mizo::cmd {
namespace {

// A loopback listener on a free port, served by one thread. With a reply it
// answers every request with it; without one it accepts and stays silent.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is bound with port 0, so the system picks a free port and getsockname reads back
    // which one it was.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
      // Leaves the port at 0 and the thread unstarted, which is why the destructor asks whether it
      // can be joined.
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    // The order matters: the serving thread uses the listening socket and held_ without a lock, so
    // it has to be stopped and joined before the sockets are closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ regularly; a blocking accept would keep the
      // destructor waiting in join.
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!reply_) {
        // Closing it would end the client's wait early; kept open, the connection makes the guard
        // run into its own time limit.
        held_.push_back(c);  // accepted, never answered
        continue;
      }
      // Read the request head; the bare connection test closes without one.
      std::string request;
      char buf[1024];
      // The head may arrive in several pieces, so reading goes on until the blank line, an end of
      // the stream or 1 s without data.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) != 1) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The connection test leaves request empty and gets no answer. Checking the path also proves
      // that the guard asks for /health: any other request would go unanswered and change the
      // reported name.
      if (request.starts_with("GET /health ")) {
        // MSG_NOSIGNAL keeps a client that has already gone from ending the test process with
        // SIGPIPE.
        [[maybe_unused]] ssize_t n = ::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // used by the serving thread only
  std::thread thread_;
};

// Lets the system choose a port and closes the socket again without ever listening, so a
// connection to that port finds no listener.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Spells the message out here and does not take it from the guard, so a change of its wording
// fails the tests.
std::string Taken(int port, const std::string& name) {
  return "port " + std::to_string(port) + " je zauzet (" + name +
         "); zatvorite taj proces ili postavite drugi bindAddress u config.json";
}

TEST(ForeignListener, Listeners) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // nullopt: a silent TCP listener
    std::string want_name;             // "" for no message
  };
  // The identity must stand at the start of the Server value: with a version after it the listener
  // is recognised, with "x-" before it the listener is foreign. The status code plays no part, and
  // an interim 100 answer is passed over in favour of the final one.
  const std::vector<Case> cases = {
      {"other HTTP server", "HTTP/1.1 200 OK\r\nServer: nginx/1.24.0\r\nContent-Length: 2\r\n\r\nok", "nginx/1.24.0"},
      {"header name in any case, 404 still an answer",
       "HTTP/1.1 404 Not Found\r\nserver:   Apache  \r\nContent-Length: 0\r\n\r\n", "Apache"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\nServer: early\r\n\r\nHTTP/1.1 200 OK\r\nServer: final\r\n\r\n",
       "final"},
      {"this service", "HTTP/1.1 200 OK\r\nServer: TamrikOrvexMIZO/1.4\r\nContent-Length: 0\r\n\r\n", ""},
      {"prefix must lead", "HTTP/1.1 200 OK\r\nServer: x-TamrikOrvexMIZO\r\nContent-Length: 0\r\n\r\n",
       "x-TamrikOrvexMIZO"},
      {"no Server header", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "drugi proces"},
      {"empty Server header", "HTTP/1.1 200 OK\r\nServer:\r\nContent-Length: 0\r\n\r\n", "drugi proces"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "drugi proces"},
      {"silent listener", std::nullopt, "drugi proces"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new listener for each case, destroyed at the end of the round, so that no answer or held
    // connection carries over.
    LoopbackServer server(tc.reply);
    std::string got = ForeignListener("0.0.0.0:" + std::to_string(server.port()));  // host is not used
    EXPECT_EQ(got, tc.want_name.empty() ? "" : Taken(server.port(), tc.want_name));
  }
}

// An empty result also covers addresses that cannot be checked: no port, an empty port after the
// colon, a number above 65535 and an empty string.
TEST(ForeignListener, FreeOrPortlessAddressIsFree) {
  EXPECT_EQ(ForeignListener("127.0.0.1:" + std::to_string(FreePort())), "");
  EXPECT_EQ(ForeignListener("localhost"), "");
  EXPECT_EQ(ForeignListener("127.0.0.1:"), "");
  EXPECT_EQ(ForeignListener("127.0.0.1:99999"), "");
  EXPECT_EQ(ForeignListener(""), "");
}

}  // namespace
}  // namespace mizo::cmd
