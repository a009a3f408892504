// The SNTP check: one exchange with a time server measures how far the
// computer's clock is off, and NTPChecker keeps the latest result for the
// status documents.
//
// The offset is server time minus local time: a positive offset means the
// local clock is behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace mizo::clock {

// Reads the wall clock; empty means the system clock.
using Clock = std::function<base::Time()>;

// The result of one check.
struct NTPCheck {
  std::string Server;     // the host asked, without port
  base::Duration Offset;  // server time minus local time
  base::Time CheckedAt;   // UTC, when the check started; zero before any check
  std::string Error;      // why the check failed; empty on success

  // No error, a check time, and |Offset| < 2 s.
  bool OK() const;
};

// {"server" (left out when empty), "offsetNs", "checkedAt", "error" (left
// out when empty)}.
void WriteJSON(base::json::Writer& w, const NTPCheck& check);

// The host to ask for a configured time server: a bare host, host:port
// ("[2001:db8::1]:123" gives 2001:db8::1) or a URL (its host name); blanks
// around it and one trailing "/" are dropped. Empty when nothing usable is
// configured or a URL does not parse.
std::string NTPHost(std::string_view server);

// One SNTP exchange with address ("host:port", "[ipv6]:port") over a
// connected UDP socket. Name resolution ends with ctx; the exchange has one
// deadline, ctx's or 5 s, and also ends when ctx is cancelled. now (empty:
// the system clock) stamps the request and the reply. Fails with "ntp:
// short response", "ntp: unexpected mode N", "ntp: server refused (stratum
// 0)", or the platform's resolution, socket and time-out errors (a ctx that
// ended stays reachable as the cause).
base::Result<base::Duration> QueryOffset(const base::Context& ctx, std::string_view address,
                                         const Clock& now = {});

// Keeps the latest check. Check and Last may run in several threads at
// once; the lock is held only to store and copy the result, never during
// the exchange, so a slow server never blocks Last.
class NTPChecker {
 public:
  // Asks the given address; the seam for tests.
  using Query = std::function<base::Result<base::Duration>(const base::Context& ctx,
                                                           const std::string& address)>;

  // QueryOffset with the system clock.
  NTPChecker();
  // query and now replace the exchange and the clock of CheckedAt.
  NTPChecker(Query query, Clock now);
  NTPChecker(const NTPChecker&) = delete;
  NTPChecker& operator=(const NTPChecker&) = delete;

  // Asks NTPHost(server) on port 123 and records the result as the last
  // one. Never fails: failures are in the result's Error, an empty host as
  // "server vremena nije podešen" (no query is made).
  NTPCheck Check(const base::Context& ctx, std::string_view server);

  NTPCheck Last() const;

 private:
  Query query_;
  Clock now_;
  mutable std::mutex mu_;
  NTPCheck last_;  // guarded by mu_
};

// Last of a checker that may be absent: the zero NTPCheck without one.
NTPCheck Last(const NTPChecker* checker);

std::shared_ptr<NTPChecker> NewNTPChecker();

}  // namespace mizo::clock
