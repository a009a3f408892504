// `mizo analyzer-trace start|stop|status`: the running service's analyzer
// trace, through its local HTTP interface.
#pragma once

#include <string>
#include <vector>

namespace mizo::cmd {

inline constexpr std::string_view UsageAnalyzerTrace = "usage: mizo analyzer-trace [start|stop|status]";

// Sends the action (the first word; the rest is ignored) to the service at
// the configured bind address and prints the answer's body and a line feed.
// A missing or unknown action, an unreachable service (3 s per request) and
// an answer other than 200 end through fatal.
void analyzerTraceCLI(const std::vector<std::string>& args);

}  // namespace mizo::cmd
