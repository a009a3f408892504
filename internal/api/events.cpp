/*
 * Keeps recent operator events in memory and writes them as JSON. Add numbers, stamps and appends
 * an event, then trims the oldest. Recent copies under the same lock, so its result is unaffected
 * by later adds.
 */
#include "internal/api/events.h"

#include "internal/base/json.h"

namespace mizo::api {

void WriteJSON(base::json::Writer& w, const OperatorEvent& e) {
  w.BeginObject()
      .Key("seq").Uint(e.Seq)
      .Key("at").Time(e.At)
      .Key("kind").String(e.Kind)
      .Key("message").String(e.Message)
      .EndObject();
}

std::string EncodeOperatorEvent(const OperatorEvent& e) {
  base::json::Writer w;
  WriteJSON(w, e);
  auto out = w.Finish();
  return out ? *out : std::string("null");
}

EventBuffer::EventBuffer(std::size_t cap, std::function<base::Time()> now)
    : cap_(cap), now_(now ? std::move(now) : [] { return base::NowUTC(); }) {}

void EventBuffer::Add(std::string_view kind, std::string_view message) {
  std::lock_guard lk(mu_);
  // Only the newest entry is compared: kinds A, A, B, A are kept as A, B, A, numbered 1 to 3.
  if (!items_.empty() && items_.back().Kind == kind) return;
  ++seq_;
  items_.push_back(OperatorEvent{seq_, now_().UTC(), std::string(kind), std::string(message)});
  // Trimming leaves seq_ alone, so numbers keep rising after old events go.
  if (items_.size() > cap_) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - cap_));
}

std::vector<OperatorEvent> EventBuffer::Recent(int n) const {
  std::lock_guard lk(mu_);
  std::size_t count = items_.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  return std::vector<OperatorEvent>(items_.rbegin(), items_.rbegin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace mizo::api
