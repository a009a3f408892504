// The service program: `mizo serve` and the command-line tools.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/mizo/dispatch.h"
#include "cmd/mizo/fatal.h"
#include "cmd/mizo/serve.h"
#include "internal/base/signal.h"

namespace {

mizo::cmd::CommandTable Commands() {
  return {
      {mizo::cmd::Command::Serve, [](const mizo::cmd::Invocation& inv) { mizo::cmd::serve(inv.fake_card); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  mizo::base::IgnoreSIGPIPE();
  (void)mizo::cmd::expectedInitCommands();
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto inv = mizo::cmd::Parse(words);
  if (!inv) mizo::cmd::fatal(inv.error());
  if (inv->command == mizo::cmd::Command::Serve) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the service's signal task takes these signals.
    if (auto blocked = mizo::base::BlockSignals({SIGINT, SIGTERM}); !blocked) {
      mizo::cmd::fatal(blocked.error().Message());
    }
  }
  mizo::cmd::Run(*inv, Commands());
  // Tasks that a command leaves running end with the process; no static
  // destructor runs under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
