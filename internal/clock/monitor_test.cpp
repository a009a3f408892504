/*
 * Feeds fixed times to fresh monitors and checks the state after each observation, then the
 * counters and times in the snapshot. No test reads the real clock, so the limits (the start of
 * 2020 and the 2 s tolerance) can be hit exactly.
 */
#include "internal/clock/monitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace mizo::clock {
namespace {

base::Time At(int year, int month, int day, int hour, int min, int sec, int64_t nsec = 0) {
  return base::Date(year, month, day, hour, min, sec, nsec, base::Location::UTC());
}

TEST(Monitor, FreshMonitorIsSynced) {
  Monitor m;
  const MonitorSnapshot s = m.Snapshot();
  EXPECT_EQ(s.State, SyncState::Synced);
  // A zero LastObserved stands for "nothing observed yet"; Observe relies on it to skip the
  // step-back test for the first time it gets.
  EXPECT_TRUE(s.LastObserved.IsZero());
  EXPECT_TRUE(s.MaxObserved.IsZero());
  EXPECT_EQ(s.BackSteps, 0);
  EXPECT_EQ(s.LastBackJumpMS, 0);
  EXPECT_EQ(String(s.State), "SYNCED");
}

// Sequences of observations and the state after each.
TEST(Monitor, StatesFollowObservations) {
  const base::Time t = At(2026, 12, 16, 9, 30, 0);
  struct Step {
    base::Time at;
    SyncState want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t back_steps;
    int64_t jump_ms;
  };
  // A step back is measured from the latest time seen, which a step back leaves unchanged. With
  // readings 10 s, 9 s and 1 s behind t, the first two count as steps and the third is within 2 s,
  // so the count is 2 and the jump stays 9000 ms although the state remains STEPPED_BACK.
  const Case cases[] = {
      {"early clock, then a plausible one",
       {{At(2019, 12, 31, 23, 59, 59), SyncState::Unsynced}, {t, SyncState::Synced}}, 0, 0},
      {"1.5 s back is within tolerance",
       {{t, SyncState::Synced}, {t.Add(-1500 * base::Millisecond), SyncState::Synced}}, 0, 0},
      {"exactly 2 s back is within tolerance",
       {{t, SyncState::Synced}, {t.Add(-2 * base::Second), SyncState::Synced}}, 0, 0},
      {"2.001 s back steps back, for good",
       {{t, SyncState::Synced},
        {t.Add(-2001 * base::Millisecond), SyncState::SteppedBack},
        {t.Add(base::Hour), SyncState::SteppedBack}},
       1, 2001},
      {"stepped back survives an early clock",
       {{t, SyncState::Synced},
        {t.Add(-3 * base::Second), SyncState::SteppedBack},
        {At(2019, 6, 1, 0, 0, 0), SyncState::SteppedBack}},
       2, t.Sub(At(2019, 6, 1, 0, 0, 0)).Milliseconds()},
      {"a clock that stays behind counts at every observation",
       {{t, SyncState::Synced},
        {t.Add(-10 * base::Second), SyncState::SteppedBack},
        {t.Add(-9 * base::Second), SyncState::SteppedBack},
        {t.Add(-1 * base::Second), SyncState::SteppedBack}},
       2, 9000},
      {"the jump is measured from the latest time ever seen",
       {{t, SyncState::Synced},
        {t.Add(-5 * base::Second), SyncState::SteppedBack},
        {t.Add(-3200 * base::Millisecond), SyncState::SteppedBack}},
       2, 3200},
  };
  for (const Case& c : cases) {
    // Each case needs its own monitor, because STEPPED_BACK would carry over into the next one.
    Monitor m;
    for (const Step& s : c.steps) EXPECT_EQ(m.Observe(s.at), s.want) << c.name << " at " << s.at;
    const MonitorSnapshot snap = m.Snapshot();
    EXPECT_EQ(snap.State, c.steps.back().want) << c.name;
    EXPECT_EQ(snap.BackSteps, c.back_steps) << c.name;
    EXPECT_EQ(snap.LastBackJumpMS, c.jump_ms) << c.name;
    EXPECT_TRUE(snap.LastObserved.Equal(c.steps.back().at)) << c.name;
  }
}

TEST(Monitor, SnapshotKeepsTimesInUTCAndTruncatesTheJump) {
  Monitor m;
  const base::Time t = At(2026, 12, 16, 9, 30, 0);
  m.Observe(t.In(base::Location::Fixed("CET", 3600)));
  // 2.000999 s back: just over the tolerance, so it counts as a step, and the 999 µs are cut off
  // to leave 2000 ms.
  m.Observe(t.Add(-(2 * base::Second + 999 * base::Microsecond)));
  const MonitorSnapshot s = m.Snapshot();
  EXPECT_EQ(s.LastBackJumpMS, 2000);
  EXPECT_EQ(s.MaxObserved, t);  // same instant and zone: UTC
  EXPECT_EQ(String(s.State), "STEPPED_BACK");
  EXPECT_EQ(String(SyncState::Unsynced), "UNSYNCED");
}

}  // namespace
}  // namespace mizo::clock
