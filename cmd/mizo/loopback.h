// Plain HTTP GETs of the command-line tools to the service on this machine
// (`status`, `support snapshot`).
//
// The address is the service's configured bind address, so a proxy named in
// the environment (http_proxy, ALL_PROXY) is never used: a loopback call
// must reach this machine's service or fail. The time limit covers the whole
// exchange, connection and body included. Safe from any thread; each call
// has its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::cmd {

struct LoopbackResponse {
  int status = 0;     // the final response's status code
  std::string body;   // at most the caller's max_body bytes
  bool cut = false;   // the body went on beyond max_body
};

// "http://" + bind_address + path; an empty host (":5000") means 127.0.0.1.
std::string LoopbackURL(std::string_view bind_address, std::string_view path);

// GET path from the service at bind_address. Reads at most max_body bytes
// of the body and then ends the exchange; that is not an error. A failure
// to connect, send or read within timeout is the error
//   Get "URL": <what went wrong>
base::Result<LoopbackResponse> LoopbackGet(std::string_view bind_address, std::string_view path,
                                           std::chrono::milliseconds timeout, std::size_t max_body);

}  // namespace mizo::cmd
