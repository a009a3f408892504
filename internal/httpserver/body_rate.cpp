/*
 * Turns the published progress of body reads into samples and judges them against a minimum
 * average rate. Sample adds the read still in progress to the finished ones, TooSlow applies the
 * rate to one sample, and SlowestBody picks among those that fail it. UntilTooSlow solves the same
 * condition for time, so the two must change together.
 */
#include "internal/httpserver/body_rate.h"

#include <algorithm>
#include <limits>

namespace mizo::httpserver {

namespace {

using std::chrono::nanoseconds;

// bytes·per < rate·waited, in doubles: the products overflow 64 bits for
// long waits.
bool Below(int64_t bytes, nanoseconds waited, const MinBodyRate& rate) {
  return static_cast<double>(bytes) * static_cast<double>(rate.Per.count()) <
         static_cast<double>(rate.Bytes) * static_cast<double>(waited.count());
}

}  // namespace

BodySample Sample(const BodyProgress& p, std::chrono::steady_clock::time_point now) {
  BodySample b;
  b.Bytes = p.Bytes.load(std::memory_order_relaxed);
  int64_t waited = p.WaitedNs.load(std::memory_order_relaxed);
  const int64_t start = p.WaitStartNs.load(std::memory_order_relaxed);
  if (start != 0) {
    b.Waiting = true;
    // The start is written by another thread and may lie after now; clamping keeps such a read
    // from shortening the time already counted.
    waited += std::max<int64_t>(0, now.time_since_epoch().count() - start);
  }
  b.Waited = nanoseconds(waited);
  return b;
}

bool TooSlow(const BodySample& b, const MinBodyRate& rate) {
  if (rate.Bytes <= 0 || rate.Per.count() <= 0 || !b.Waiting) return false;
  return b.Waited >= rate.Grace && Below(b.Bytes, b.Waited, rate);
}

std::optional<std::size_t> SlowestBody(std::span<const BodySample> bodies, const MinBodyRate& rate) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const BodySample& b = bodies[i];
    if (!TooSlow(b, rate)) continue;
    if (best) {
      const BodySample& o = bodies[*best];
      // b.Bytes/b.Waited against o.Bytes/o.Waited, without dividing.
      const double mine = static_cast<double>(b.Bytes) * static_cast<double>(o.Waited.count());
      const double theirs = static_cast<double>(o.Bytes) * static_cast<double>(b.Waited.count());
      // On a full tie in rate and wait the earlier index stays.
      if (mine > theirs || (mine == theirs && b.Waited <= o.Waited)) continue;
    }
    best = i;
  }
  return best;
}

nanoseconds UntilTooSlow(const BodySample& b, const MinBodyRate& rate) {
  if (rate.Bytes <= 0 || rate.Per.count() <= 0) return nanoseconds::max();
  // The waited time at which the average falls below the rate: just past
  // bytes·per/rate.
  const double need = static_cast<double>(b.Bytes) * static_cast<double>(rate.Per.count()) /
                          static_cast<double>(rate.Bytes) + 1;
  // Both the grace and the rate must be used up, so the later one decides. With 2048 bytes at 1024
  // per 10 s, need is 20 s + 1 ns; after 12 s of waiting, 8 s + 1 ns remain.
  const double until = std::max({static_cast<double>((rate.Grace - b.Waited).count()),
                                 need - static_cast<double>(b.Waited.count()), 0.0});
  // Converting a double beyond the int64_t range is undefined, so such times become the maximum
  // first.
  if (until >= static_cast<double>(std::numeric_limits<int64_t>::max())) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(until));
}

}  // namespace mizo::httpserver
