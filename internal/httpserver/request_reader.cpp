#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++23 needs it first

#include "internal/httpserver/request_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/base/strings.h"

namespace mizo::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The longest field name or value: what Beast's own field store could hold,
// so that no field accepted before is refused now.
constexpr std::size_t kMaxFieldBytes = 65533;

// Beast's request parser with our own field store: each field goes into
// the Request's Header as it is parsed, so that a field is a bound checked
// here (Beast's own store throws std::length_error for one over 64 KiB), and
// the body is parsed into the window the reader gives.
class RequestParser : public http::basic_parser<true> {
 public:
  Request& request() { return r_; }

  // Body bytes go to out, at most n of them; Filled tells how many came.
  void SetWindow(char* out, std::size_t n) {
    out_ = out;
    left_ = n;
    filled_ = 0;
  }
  std::size_t Filled() const { return filled_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    r_.method = std::string(method);
    r_.request_uri = std::string(target);
    r_.proto_major = version / 10;
    r_.proto_minor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    r_.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // As Beast's buffer_body: need_buffer once the window is full.
  std::size_t Put(beast::string_view in, error_code& ec) {
    const std::size_t k = std::min(left_, in.size());
    if (k > 0) std::memcpy(out_ + filled_, in.data(), k);
    filled_ += k;
    left_ -= k;
    if (k < in.size()) ec = http::error::need_buffer;
    return k;
  }

  Request r_;
  char* out_ = nullptr;
  std::size_t left_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

struct RequestReader::Parser {
  beast::flat_buffer buf;
  std::optional<RequestParser> p;
};

namespace {

void SetDeadline(Stream& s, std::chrono::nanoseconds timeout) {
  if (timeout.count() > 0) s.SetReadDeadline(Clock::now() + timeout);
  else s.SetReadDeadline(std::nullopt);
}

// The Host and target checks of Go's server; sets r.host and r's path.
// Returns what is wrong, or "".
std::string_view CheckTarget(Request& r) {
  auto hosts = r.header.Values("Host");
  std::string target = r.request_uri;
  std::string_view bad;
  if (hosts.size() > 1) bad = "too many Host headers";
  if (!hosts.empty()) r.host = hosts[0];
  // Absolute form: the authority is the host.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        base::EqualFoldASCII(std::string_view(target).substr(0, scheme.size()), scheme)) {
      std::string rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      r.host = rest.substr(0, slash);
      target = slash == std::string::npos ? "/" : rest.substr(slash);
      if (target[0] == '?') target = "/" + target;
    }
  }
  if (bad.empty() && hosts.empty() && r.proto_major == 1 && r.proto_minor >= 1 && r.host.empty()) {
    bad = "missing required Host header";
  }
  if (bad.empty() && target != "*" && (target.empty() || target[0] != '/')) bad = "invalid request URI";
  if (bad.empty() && !SetTarget(r, target)) bad = "invalid request URI";
  if (target == "*") r.path = "*";
  return bad;
}

}  // namespace

RequestReader::RequestReader(Stream& s, const Options& o, BodyProgress& progress, BodyBudget& budget,
                             base::Context server_ctx)
    : s_(s),
      o_(o),
      progress_(progress),
      server_ctx_(std::move(server_ctx)),
      share_(budget),
      p_(std::make_unique<Parser>()) {}

RequestReader::~RequestReader() = default;

bool RequestReader::Buffered() const { return p_->buf.size() > 0; }

std::expected<RequestHead, HeadFailure> RequestReader::ReadHead(const std::string& remote) {
  continue_sent_ = false;
  body_failed_ = false;
  share_.Release();
  body_ = nullptr;
  handler_done_ = false;
  progress_.Bytes.store(0, std::memory_order_relaxed);
  progress_.WaitedNs.store(0, std::memory_order_relaxed);
  auto& p = p_->p.emplace();
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o_.max_header_bytes + 4096, UINT32_MAX)));
  // Limits are the Body's; boost::none here trips a comparison bug of Beast 1.74.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  SetDeadline(s_, o_.read_header_timeout);
  error_code ec;
  http::read_header(s_, p_->buf, p, ec);
  if (ec == http::error::need_buffer) ec = {};  // body bytes behind the header
  if (ec) {
    if (ec == http::error::header_limit) {
      return std::unexpected(HeadFailure{"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"});
    }
    const bool parse_error = &ec.category() == &error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return std::unexpected(HeadFailure{"400 Bad Request", "400 Bad Request"});
    return std::unexpected(HeadFailure{});
  }

  RequestHead head;
  Request& r = head.request;
  r = std::move(p.request());
  r.proto = fmt::format("HTTP/{}.{}", r.proto_major, r.proto_minor);
  r.remote_addr = remote;
  // Chunked is the only transfer coding this server decodes; Beast would
  // read any other as no body at all.
  if (auto codings = r.header.Values("Transfer-Encoding");
      !codings.empty() && (codings.size() > 1 || !base::EqualFoldASCII(codings[0], "chunked"))) {
    return std::unexpected(HeadFailure{"501 Not Implemented", "Unsupported transfer encoding"});
  }
  if (std::string_view bad = CheckTarget(r); !bad.empty()) {
    return std::unexpected(HeadFailure{"400 Bad Request", fmt::format("400 Bad Request: {}", bad)});
  }
  const std::string expect = r.header.Get("Expect");
  if (!expect.empty()) {
    if (!base::EqualFoldASCII(expect, "100-continue") || r.proto_major != 1 || r.proto_minor < 1) {
      return std::unexpected(HeadFailure{"417 Expectation Failed", ""});
    }
    head.expect_continue = true;
  }
  r.content_length = p.chunked() ? -1 : static_cast<int64_t>(p.content_length().value_or(0));
  declared_ = r.content_length;
  head.close_after = HasToken(r.header, "Connection", "close") ||
                     (r.proto_major == 1 && r.proto_minor == 0 && !HasToken(r.header, "Connection", "keep-alive")) ||
                     r.proto_major < 1;
  // HTTP/1.0 keep-alive needs a known length on every answer; keep it simple.
  if (r.proto_major == 1 && r.proto_minor == 0) head.close_after = true;
  return head;
}

std::shared_ptr<Body> RequestReader::OpenBody(ConnWriter& w, bool expect_continue) {
  auto body = std::make_shared<Body>(
      [this, &w, expect_continue](char* out, std::size_t n) { return ReadBody(w, expect_continue, out, n); });
  body->SetLimit(o_.max_body_bytes);
  body_ = body.get();
  if (p_->p->is_done()) {
    // No body: a zero read marks it finished at once.
    char none;
    (void)body->Read(&none, 1);
  }
  return body;
}

void RequestReader::HandlerDone() {
  share_.Release();
  handler_done_ = true;
}

bool RequestReader::Reserve(int64_t want) {
  if (handler_done_ || body_ == nullptr) return true;
  if (const int64_t limit = body_->Limit(); limit >= 0) want = std::min(want, limit);
  if (share_.TryGrowTo(want)) return true;
  if (share_.Held() > 0) return false;
  auto wait = base::WithTimeout(server_ctx_, kBodyBudgetWait);
  const bool got = share_.GrowTo(wait.ctx, want);
  wait.cancel();
  return got;
}

base::Result<std::size_t> RequestReader::Refuse(ConnWriter& w) {
  body_failed_ = true;
  Header retry;
  retry.Set("Retry-After", std::to_string(kBodyBudgetRetryAfterSeconds));
  w.Preempt("503 Service Unavailable", "503 Service Unavailable: too many request bodies in progress",
            ErrBodyBudgetFull, retry);
  return base::Fail(ErrBodyBudgetFull);
}

base::Result<std::size_t> RequestReader::Cut(ConnWriter& w) {
  body_failed_ = true;
  w.Preempt("408 Request Timeout", "408 Request Timeout", ErrBodyTooSlow);
  return base::Fail(ErrBodyTooSlow);
}

base::Result<std::size_t> RequestReader::ReadBody(ConnWriter& w, bool expect_continue, char* out, std::size_t n) {
  auto& p = *p_->p;
  if (p.is_done()) return 0;
  if (progress_.Cut.load()) return Cut(w);
  // A declared length is taken whole at once, so that no request is refused
  // halfway through its body; a chunked one as its bytes come, after the
  // read, once a byte more has room. Before "100 Continue": a client refused
  // need not send its body at all.
  if (!Reserve(declared_ >= 0 ? declared_ : body_->BytesRead() + 1)) return Refuse(w);
  if (expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (!w.Committed()) {
      if (auto sent = s_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", o_.write_timeout); !sent) {
        body_failed_ = true;
        return base::Fail(sent.error());
      }
    }
  }
  SetDeadline(s_, o_.body_read_timeout);
  // The time this read waits for the client counts against its pace.
  const int64_t wait_start = std::max<int64_t>(1, Clock::now().time_since_epoch().count());
  progress_.WaitStartNs.store(wait_start, std::memory_order_relaxed);
  struct EndWait {
    BodyProgress& progress;
    int64_t start;
    ~EndWait() {
      const int64_t now = Clock::now().time_since_epoch().count();
      progress.WaitedNs.fetch_add(std::max<int64_t>(0, now - start), std::memory_order_relaxed);
      progress.WaitStartNs.store(0, std::memory_order_relaxed);
    }
  } end_wait{progress_, wait_start};
  for (;;) {
    p.SetWindow(out, n);
    error_code ec;
    http::read_some(s_, p_->buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = p.Filled();
    progress_.Bytes.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
    // Cut while waiting: the accept loop shut the reading side to wake us.
    if (progress_.Cut.load()) return Cut(w);
    if (ec) {
      body_failed_ = true;
      if (ec == net::error::timed_out) return base::Fail(base::New("read: i/o timeout"));
      if (ec == net::error::eof || ec == http::error::partial_message) {
        return base::Fail(base::New("unexpected EOF"));
      }
      return base::Fail(base::Errorf("http: {}", ec.message()));
    }
    if (got > 0 && declared_ < 0 && !Reserve(body_->BytesRead() + static_cast<int64_t>(got))) return Refuse(w);
    if (got > 0 || p.is_done()) return got;
  }
}

bool SkipUnread(Body& body) {
  char skip[8192];
  int64_t skipped = 0;
  body.SetLimit(-1);
  while (!body.Finished()) {
    auto n = body.Read(skip, sizeof skip);
    if (!n) return false;
    skipped += static_cast<int64_t>(*n);
    if (skipped > kMaxPostHandlerDiscard) return false;
  }
  return true;
}

}  // namespace mizo::httpserver
