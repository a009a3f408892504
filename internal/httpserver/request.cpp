/*
 * Implements a request body pulled on demand from a source function, plus the parsing of a request
 * target into path and query. Body::Read applies the limit and passes on to ReadSource, which
 * calls the source and keeps the byte count and the end and failure flags; ReadAll repeats Read
 * until it gives 0. NewRequest joins both halves, running SetTarget and wrapping a string as the
 * body.
 */
#include "internal/httpserver/request.h"

#include <stdexcept>

#include "internal/base/url.h"

namespace mizo::httpserver {

std::shared_ptr<Body> Body::FromString(std::string data) {
  // Text and position are shared, so copies of the lambda continue from the same place.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return std::make_shared<Body>([state](char* buf, std::size_t n) -> base::Result<std::size_t> {
    auto& [text, pos] = *state;
    const std::size_t k = std::min(n, text.size() - pos);
    text.copy(buf, k, pos);
    pos += k;
    return k;
  });
}

base::Result<std::size_t> Body::ReadSource(char* buf, std::size_t n) {
  auto r = source_(buf, n);
  if (!r) {
    failed_ = true;
    return r;
  }
  if (*r == 0 && !finished_) {
    // Set before the callback, which therefore sees Finished() as true and runs at most once.
    finished_ = true;
    if (on_finished_) on_finished_();
  }
  read_ += static_cast<int64_t>(*r);
  return r;
}

base::Result<std::size_t> Body::Read(char* buf, std::size_t n) {
  if (finished_ || n == 0) return 0;
  if (too_large_) return base::Fail(base::Make<BodyTooLargeError>(limit_));
  if (limit_ >= 0) {
    const int64_t left = limit_ - read_;
    if (left <= 0) {
      // At the limit: the body must end here.
      char probe;
      auto r = ReadSource(&probe, 1);
      if (!r) return r;
      if (*r == 0) return 0;
      too_large_ = failed_ = true;
      return base::Fail(base::Make<BodyTooLargeError>(limit_));
    }
    // With limit 10 and 8 bytes read, a 4096-byte request shrinks to 2. The next Read has nothing
    // left and probes one byte: 0 is a normal end, 1 makes the body too large.
    if (static_cast<int64_t>(n) > left) n = static_cast<std::size_t>(left);
  }
  return ReadSource(buf, n);
}

base::Result<std::string> Body::ReadAll() {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = MIZO_TRY(Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string Request::EscapedPath() const { return base::EscapedPath(path, raw_path); }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::move(value));
}

base::Result<void> SetTarget(Request& r, std::string_view target) {
  std::string_view raw = target;
  r.raw_query.clear();
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    r.raw_query = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  auto path = MIZO_TRY(base::PathUnescape(raw));
  // "/a%2Fb" decodes to "/a/b", which does not encode back to the same text, so the sent form is
  // kept.
  r.raw_path = base::EscapePath(path) == raw ? std::string() : std::string(raw);
  r.path = std::move(path);
  return base::Ok();
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.request_uri = std::string(target);
  if (target.empty() || (target[0] != '/' && target != "*")) throw std::invalid_argument("NewRequest: bad target");
  if (!SetTarget(r, target)) throw std::invalid_argument("NewRequest: bad target");
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // Must come before the move below, which may empty body.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = Body::FromString(std::move(body));
  return r;
}

}  // namespace mizo::httpserver
