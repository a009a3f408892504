// mizo-tray: the desktop tray launcher of the MIZO service.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/mizo-tray/tray.h"
#include "internal/base/log.h"

int main(int argc, char** argv) {
  try {
    // With argc at 0 the range is empty, instead of starting past its own end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int rc = mizo::tray::Main(args);
    std::fflush(stdout);
    return rc;
  } catch (...) {
    mizo::base::LogPanic("mizo-tray", std::current_exception());
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit runs no static destructors and flushes no stdio buffers, hence the two fflush calls.
    _exit(1);
  }
}
