// One HTTP request as a handler sees it, and its streamed body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/httpserver/header.h"

namespace mizo::httpserver {

// A body read past its limit (Go's *http.MaxBytesError):
// "http: request body too large". The server closes the connection after
// answering such a request.
class BodyTooLargeError : public base::ErrorRecord {
 public:
  explicit BodyTooLargeError(int64_t limit) : Limit(limit) {}
  std::string Message() const override { return "http: request body too large"; }
  int64_t Limit;
};

// A body read ended by the server: the client sent the body too slowly
// while a new client waited at the connection cap. The server has answered
// 408 itself (unless the answer had begun) and closes the connection.
inline const base::Error& ErrBodyTooSlow = *new base::Error(base::New("http: request body too slow"));

// A body read refused by the server: the bodies of other requests in
// progress fill its memory budget. The server has answered 503 itself
// (unless the answer had begun) and closes the connection.
inline const base::Error& ErrBodyBudgetFull =
    *new base::Error(base::New("http: request bodies in progress fill the server's memory budget"));

// The request body, read from the connection as the handler asks for it
// (chunked bodies decoded). With a limit set, at most that many bytes are
// handed out and a body that goes on fails with BodyTooLargeError, whatever
// the framing. Reading sends "100 Continue" first when the client asked for
// it. Not for concurrent use: it belongs to the handler of its request.
class Body {
 public:
  // Fills up to n bytes of buf; 0 means the end of the body.
  using Source = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

  explicit Body(Source source) : source_(std::move(source)) {}
  static std::shared_ptr<Body> FromString(std::string data);

  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Up to n bytes (n > 0); 0 at the end of the body.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // The rest of the body.
  base::Result<std::string> ReadAll();

  // Go's http.MaxBytesReader on this body; negative means no limit. Set it
  // before reading.
  void SetLimit(int64_t limit) { limit_ = limit; }
  int64_t Limit() const { return limit_; }

  // The end of the body was read.
  bool Finished() const { return finished_; }
  // A read failed (too large, connection lost, malformed chunking).
  bool Failed() const { return failed_; }
  int64_t BytesRead() const { return read_; }

  // Called once when the end of the body has been read.
  void OnFinished(std::function<void()> fn) { on_finished_ = std::move(fn); }

 private:
  base::Result<std::size_t> ReadSource(char* buf, std::size_t n);

  Source source_;
  int64_t limit_ = -1;
  int64_t read_ = 0;
  bool finished_ = false;
  bool too_large_ = false;
  bool failed_ = false;
  std::function<void()> on_finished_;
};

struct Request {
  std::string method;
  std::string request_uri;  // the request target as sent
  std::string path;         // decoded path (Go's URL.Path)
  std::string raw_path;     // the path as sent when it is not Path's default encoding, else ""
  std::string raw_query;    // after "?", as sent
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // the Host header (or the authority of an absolute target)
  std::string remote_addr;  // the peer as "ip:port" ("[ip6]:port")
  int64_t content_length = 0;  // -1 when unknown (chunked)
  std::shared_ptr<Body> body;  // never null in requests the server makes
  // Ends when the client goes away, when the handler has returned, or when
  // the server is closed.
  base::Context ctx;

  // Set by the router.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // Go's URL.EscapedPath: the form routing cleans and compares.
  std::string EscapedPath() const;
  // The value of wildcard {name} of the matched pattern, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
};

// A request as the server would hand it to a handler, for tests (Go's
// httptest.NewRequest): target is a path with an optional query, the remote
// address "192.0.2.1:1234" and the Host "example.com" unless set after.
// Throws std::invalid_argument for a target that is no valid path.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

// Sets path, raw_path and raw_query from a request target in origin form
// ("/a/b?x"); fails for a malformed %-escape.
base::Result<void> SetTarget(Request& r, std::string_view target);

}  // namespace mizo::httpserver
