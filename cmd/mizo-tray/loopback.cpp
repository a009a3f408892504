#include "cmd/mizo-tray/loopback.h"

#include <sys/socket.h>

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/curlsocket.h"
#include "internal/base/strings.h"

namespace mizo::tray {
namespace {

struct Transfer {
  Response resp;
  bool have_server = false;
  std::size_t max_body = 0;
  bool too_long = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = base::TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {  // a new answer head (after a 1xx, say) starts afresh
    t->have_server = false;
    t->resp.server.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && !t->have_server &&
      base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "server")) {
    t->have_server = true;
    t->resp.server = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->resp.body.size() + n > t->max_body) {
    t->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, n);
  return n;
}

}  // namespace

base::Result<Response> LoopbackClient::Get(std::string_view url) const { return Do("GET", url, {}); }

base::Result<Response> LoopbackClient::PostEmpty(std::string_view url, std::string_view content_type) const {
  return Do("POST", url, content_type);
}

base::Result<Response> LoopbackClient::Do(std::string_view method, std::string_view url,
                                          std::string_view content_type) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Fail(base::New("curl_easy_init failed"));
  CURL* h = curl.get();
  const std::string u(url);
  Transfer t;
  t.max_body = limits_.max_body;
  curl_slist* list = curl_slist_append(nullptr, "Connection: close");
  if (method == "POST") {
    list = curl_slist_append(list, fmt::format("Content-Type: {}", content_type).c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.Milliseconds()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.Milliseconds()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(h);
  if (t.too_long) return base::Fail(base::Errorf("{} {}: body longer than {} bytes", method, url, limits_.max_body));
  if (rc != CURLE_OK) return base::Fail(base::Errorf("{} {}: {}", method, url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace mizo::tray
