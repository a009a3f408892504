// The NTP check task: compares the computer's clock with the card's time
// server shortly after start and then every 6 hours, writes each result to
// the fiscal log and tells the operator once when the clock leaves the
// tolerance.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/mizo/service/process_stores.h"
#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/card/manager.h"
#include "internal/clock/ntp.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/remote/deviceconfig.h"

namespace mizo::cmd {

// Asked when neither the card's time server nor TaxCore's configuration
// names one.
inline constexpr std::string_view kDefaultTimeServer = "pool.ntp.org";

// The time server of the card uid ("": no card) in store: its stored time
// server URL, else the "ntpServer" member (any letter case) of its stored
// TaxCore configuration, else the default.
std::string timeServerFor(const remote::ConfigStore& store, const std::string& uid);

// Every effect of the task is a member, so tests drive it without clocks or
// sockets. Not copied while running; one thread.
struct NTPTask {
  std::function<std::string()> Server;
  std::function<clock::NTPCheck(const base::Context& ctx, const std::string& server)> Check;
  std::function<void(std::string_view kind, std::string_view message)> Notify;  // operator event
  fiscallog::Logger Log;
  std::shared_ptr<base::Logger> Diag;  // null: the default logger
  base::Duration First = 20 * base::Second;
  base::Duration Every = 6 * base::Hour;  // from the end of a check
  base::Duration Limit = 10 * base::Second;

  // One check and its reports.
  void CheckOnce(const base::Context& ctx);
  // Checks after First, then every Every, until ctx ends.
  void Run(const base::Context& ctx);

 private:
  // An error result leaves it as it was.
  bool previous_ok_ = true;
};

// The task with checker (null: a new one), the time server of manager's
// current card in stores.Config, stores.Log and the API server's operator
// events. api must outlive the task.
NTPTask newNTPTask(api::Server& api, std::shared_ptr<card::Manager> manager, const ProcessStores& stores,
                   std::shared_ptr<clock::NTPChecker> checker, std::shared_ptr<base::Logger> diag);

}  // namespace mizo::cmd
