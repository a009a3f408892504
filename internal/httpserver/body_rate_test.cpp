/*
 * Checks the choice of the body to cut, the time left before a body becomes too slow, and the
 * sampling of a read in progress. Samples are built by hand with fixed durations, so no test
 * sleeps. The second test also runs its expected times through TooSlow, which ties the two
 * functions to each other.
 */
#include "internal/httpserver/body_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace mizo::httpserver {
namespace {

using namespace std::chrono_literals;

// Comes to 102.4 bytes a second, judged only from 10 s of waiting on.
const MinBodyRate kRate{.Bytes = 1024, .Per = 10s, .Grace = 10s};

BodySample Waiting(int64_t bytes, std::chrono::nanoseconds waited) {
  return {.Bytes = bytes, .Waited = waited, .Waiting = true};
}

TEST(SlowBody, CutsTheLeastProgressBelowTheRate) {
  struct Case {
    const char* what;
    std::vector<BodySample> bodies;
    std::optional<std::size_t> cut;
    MinBodyRate rate = kRate;
  };
  // The comparison is strict: 2048 bytes in 20 s is exactly 1024 per 10 s and stays, 2047 is cut.
  // In the last case 1024 times a year in nanoseconds is about 3.2e19, past the 9.2e18 that 64
  // bits hold.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"a byte in 20 s", {Waiting(1, 20s)}, 0},
      {"within the grace", {Waiting(0, 9s)}, std::nullopt},
      {"at the end of the grace", {Waiting(0, 10s)}, 0},
      {"not being read now", {{.Bytes = 1, .Waited = 20s, .Waiting = false}}, std::nullopt},
      {"steady, 150 B/s", {Waiting(3000, 20s)}, std::nullopt},
      {"exactly the rate", {Waiting(2048, 20s)}, std::nullopt},
      {"a byte short of it", {Waiting(2047, 20s)}, 0},
      {"the lowest rate of several", {Waiting(1, 20s), Waiting(500, 30s), Waiting(0, 15s), Waiting(5000, 30s)}, 2},
      {"rate, not bytes", {Waiting(100, 30s), Waiting(10, 11s)}, 1},
      {"a tie goes to the longest wait", {Waiting(0, 15s), Waiting(0, 40s), Waiting(0, 12s)}, 1},
      {"never cut with no rate", {Waiting(0, 1h)}, std::nullopt, {.Bytes = 0, .Per = 10s, .Grace = 10s}},
      {"long waits and large bodies do not overflow",
       {Waiting(900'000'000, std::chrono::hours(24 * 365)), Waiting(int64_t{1} << 40, 1000s)},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlowestBody(c.bodies, c.rate), c.cut) << c.what;
  }
}

TEST(SlowBody, TimeUntilTooSlowIsALowerBound) {
  struct Case {
    const char* what;
    BodySample body;
    std::chrono::nanoseconds until;
    MinBodyRate rate = kRate;
  };
  // The empty sample has no bytes to buy time, so the grace alone gives its 10 s.
  const Case cases[] = {
      {"no body yet: the grace", {}, 10s},
      {"part of the grace left", Waiting(0, 4s), 6s},
      {"its bytes buy it time", Waiting(2048, 12s), 8s + 1ns},
      {"already too slow", Waiting(1, 30s), 0ns},
      {"no rate", Waiting(0, 30s), std::chrono::nanoseconds::max(), {.Bytes = 0, .Per = 10s, .Grace = 10s}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UntilTooSlow(c.body, c.rate), c.until) << c.what;
    // Not too slow before that time, too slow from then on when it waits.
    if (c.until > 0ns && c.until != std::chrono::nanoseconds::max()) {
      BodySample before = c.body, after = c.body;
      // TooSlow is false for a body not waited for, which would hide the boundary for the empty
      // sample.
      before.Waiting = after.Waiting = true;
      before.Waited += c.until - 1ns;
      after.Waited += c.until;
      EXPECT_FALSE(TooSlow(before, c.rate)) << c.what;
      EXPECT_TRUE(TooSlow(after, c.rate)) << c.what;
    }
  }
}

TEST(SlowBody, SampleCountsTheReadNowWaiting) {
  const auto now = std::chrono::steady_clock::now();
  BodyProgress p;
  p.Bytes = 7;
  p.WaitedNs = std::chrono::nanoseconds(3s).count();
  BodySample idle = Sample(p, now);
  EXPECT_EQ(idle.Bytes, 7);
  EXPECT_EQ(idle.Waited, 3s);
  EXPECT_FALSE(idle.Waiting);
  // The finished 3 s stay as they are; the 2 s of the open read come on top, giving 5 s.
  p.WaitStartNs = (now - 2s).time_since_epoch().count();
  BodySample reading = Sample(p, now);
  EXPECT_EQ(reading.Waited, 5s);
  EXPECT_TRUE(reading.Waiting);
}

}  // namespace
}  // namespace mizo::httpserver
