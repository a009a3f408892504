// `mizo serve`: the long-running service.
#pragma once

namespace mizo::cmd {

// Loads the configuration, takes the data directory's instance lock, builds
// the process's objects (fake_card: with the simulated card), serves the
// local HTTP API until SIGTERM, SIGINT or the loopback shutdown request,
// runs the shutdown sequence and returns; the instance lock is released
// last. Start-up failures end the process through fatal.
//
// SIGINT and SIGTERM must already be blocked in the calling thread, before
// any thread of the process started (main does it).
void serve(bool fake_card);

// The fiscal log's limits for a configured retention: days below 1 mean
// 30; at most days + 15 files.
struct LogLimits {
  int MaxAgeDays = 0;
  int MaxFiles = 0;
};
LogLimits fiscalLogLimits(int retention_days);

}  // namespace mizo::cmd
