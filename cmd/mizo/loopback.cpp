/*
 * Fetches one HTTP response from the local service into a size-limited buffer. LoopbackGet builds
 * the URL and hands curl a Sink on its own stack, which Collect fills during the transfer. The
 * Sink's cut flag then tells a body ended on purpose from a failed one.
 */
#include "cmd/mizo/loopback.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

#include "internal/base/curlsocket.h"
#include "internal/base/url.h"

namespace mizo::cmd {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool cut = false;
};

// Keeps up to max bytes; past that it ends the transfer (curl then reports a
// write error, which the caller knows to be this).
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Cannot wrap below zero, as body never grows past max. With max 10 and 8 bytes held, a chunk of
  // 5 adds 2 and sets cut; a chunk of 2 fills the body exactly and is not a cut.
  const size_t room = sink->max - sink->body.size();
  if (n <= room) {
    sink->body.append(data, n);
    return n;
  }
  sink->body.append(data, room);
  sink->cut = true;
  return 0;
}

}  // namespace

std::string LoopbackURL(std::string_view bind_address, std::string_view path) {
  std::string host_port(bind_address);
  // An address that cannot be split, or that names a host, goes into the URL unchanged.
  if (auto hp = base::SplitHostPort(bind_address); hp && hp->host.empty()) {
    host_port = base::JoinHostPort("127.0.0.1", hp->port);
  }
  return fmt::format("http://{}{}", host_port, path);
}

base::Result<LoopbackResponse> LoopbackGet(std::string_view bind_address, std::string_view path,
                                           std::chrono::milliseconds timeout, std::size_t max_body) {
  const std::string url = LoopbackURL(bind_address, path);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Fail(base::Errorf("Get \"{}\": cannot start an HTTP client", url));
  CURL* h = curl.get();
  Sink sink;
  sink.max = max_body;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  // A write error is forgiven only when Collect caused it. An HTTP error status such as 404 is no
  // curl error here, so callers must look at status themselves.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return base::Fail(base::Errorf("Get \"{}\": {}", url, detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return LoopbackResponse{static_cast<int>(status), std::move(sink.body), sink.cut};
}

}  // namespace mizo::cmd
