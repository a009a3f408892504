#include "cmd/mizo/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace mizo::cmd {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "mizo: ";
  line.append(message);
  line.push_back('\n');
  // One call where the system allows, so that the line does not interleave
  // with another thread's output.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(1);
}

}  // namespace mizo::cmd
