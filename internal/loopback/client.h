// The programs' HTTP client for the service on this machine: the tools'
// calls, the start-up check of the port, the tray.
//
// Each exchange opens its own connection and closes it afterwards, and never
// goes through a proxy named in the environment (http_proxy, ALL_PROXY): a
// loopback call must reach this machine's service or fail. Time limits do
// not use signals and the sockets are close-on-exec, so any thread may call
// and a program started later inherits nothing. Stateless; a program with
// threads runs curl_global_init before they start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/errors.h"

namespace mizo::loopback {

// Each caller's figures.
struct Limits {
  base::Duration Total;      // the whole exchange, connection and body included
  base::Duration Connect{};  // connecting alone; 0 leaves it to Total
  std::size_t MaxBody = 0;   // body bytes kept; 0 ends the exchange with the head
  bool IPv4Only = false;     // connect over IPv4, whatever the host resolves to
};

struct Response {
  int Status = 0;      // the final answer's status code
  std::string Server;  // the final answer's first Server header
  std::string Body;    // at most MaxBody bytes
  bool Cut = false;    // the body went on beyond MaxBody; the exchange ended there
};

class Client {
 public:
  explicit Client(Limits limits) : limits_(limits) {}

  // A body longer than MaxBody is cut there, which is not an error. A
  // failure to connect, send or read within the limits is the error
  //   Get "URL": <what went wrong>
  // whose one cause is what went wrong.
  base::Result<Response> Get(std::string_view url) const;
  // POST with an empty body and the given Content-Type; its error reads
  // Post "URL": <what went wrong>.
  base::Result<Response> PostEmpty(std::string_view url, std::string_view content_type) const;

 private:
  base::Result<Response> exchange(std::string_view op, std::string_view url, std::string_view content_type) const;

  const Limits limits_;
};

}  // namespace mizo::loopback
