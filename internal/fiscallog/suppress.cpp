/*
 * Keeps one map entry per active condition key: the first Repeatable creates it, Recovered copies
 * and removes it, and the final event takes its count and duration from that copy.
 */
#include "internal/fiscallog/suppress.h"

namespace mizo::fiscallog {

base::Time Suppressor::Now() const {
  if (std::optional<base::Time> t = log_.ClockNow()) return *t;
  return base::NowUTC();
}

void Suppressor::Repeatable(std::string_view key, Event e) {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) {
      // Starts at 0 because the increment below also counts this first occurrence: three
      // Repeatable calls lead to a Count of 3.
      it = active_.emplace(std::string(key), Condition{Now(), 0}).first;
      started = true;
    }
    ++it->second.count;
  }
  if (started) log_.Log(std::move(e));
}

void Suppressor::Recovered(std::string_view key, Event e) {
  Condition c;
  base::Time ended;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return;
    c = it->second;
    // Once erased, the next Repeatable with this key starts a new condition and logs again.
    active_.erase(it);
    ended = Now();
  }
  e.Count = c.count;
  e.DurationMS = ended.Sub(c.first_at).Milliseconds();
  log_.Log(std::move(e));
}

bool Suppressor::Active(std::string_view key) const {
  std::lock_guard lock(mu_);
  return active_.contains(key);
}

std::shared_ptr<Suppressor> NewSuppressor(Logger log) { return std::make_shared<Suppressor>(std::move(log)); }

}  // namespace mizo::fiscallog
