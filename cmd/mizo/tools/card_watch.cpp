/*
 * Turns card and reader events into time-stamped text lines. cardWatchCLI opens the PC/SC source
 * and ties the run to SIGINT and SIGTERM; watchPresence then prints a start line, one line per
 * event and a stop line. The clock, the source and the output file are passed in, so the same loop
 * runs without real hardware or real time.
 */
#include "cmd/mizo/tools/card_watch.h"

#include <signal.h>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "internal/base/format.h"
#include "internal/base/signal.h"
#include "internal/card/pcsc/presence.h"

namespace mizo::cmd {

std::string watchLine(const base::Time& at, std::string_view type, const std::string& reader,
                      const cardwatch::Bytes& atr) {
  std::string line = at.Format("15:04:05") + " " + std::string(type);
  if (!reader.empty()) line += " \"" + reader + "\"";
  if (!atr.empty()) line += " ATR=" + base::HexLower(atr);
  return line;
}

void watchPresence(const base::Context& ctx, cardwatch::Source& source, std::FILE* out,
                   const std::function<base::Time()>& now) {
  const auto print = [&](const std::string& line) {
    fmt::print(out, "{}\n", line);
    // Without the flush, events sent to a pipe or file would sit in the buffer until much later.
    std::fflush(out);
  };
  print(now().Format("15:04:05") + " WATCH_STARTED (read-only; no PIN, no APDU)");
  cardwatch::Callbacks cb;
  cb.OnEvent = [&](cardwatch::EventType type, const std::string& reader, const cardwatch::Bytes& atr) {
    print(watchLine(now(), cardwatch::String(type), reader, atr));
  };
  // Blocks for the whole watch. The callback refers to print and now in this frame, so it must not
  // be kept beyond this call.
  cardwatch::Run(ctx, source, cb);
  print(now().Format("15:04:05") + " WATCH_STOPPED");
}

void cardWatchCLI() {
  auto source = card::pcsc::NewPresenceSource();
  if (!source) fatal("card watch: cannot start PC/SC watcher: " + source.error().Message());
  base::SignalNotifier signals({SIGINT, SIGTERM});
  watchPresence(signals.Context(), **source, stdout, [] { return base::Now(); });
  signals.Stop();
}

}  // namespace mizo::cmd
