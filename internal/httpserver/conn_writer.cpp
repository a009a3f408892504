/*
 * Builds one HTTP/1.x answer for a handler and writes it to the connection's stream. WriteHeader
 * fixes the status and a snapshot of the fields, Write counts and buffers the body, and Send puts
 * out the head once, choosing the framing from what is known by then. After the handler, Finish
 * sends what is still held and ends the body, while Preempt can take over an answer that has not
 * begun. Three fields tie these together: committed_ marks the head as sent, err_ stops further
 * output, and close_after_ says the connection cannot be reused.
 */
#include "internal/httpserver/conn_writer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace mizo::httpserver {

namespace {

// Turns CR and LF into blanks so that a value cannot end its line and start a field of its own:
// "a\r\nX: b" stays one value.
std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool ValidFieldName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  // A code that does not fit three digits, such as 99 or 1000, is answered as 500.
  if (status < 100 || status > 999) status = 500;
  // status_ stays 0 here, so a later call can still set the final status.
  if (status < 200 && status != 101) return;  // informational answers are not supported
  status_ = status;
  // From here on, changes the handler makes through Headers() reach header_ alone and are not
  // sent.
  sent_ = header_;
  auto cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // The whole text must be a number: "12x" or "-1" is dropped, and Send then picks the framing
    // as if no length had been given.
    if (end && *end == '\0' && v >= 0) declared_ = v;
    else sent_.Del("Content-Length");
  }
}

base::Result<void> ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) return base::Fail(ErrBodyNotAllowed);
  if (!err_.has_value()) return base::Fail(err_.error());
  // Counted before the HEAD return below, so that Send can state the length a HEAD answer would
  // have had. With 10 declared, writes of 6 and 5 bytes make 11, and the second is refused whole.
  written_ += static_cast<int64_t>(data.size());
  if (declared_ >= 0 && written_ > declared_) {
    close_after_ = true;
    return base::Fail(base::New("http: wrote more than the declared Content-Length"));
  }
  if (head_) return base::Ok();
  if (!committed_) {
    buf_.append(data);
    if (buf_.size() > kBufferBeforeChunking) return Send(false);
    return base::Ok();
  }
  return SendBody(data);
}

base::Result<void> ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!err_.has_value()) return base::Fail(err_.error());
  return Send(false);
}

void ConnWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!err_.has_value()) return;
  if (!committed_) {
    (void)Send(true);
  } else if (chunked_) {
    Record(s_.WriteAll("0\r\n\r\n", o_.write_timeout));
  }
  // The client still waits for the promised bytes and would read the next answer as the rest of
  // this one.
  if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_)) close_after_ = true;
}

void ConnWriter::Preempt(std::string_view status, std::string_view text, const base::Error& why,
                         const Header& extra) {
  if (!committed_ && err_.has_value()) {
    committed_ = true;
    WriteServerError(s_, o_, status, text, extra);
  }
  buf_.clear();
  err_ = base::Fail(why);
  close_after_ = true;
}

void ConnWriter::Record(base::Result<void> r) {
  // The first failure is the one kept; later ones do not replace it.
  if (!r && err_.has_value()) {
    err_ = r;
    close_after_ = true;
  }
}

// final means nothing follows the buffer, so written_ is the full length and can be sent as
// Content-Length.
base::Result<void> ConnWriter::Send(bool final) {
  if (!committed_) {
    committed_ = true;
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_).empty()
                                                                    ? fmt::format("status code {}", status_)
                                                                    : std::string(StatusText(status_)));
    if (HasToken(sent_, "Connection", "close")) close_after_ = true;
    for (const auto& [k, v] : sent_.Fields()) {
      if (!ValidFieldName(k)) continue;
      // Framing is decided below, so the handler's own fields for it are left out to avoid
      // contradicting it.
      if (base::EqualFoldASCII(k, "Transfer-Encoding") || base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Content-Length")) continue;
      h += k + ": " + Sanitize(v) + "\r\n";
    }
    if (!sent_.Has("Date")) {
      h += "Date: " + base::NowUTC().Format("Mon, 02 Jan 2006 15:04:05 GMT") + "\r\n";
    }
    if (BodyAllowed(status_)) {
      if (declared_ >= 0) {
        h += fmt::format("Content-Length: {}\r\n", declared_);
      } else if (final) {
        // A HEAD handler that wrote nothing gives no hint of the real length, so none is stated.
        if (!head_ || written_ > 0) h += fmt::format("Content-Length: {}\r\n", written_);
      } else if (!head_) {
        if (r_.proto_major == 1 && r_.proto_minor >= 1) {
          chunked_ = true;
          h += "Transfer-Encoding: chunked\r\n";
        } else {
          close_after_ = true;
        }
      }
    }
    if (r_.body && !r_.body->Finished() && (r_.body->Failed() || UnreadTooLarge())) close_after_ = true;
    if (close_after_) h += "Connection: close\r\n";
    h += "\r\n";
    // Head and buffer leave in one write. A chunked body keeps its buffer for SendBody below,
    // which adds the chunk framing.
    if (!chunked_ && !head_) {
      h += buf_;
      buf_.clear();
    }
    Record(s_.WriteAll(h, o_.write_timeout));
    if (!err_.has_value()) return err_;
  }
  if (!buf_.empty()) {
    std::string b = std::move(buf_);
    buf_.clear();
    return SendBody(b);
  }
  return base::Ok();
}

base::Result<void> ConnWriter::SendBody(std::string_view data) {
  // A chunk of size 0 would end the body early. Sizes are in hex: 26 bytes are announced as "1a".
  if (data.empty()) return base::Ok();
  if (chunked_) {
    Record(s_.WriteAll(fmt::format("{:x}\r\n", data.size()), o_.write_timeout));
    if (err_.has_value()) Record(s_.WriteAll(data, o_.write_timeout));
    if (err_.has_value()) Record(s_.WriteAll("\r\n", o_.write_timeout));
  } else {
    Record(s_.WriteAll(data, o_.write_timeout));
  }
  return err_;
}

bool ConnWriter::UnreadTooLarge() const {
  if (r_.content_length < 0) return false;  // chunked: try to skip it
  return r_.content_length - r_.body->BytesRead() > kMaxPostHandlerDiscard;
}

void WriteServerError(Stream& s, const Options& o, std::string_view status, std::string_view text,
                      const Header& extra) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
  for (const Header* h : {&o.error_header, &extra}) {
    for (const auto& [k, v] : h->Fields()) {
      if (ValidFieldName(k)) out += k + ": " + Sanitize(v) + "\r\n";
    }
  }
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  (void)s.WriteAll(out, o.write_timeout);
}

}  // namespace mizo::httpserver
