// The ResponseWriter of one request on a server connection, and the answers
// the server writes itself. Internal to the server.
//
// An answer is buffered up to kBufferBeforeChunking and then sent with
// Content-Length; a larger or flushed one is chunked (HTTP/1.1) or ends with
// the connection (HTTP/1.0). A write error is kept: later writes fail with
// it, and the connection is closed after the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/httpserver/header.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/stream.h"

namespace mizo::httpserver {

inline constexpr std::size_t kBufferBeforeChunking = 64 * 1024;
// At most this much of a body the handler left unread is skipped to reach
// the connection's next request; beyond it the connection is closed.
inline constexpr int64_t kMaxPostHandlerDiscard = 256 * 1024;

// s, r and o must outlive the writer; used by the request's handler and then
// by the connection thread, never at the same time.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, const Request& r, const Options& o, bool close_after)
      : s_(s), r_(r), o_(o), head_(r.method == "HEAD"), close_after_(close_after) {}

  Header& Headers() override { return header_; }
  int Status() const override { return status_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;

  // After the handler: sends what is left and ends the body.
  void Finish();

  // The server answers in the handler's place (a request cut short): an
  // answer with status ("408 Request Timeout") and text, as WriteServerError
  // writes it, unless one has begun. Either way the handler's later writes
  // fail with why and the connection closes after the request. extra are
  // fields of that answer besides the configured error headers.
  void Preempt(std::string_view status, std::string_view text, const base::Error& why, const Header& extra = {});

  bool Failed() const { return !err_.has_value(); }
  bool CloseAfter() const { return close_after_; }
  bool Committed() const { return committed_; }
  void SetCloseAfter() { close_after_ = true; }

 private:
  void Record(base::Result<void> r);
  // Commits the header (when not yet done) and sends the buffer.
  base::Result<void> Send(bool final);
  base::Result<void> SendBody(std::string_view data);
  // The unread rest of the body is too much to skip after the handler.
  bool UnreadTooLarge() const;

  Stream& s_;
  const Request& r_;
  const Options& o_;
  Header header_;
  Header sent_;
  int status_ = 0;
  bool head_;
  bool close_after_;
  bool committed_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Result<void> err_;
};

// An answer the server writes itself to a request no handler sees: status
// ("400 Bad Request"), the configured error headers and extra, text; the
// connection is to be closed after it.
void WriteServerError(Stream& s, const Options& o, std::string_view status, std::string_view text,
                      const Header& extra = {});

}  // namespace mizo::httpserver
