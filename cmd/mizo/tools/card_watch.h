// `mizo card watch`: prints the PC/SC reader and card events as they come,
// without opening a card.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/cardwatch/cardwatch.h"

namespace mizo::cmd {

// One output line without its line feed: "15:04:05 TYPE", then ` "reader"`
// when named and " ATR=<lower-case hex>" when an answer to reset is given.
std::string watchLine(const base::Time& at, std::string_view type, const std::string& reader,
                      const cardwatch::Bytes& atr);

// Prints WATCH_STARTED, every event of source until ctx ends or the source
// does, then WATCH_STOPPED, each line flushed. now stamps the lines.
void watchPresence(const base::Context& ctx, cardwatch::Source& source, std::FILE* out,
                   const std::function<base::Time()>& now);

// The command; SIGINT and SIGTERM must already be blocked in every thread.
// Without PC/SC it ends through fatal.
void cardWatchCLI();

}  // namespace mizo::cmd
