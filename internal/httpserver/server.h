// A synchronous HTTP/1.1 server: one thread per client connection, the
// requests of a connection served in turn (pipelined requests included).
//
// Requests are parsed with Boost.Beast; bodies are streamed to the handler
// as it reads them (Body), with "100 Continue" sent on the first read when
// the client asked for it. Each request carries a Context that ends when the
// client goes away (a reset or failed connection noticed while the handler
// runs), when the handler returns, or when the server is closed. A client
// that only shuts down its sending side (a half-close) has not gone: it gets
// the whole answer. One that closes without a reset cannot be told from it
// and is noticed only when the answer's write fails.
//
// Responses up to a buffer's size go out with Content-Length; larger or
// flushed ones are chunked (HTTP/1.1) or end with the connection (HTTP/1.0).
// A HEAD request gets the headers a GET would get and no body. Malformed
// requests are answered by the server itself with the configured error
// headers, and the connection is closed: 400 (bad syntax, Host or target),
// 431 (a head over max_header_bytes, or one field name or value over 65,533
// bytes), 417 (an Expect other than 100-continue), 501 (a Transfer-Encoding
// other than a single "chunked").
//
// Limits: the whole request header must arrive within read_header_timeout,
// a kept-alive connection may wait idle_timeout for its next request, and a
// body read or a response write that makes no progress for
// body_read_timeout / write_timeout fails and closes the connection.
//
// Memory: the bodies that handlers read at once are bounded together by
// max_body_bytes_in_flight; a request past it is answered 503 with
// Retry-After and no more of its body is read, so that clients which send
// large bodies and stall cannot exhaust memory below the connection cap.
//
// Connections: at most max_connections are open at once. At that cap, once
// a new client waits, the connection idle longest (waiting for its first or
// next request) is closed to admit it; nothing is closed before. With none
// idle, the request whose body the client sends most slowly, below
// min_body_rate, is cut: it is answered "408 Request Timeout" unless its
// answer has begun, its body reads fail with ErrBodyTooSlow, and its
// connection closes. Other requests in progress are never cut, so when
// every connection is busy with them new clients wait in the listen backlog
// until one ends.
//
// Faults: an exception from a handler drops its connection without an
// answer (as Go's server does after a panic); one anywhere else on a
// connection's thread, the accept loop or the client watcher is logged and
// ends at most that connection. None ends the process.
//
// Thread safety: Listen, then Serve on one thread; Shutdown and Close may be
// called from any thread, also from inside a handler (Shutdown then waits
// for that request too, so call it from a thread of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/httpserver/header.h"
#include "internal/httpserver/response.h"

namespace mizo::httpserver {

// Serve's result after Shutdown or Close (Go's http.ErrServerClosed).
inline const base::Error& ErrServerClosed = *new base::Error(base::New("http: Server closed"));

// The least pace of a request body, counted over the time the server waits
// for it: below Bytes per Per, once it has waited Grace, the request may be
// cut at the connection cap. Bytes 0: never cut. A POS sends an
// invoice of a few kilobytes in milliseconds; a client that has sent less
// than 1 KiB per 10 s after 10 s of waiting holds a connection rather than
// sending a request.
struct MinBodyRate {
  int64_t Bytes = 1024;
  std::chrono::nanoseconds Per = std::chrono::seconds(10);
  std::chrono::nanoseconds Grace = std::chrono::seconds(10);
};

struct Options {
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds body_read_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Request line and header fields together (Go's DefaultMaxHeaderBytes).
  std::size_t max_header_bytes = 1 << 20;
  // Default body limit of every request (Body::SetLimit); routes may set
  // their own. Negative: none.
  int64_t max_body_bytes = -1;
  // Bytes of request bodies that handlers may be reading at once, all
  // connections together; 0 or less: no bound. A request takes its share
  // (its declared length within its body limit, or a chunked body's bytes
  // as they come) at its first body read and gives it back when its handler
  // returns. One that finds no room waits up to a few seconds, only while it
  // holds none, and is then answered "503 Service Unavailable" with
  // Retry-After; its connection closes.
  int64_t max_body_bytes_in_flight = int64_t{256} << 20;
  // Open connections at most; 0: the open-file limit (RLIMIT_NOFILE, read
  // when Serve starts) less a reserve for the files handlers open (a quarter
  // of the limit, at most 256), and no more than 10,000. Up to 32 closed
  // connections may still hold their descriptors while new ones are
  // admitted; they come out of the reserve.
  std::size_t max_connections = 0;
  MinBodyRate min_body_rate;
  // Fields added to the answers that the server writes itself, which no
  // handler sees (malformed requests).
  Header error_header;
  // Where faults of handlers are reported; null means the default logger.
  std::shared_ptr<base::Logger> logger;
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Closes the server and waits for its connection threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (":port" for every interface; port 0
  // picks a free one). Errors read as Go's: "listen tcp ADDR: bind: address
  // already in use".
  base::Result<void> Listen(std::string_view address);
  // The bound address, "127.0.0.1:5000"; "" before Listen.
  std::string Addr() const;

  // Accepts connections until Shutdown or Close, then fails with
  // ErrServerClosed; other failures (no listener) are returned at once.
  base::Result<void> Serve();

  // Go's Shutdown: stops accepting, closes idle connections, lets requests
  // in progress finish (their connections close after the response) and
  // returns when none is left. When ctx ends first, the remaining
  // connections are closed, their requests' contexts end, and ctx's error is
  // returned.
  base::Result<void> Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection at once.
  void Close();

  // Open client connections (for tests and diagnostics).
  std::size_t Connections() const;
  // Bytes of the budget of max_body_bytes_in_flight that requests hold now
  // (for tests and diagnostics).
  int64_t BodyBytesInFlight() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace mizo::httpserver
