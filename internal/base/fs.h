// File-system operations with Go's os semantics, as error values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::base {

// Go's os.MkdirAll: creates path and any missing parents with mode perm
// (less the process's umask). An existing directory is success; an existing
// non-directory fails with "mkdir PATH: not a directory".
Result<void> MkdirAll(std::string_view path, mode_t perm);

// Go's os.ReadFile: the whole content of a file. Failures are PathErrors
// "open PATH: ..." or "read PATH: ...", so IsNotExist tells a missing file.
Result<std::string> ReadFile(std::string_view path);

}  // namespace mizo::base
