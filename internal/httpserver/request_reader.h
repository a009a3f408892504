// Reads the requests of one server connection in turn: each head, checked
// as Go's server checks it, then its body as the handler asks for it.
// Internal to the server; owned by the connection's thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/httpserver/body_budget.h"
#include "internal/httpserver/body_rate.h"
#include "internal/httpserver/conn_writer.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/stream.h"

namespace mizo::httpserver {

// A request head as read, before its body is opened.
struct RequestHead {
  Request request;  // without body
  bool expect_continue = false;
  // The client asked to end the connection after this request, or cannot
  // keep it (HTTP/1.0).
  bool close_after = false;
};

// Why no head was read. With a status the server answers ("400 Bad
// Request", text); without one the client went away, stalled or stopped
// mid-head and is dropped silently.
struct HeadFailure {
  std::string status;
  std::string text;
};

class RequestReader {
 public:
  // s, o, progress and budget must outlive the reader, which publishes the
  // pace of each body in progress and ends the body once progress.Cut is
  // set. Each body's share of budget is taken before its bytes are read; a
  // wait for room ends with server_ctx.
  RequestReader(Stream& s, const Options& o, BodyProgress& progress, BodyBudget& budget,
                base::Context server_ctx);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Bytes after the last request (a pipelined one) have been read already.
  bool Buffered() const;

  // Reads and checks the next head within read_header_timeout.
  std::expected<RequestHead, HeadFailure> ReadHead(const std::string& remote);

  // The body of the request whose head was read last, with the default
  // limit. Its first read sends "100 Continue" when the client asked for it
  // and w has not begun the answer. w must outlive the body's reads.
  std::shared_ptr<Body> OpenBody(ConnWriter& w, bool expect_continue);

  // The handler of the current request has returned: its share of the
  // budget goes back, and later reads of its body (skipping what it left)
  // take none.
  void HandlerDone();

  // Whether "100 Continue" went out for the current request.
  bool ContinueSent() const { return continue_sent_; }
  // A read of the current body failed on the connection (not on a limit):
  // the connection cannot carry another request.
  bool BodyFailed() const { return body_failed_; }

 private:
  struct Parser;
  base::Result<std::size_t> ReadBody(ConnWriter& w, bool expect_continue, char* out, std::size_t n);

  // The request was cut: answer 408 where still possible, fail the read.
  base::Result<std::size_t> Cut(ConnWriter& w);
  // Grows the current body's share of the budget to want bytes (within the
  // body's limit); false when there is no room.
  bool Reserve(int64_t want);
  // No room in the budget: answer 503 where still possible, fail the read.
  base::Result<std::size_t> Refuse(ConnWriter& w);

  Stream& s_;
  const Options& o_;
  BodyProgress& progress_;
  const base::Context server_ctx_;
  BodyShare share_;
  // The current request's body: OpenBody's, alive while its reads run.
  Body* body_ = nullptr;
  int64_t declared_ = 0;  // its Content-Length; -1: chunked
  bool handler_done_ = false;
  std::unique_ptr<Parser> p_;
  bool continue_sent_ = false;
  bool body_failed_ = false;
};

// Skips what the handler left unread of body, within kMaxPostHandlerDiscard;
// true when the body's end was reached.
bool SkipUnread(Body& body);

}  // namespace mizo::httpserver
