// The tray program: flags and environment, launcher log, base URL, the
// single-instance lock, and the lifecycle and menu on the D-Bus tray
// platform until the operator closes the tray.
#pragma once

#include <string>
#include <vector>

namespace mizo::tray {

// Runs the tray with the command line's arguments (without the program
// name); the program's exit status.
int Main(const std::vector<std::string>& args);

}  // namespace mizo::tray
