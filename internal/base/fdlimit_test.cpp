/*
 * Lowers the process's real soft limit to 64, raises it again and compares the result with the
 * hard limit.
 */
#include "internal/base/fdlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace mizo::base {
namespace {

TEST(OpenFileLimit, RaiseLiftsSoftLimitToHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 64) GTEST_SKIP() << "hard limit too small to lower";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(OpenFileLimit(), 64u);

  auto raised = RaiseOpenFileLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The old limits are put back before this point, because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(after.rlim_cur));
}

}  // namespace
}  // namespace mizo::base
