/*
 * Carries out the analyzer-trace command by sending one HTTP request to the running service and
 * printing its answer. The bind address from the configuration is turned into one that can be
 * connected to, the action becomes the last part of the path, and Send returns either an answer or
 * curl's error text. Any failure, a status other than 200 included, ends in fatal; only a good
 * answer reaches stdout.
 */
#include "cmd/mizo/analyzer_trace.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "internal/base/curlsocket.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace mizo::cmd {
namespace {

constexpr long kRequestTimeoutMs = 3000;
// Caps what is held in memory at 1 MiB; KeepBody drops the rest.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct Answer {
  long status = 0;
  std::string body;
};

// Reports the full chunk as taken even when part of it is dropped, because libcurl aborts the
// transfer when the callback returns a smaller count.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() < kMaxAnswerBytes) body->append(data, std::min(n, kMaxAnswerBytes - body->size()));
  return n;
}

// The address to connect to for a bind address: a service bound to every
// interface is reached on loopback, where the trace endpoints answer.
std::string ConnectAddress(const std::string& bind) {
  auto hp = base::SplitHostPort(bind);
  if (!hp) return bind;
  if (hp->host.empty() || hp->host == "0.0.0.0") return "127.0.0.1:" + hp->port;
  if (hp->host == "::") return "[::1]:" + hp->port;
  return bind;
}

// One request; the failure text of curl when no answer came.
std::expected<Answer, std::string> Send(const std::string& url, bool post) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("curl_easy_init failed");
  CURL* h = curl.get();
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  // Owned here because libcurl does not copy the header list: it must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Bypasses any proxy, also one set in the environment, which would look for the loopback address
  // on its own machine.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (post) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Without an explicit empty body libcurl would ask its read callback for one, which reads
    // stdin by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    // The buffer holds the more detailed text but may stay empty, hence the fallback to the
    // general text for the code.
    return std::unexpected(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

void analyzerTraceCLI(const std::vector<std::string>& args) {
  // The code below relies on fatal not returning: args.front() needs a non-empty list.
  if (args.empty()) fatal(UsageAnalyzerTrace);
  // As the service loads it; a configuration error still leaves the
  // defaults and the environment's values.
  const std::string bind = config::Load().config.BindAddress;
  const std::string& action = args.front();
  if (action != "start" && action != "stop" && action != "status") fatal(UsageAnalyzerTrace);

  const std::string url = fmt::format("http://{}/api/v3/diag/analyzer-trace/{}", ConnectAddress(bind), action);
  // Only status is a GET; start and stop change something and go as POST.
  auto answer = Send(url, action != "status");
  if (!answer) fatal(fmt::format("MIZO service not reachable at {} ({})", bind, answer.error()));
  const std::string_view body = base::TrimSpace(answer->body);
  if (answer->status != 200) fatal(fmt::format("analyzer-trace {}: HTTP {} {}", action, answer->status, body));
  std::string out(body);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mizo::cmd
