/*
 * Carries out one HTTP exchange through libcurl and returns its status, Server header and bounded
 * body. Get and PostEmpty both go through exchange, which sets up a new handle and lets curl call
 * onHeader and onBody while it performs the transfer. The callbacks fill a Transfer on exchange's
 * stack and can stop curl early by returning fewer bytes than they were given.
 */
#include "internal/loopback/client.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/curlsocket.h"
#include "internal/base/strings.h"

namespace mizo::loopback {
namespace {

struct Transfer {
  Response resp;
  std::size_t max_body = 0;
  int head_status = 0;  // of the head being read, interim ones included
  // Separate from the Server text, so that an empty first header still counts and a later one does
  // not replace it.
  bool have_server = false;
  bool ended = false;  // ended here on purpose: curl reports a write error
};

// Keeps the final answer's first Server header; interim 1xx answers are
// skipped, as an HTTP client does. With no body wanted the exchange ends
// with the final head.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = base::TrimSpace(std::string_view(data, n));
  // A status line starts a new head, so whatever an interim answer left is dropped. From "HTTP/1.1
  // 503 Service Unavailable" the three characters after the first space give 503; without digits
  // there the status stays 0.
  if (line.starts_with("HTTP/")) {
    t->have_server = false;
    t->resp.Server.clear();
    t->head_status = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->head_status);
    }
    return n;
  }
  if (line.empty()) {
    // The empty line ends a head. 103 is interim and reading goes on, while 101 counts as a final
    // answer.
    const bool interim = t->head_status >= 100 && t->head_status < 200 && t->head_status != 101;
    if (t->max_body > 0 || interim) return n;
    t->ended = true;
    return 0;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && !t->have_server &&
      base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "server")) {
    t->have_server = true;
    t->resp.Server = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

// Keeps up to max_body bytes; past that it ends the exchange.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // This cannot wrap below zero, as the body never grows past max_body. With a limit of 100 and 60
  // bytes held, room is 40: a piece of 40 fits without a cut, one of 50 is cut after 40.
  const size_t room = t->max_body - t->resp.Body.size();
  if (n <= room) {
    t->resp.Body.append(data, n);
    return n;
  }
  t->resp.Body.append(data, room);
  t->resp.Cut = true;
  t->ended = true;
  return 0;
}

}  // namespace

base::Result<Response> Client::Get(std::string_view url) const { return exchange("Get", url, {}); }

base::Result<Response> Client::PostEmpty(std::string_view url, std::string_view content_type) const {
  return exchange("Post", url, content_type);
}

base::Result<Response> Client::exchange(std::string_view op, std::string_view url,
                                        std::string_view content_type) const {
  auto fail = [&](std::string what) { return base::Fail(base::Wrapf("{} \"{}\": {}", op, url, base::New(what))); };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("cannot start an HTTP client");
  CURL* h = curl.get();
  // curl needs a terminated string, which a string_view does not promise.
  const std::string u(url);
  Transfer t;
  t.max_body = limits_.MaxBody;
  char detail[CURL_ERROR_SIZE] = {};
  curl_slist* list = curl_slist_append(nullptr, "Connection: close");
  if (op == "Post") {
    list = curl_slist_append(list, fmt::format("Content-Type: {}", content_type).c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Without these fields curl would take the POST body from its read callback, by default
    // standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  // curl does not copy the header list, so it must live until the transfer is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (limits_.IPv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (limits_.Connect > base::Duration()) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.Connect.Milliseconds()));
  }
  // libcurl reads 0 here as no limit, so Total bounds the exchange only from one millisecond up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.Total.Milliseconds()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  // A write error counts as success only when a callback ended the exchange on purpose. An HTTP
  // error status is no failure either: a 503 comes back as a Response.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.ended)) {
    return fail(detail[0] != '\0' ? detail : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.Status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace mizo::loopback
