// A raw HTTP/1.1 client for tests: sends bytes exactly as given (so tests
// can send malformed, pipelined or unclean requests) and parses answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/httpserver/header.h"

namespace mizo::testing {

struct ClientResponse {
  int Status = 0;
  std::string StatusLine;
  httpserver::Header Headers;
  std::string Body;
};

class TestConn {
 public:
  // Connects to "host:port".
  static base::Result<TestConn> Dial(std::string_view address);
  TestConn(TestConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TestConn& operator=(TestConn&&) = delete;
  ~TestConn();

  base::Result<void> Send(std::string_view bytes);
  // Reads one answer (an interim "100 Continue" is an answer of its own).
  // A HEAD answer has no body.
  base::Result<ClientResponse> Read(bool head = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server closes the connection; false on timeout or when
  // more bytes arrive first.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Shuts down the sending side only (a half-close).
  void CloseWrite();
  void Close();
  // Closes with a reset instead of an orderly end (SO_LINGER 0).
  void Reset();

 private:
  explicit TestConn(int fd) : fd_(fd) {}
  base::Result<void> fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a new connection: method, target and extra header lines
// ("Name: value\r\n" each); Host "127.0.0.1" and Content-Length are added.
base::Result<ClientResponse> Fetch(std::string_view address, std::string_view method, std::string_view target,
                                   std::string_view headers = {}, std::string_view body = {});

}  // namespace mizo::testing
