// Pieces of the analyzer trace layer, exposed for tests. The layer itself
// (Server::Impl::traceMiddleware) records each exchange of the POS-facing API
// while a trace session records, without changing what the client gets
// except for the "X-MIZO-Trace-Id" header.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace mizo::api {

// The traced part of the API: paths that begin with "/api/v3/" as sent
// (letter case significant), except the diagnostic and report endpoints.
bool shouldTrace(std::string_view path);

// Whether a request for path reaches the PIN endpoint or was meant to: the
// path, cut at its first ";", "#" or "?", cleaned as Go's path.Clean does
// and lower-cased, is "/api/v3/pin". Its body is never written to a trace.
bool isPINPath(std::string_view path);

// Whether a body reads as a PIN, whatever the path it was sent to: the PIN
// endpoint's own reader (parsePIN) finds a PIN of digits in it, or it is a
// JSON object whose top level names a "pin" member in any letter case, also
// when the object is cut short or malformed after that member. Such a body
// is never written to a trace.
bool isPINBody(std::string_view body);

// 16 lower-case hexadecimal digits from the system's secure random source.
std::string traceID();

// The request headers a trace keeps: Content-Type, Content-Length,
// RequestId, Accept and User-Agent, each with its first value when not
// empty.
std::map<std::string, std::string> safeHeaders(const httpserver::Request& r);

// The official code of a refused answer's body: a bare JSON string, or the
// first code of the first model-state entry that has any; "" otherwise.
std::string officialCodeFromBody(std::string_view body);

// A response writer that passes everything on and keeps the status and the
// first `cap` bytes of the body. Used by one handler at a time.
class CaptureWriter : public httpserver::ResponseWriter {
 public:
  CaptureWriter(httpserver::ResponseWriter& w, std::size_t cap) : w_(w), cap_(cap) {}

  httpserver::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }

  // The status the handler set; 200 once it wrote a body without one; 0
  // when it wrote nothing.
  int status() const { return status_; }
  const std::string& body() const { return buf_; }

 private:
  httpserver::ResponseWriter& w_;
  const std::size_t cap_;
  int status_ = 0;
  std::string buf_;
};

}  // namespace mizo::api
