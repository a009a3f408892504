/*
 * Reads and raises the soft limit on open descriptors, reporting an infinite limit as the largest
 * uint64_t.
 */
#include "internal/base/fdlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace mizo::base {

namespace {

uint64_t AsLimit(rlim_t v) { return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v); }

}  // namespace

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(SyscallErr("getrlimit", errno));
  // A soft limit already equal to the hard limit needs no setrlimit call.
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(SyscallErr("setrlimit", errno));
    lim = raised;
  }
  return AsLimit(lim.rlim_cur);
}

uint64_t OpenFileLimit() {
  rlimit lim{};
  // A failed read reports no limit instead of an error.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::numeric_limits<uint64_t>::max();
  return AsLimit(lim.rlim_cur);
}

}  // namespace mizo::base
