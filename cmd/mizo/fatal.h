// The one way a command of the service program ends on an error.
#pragma once

#include <string_view>

namespace mizo::cmd {

// Flushes standard output, writes "mizo: " + message + line feed to
// standard error and ends the process at once with status 1. Nothing the
// caller set up is cleaned up (no destructors, no atexit handlers): the
// operating system releases the instance lock, open files and the card.
[[noreturn]] void fatal(std::string_view message);

}  // namespace mizo::cmd
