// What a handler answers through, the handler type, and Go's small
// response helpers (http.Error, http.NotFound, http.Redirect).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/httpserver/header.h"
#include "internal/httpserver/request.h"

namespace mizo::httpserver {

// Go's http.ErrBodyNotAllowed: a body written with status 1xx, 204 or 304.
inline const base::Error& ErrBodyNotAllowed =
    *new base::Error(base::New("http: request method or response status code does not allow body"));

// Go's http.ResponseWriter. Headers set after WriteHeader (or the first
// Write) have no effect; a second WriteHeader is ignored. Header values are
// sent with every CR and LF turned into a blank, so no value can split the
// header. Used by one handler at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, after WriteHeader(200) when no status was written.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Sends what is buffered to the client now (headers included).
  virtual base::Result<void> Flush() = 0;
  // The status written so far, 0 before WriteHeader.
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;
// A layer: takes the next handler, returns the wrapping one.
using Middleware = std::function<Handler(Handler next)>;

// Go's http.StatusText; "" for codes it does not know.
std::string_view StatusText(int code);

// Go's http.Error: text/plain, nosniff, the text and a line end.
void Error(ResponseWriter& w, std::string_view text, int code);
// Go's http.NotFound: 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect for a path on this server (url begins with "/").
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Records a response in memory (Go's httptest.ResponseRecorder).
class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  int Status() const override { return code; }

  int code = 0;
  // The headers as they stood when the status was written.
  Header sent_header;
  std::string body;
  bool flushed = false;

 private:
  Header header_;
};

}  // namespace mizo::httpserver
