// The process's limit on open descriptors (RLIMIT_NOFILE).
//
// The kernel's default soft limit (often 1,024) is far below what a
// listening service may need; the hard limit is what the administrator
// allows. Servers cap their connections below the soft limit with a reserve
// for the files their handlers open.
#pragma once

#include <cstdint>

#include "internal/base/errors.h"

namespace mizo::base {

// Raises the soft limit to the hard limit, as Go's runtime does at start.
// Call it before any thread starts, for every command. Returns the soft
// limit in force afterwards.
Result<uint64_t> RaiseOpenFileLimit();

// The soft limit now in force; UINT64_MAX when unlimited or unknown.
uint64_t OpenFileLimit();

}  // namespace mizo::base
