/*
 * Provides ready-made answers written through a ResponseWriter, and a writer that keeps the answer
 * in memory. Error and Redirect set their headers first, then the status, then the body, because
 * headers changed after WriteHeader have no effect. In ResponseRecorder a code of 0 means no
 * status yet; Write and Flush then go through WriteHeader(200), which also takes the header
 * snapshot.
 */
#include "internal/httpserver/response.h"

#include <fmt/format.h>

#include "internal/base/path.h"

namespace mizo::httpserver {

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Headers();
  // A length set earlier for another body would not match the text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(fmt::format("{}\n", text));
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {
// Works one character at a time, so the "&" of an entity just added is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int code) {
  // Clean the path part but keep its trailing slash, as Go does.
  std::string url(url_in);
  std::string query;
  // The query is set aside so that cleaning cannot alter dots or slashes in it: "/a/../b/?q=../c"
  // becomes "/b/?q=../c".
  if (auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  url = base::CleanPath(url.empty() ? "/" : url);
  // The second test keeps the root "/" from becoming "//".
  if (trailing && url.back() != '/') url += '/';
  url += query;

  Header& h = w.Headers();
  // Read before the Set below, which would otherwise make it true and cost a GET its body. A
  // handler that chose its own Content-Type gets no link text from here.
  const bool had_ct = h.Has("Content-Type");
  h.Set("Location", url);
  // HEAD gets the same type as GET, but the body below is for GET alone.
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_ct && r.method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(url), StatusText(code)));
  }
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins, even a 1xx one: after WriteHeader(100), a later 200 is ignored.
  if (code != 0) return;
  code = status;
  // A copy, so later changes through Headers() do not show in sent_header.
  sent_header = header_;
}

base::Result<void> ResponseRecorder::Write(std::string_view data) {
  if (code == 0) WriteHeader(200);
  // Checked after the implied 200, so only a status set explicitly can be refused; body then stays
  // as it was.
  if ((code >= 100 && code < 200) || code == 204 || code == 304) return base::Fail(ErrBodyNotAllowed);
  body.append(data);
  return base::Ok();
}

base::Result<void> ResponseRecorder::Flush() {
  // Flushing sends the headers, so it fixes status and snapshot even when no body was written.
  if (code == 0) WriteHeader(200);
  flushed = true;
  return base::Ok();
}

}  // namespace mizo::httpserver
