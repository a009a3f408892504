// How fast clients send their request bodies, and which body the server
// cuts when a new client waits at the connection cap. Internal to the
// server.
//
// A connection's thread publishes the progress of the body it reads
// (BodyProgress); the accept loop samples every connection under the
// server lock and, with no idle connection to close, cuts the body that is
// furthest below Options::min_body_rate (SlowestBody). Only time spent
// waiting for the client counts: a handler that reads its body slowly
// because it works between reads does not make its client slow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/httpserver/server.h"

namespace mizo::httpserver {

// Written by the connection's thread, read by the accept loop; steady-clock
// nanoseconds. The fields are read one by one, so a sample may mix two
// moments: the choice is a heuristic and tolerates that.
struct BodyProgress {
  std::atomic<int64_t> Bytes{0};        // body bytes of the current request read so far
  std::atomic<int64_t> WaitedNs{0};     // time spent in finished body reads of that request
  std::atomic<int64_t> WaitStartNs{0};  // start of the body read now waiting; 0: none
  // Set by the accept loop (which then shuts the socket's reading side to
  // wake the read): the request ends with 408 and the connection closes.
  std::atomic<bool> Cut{false};
};

// One connection's body as the accept loop saw it.
struct BodySample {
  int64_t Bytes = 0;
  std::chrono::nanoseconds Waited{0};  // finished reads plus the current one so far
  bool Waiting = false;                // blocked in a body read now
};

BodySample Sample(const BodyProgress& p, std::chrono::steady_clock::time_point now);

// Whether the body has fallen below the minimum rate: it is being waited for
// now, the grace has passed, and it averages less than the rate over its
// waiting time.
bool TooSlow(const BodySample& b, const MinBodyRate& rate);

// The index of the body to cut: of those TooSlow, the one with the lowest
// average rate (the longest waited for on a tie); none when no body is too
// slow.
std::optional<std::size_t> SlowestBody(std::span<const BodySample> bodies, const MinBodyRate& rate);

// The least time until b can become TooSlow, assuming no more bytes come;
// zero when it is already. A body not waited for now could start waiting at
// once, so this is a lower bound either way.
std::chrono::nanoseconds UntilTooSlow(const BodySample& b, const MinBodyRate& rate);

}  // namespace mizo::httpserver
