/*
 * Checks the action word, sends it to the service over loopback HTTP and copies the trimmed answer
 * to standard output. Each failed check ends in fatal, and the lines after it rely on that call
 * not returning: they read the first argument and the answer without testing again.
 */
#include "cmd/mizo/tools/analyzer_trace.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "internal/base/duration.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/loopback/client.h"
#include "internal/loopback/service.h"

namespace mizo::cmd {
namespace {

constexpr base::Duration kRequestTimeout = base::Second * 3;
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

void analyzerTraceCLI(const std::vector<std::string>& args) {
  if (args.empty()) fatal(UsageAnalyzerTrace);
  // As the service loads it; a configuration error still leaves the
  // defaults and the environment's values.
  const std::string bind = config::Load().config.BindAddress;
  const std::string& action = args.front();
  // The word becomes part of the URL path unescaped, so only these three exact spellings may pass.
  if (action != "start" && action != "stop" && action != "status") fatal(UsageAnalyzerTrace);

  const std::string url = loopback::URL(bind, "/api/v3/diag/analyzer-trace/" + action);
  const loopback::Client client({.Total = kRequestTimeout, .MaxBody = kMaxAnswerBytes});
  // Reading the status is a GET; start and stop change the service's state and go out as a POST
  // without a body.
  auto answer = action == "status" ? client.Get(url) : client.PostEmpty(url, "application/json");
  // The failure text alone: the address is already named.
  if (!answer) fatal(fmt::format("MIZO service not reachable at {} ({})", bind, answer.error().Unwrap().front().Message()));
  // A view into the answer's body, so answer must stay alive until the text has been copied into
  // out.
  const std::string_view body = base::TrimSpace(answer->Body);
  if (answer->Status != 200) fatal(fmt::format("analyzer-trace {}: HTTP {} {}", action, answer->Status, body));
  std::string out(body);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mizo::cmd
