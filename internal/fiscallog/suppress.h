// Suppression of repeating conditions in the fiscal log: a condition that
// recurs (TaxCore unreachable on every cycle, say) is logged once when it
// starts and once when it ends, with how often it occurred and how long it
// lasted, instead of once per occurrence.
//
// Thread-safe. The suppressor's lock is released before it logs, so it is
// never held together with the logger's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/fiscallog/fiscallog.h"

namespace mizo::fiscallog {

class Suppressor {
 public:
  // log may be absent; the suppressor then keeps count without writing.
  explicit Suppressor(Logger log) : log_(std::move(log)) {}
  Suppressor(const Suppressor&) = delete;
  Suppressor& operator=(const Suppressor&) = delete;

  // Counts an occurrence of the condition key; logs e unchanged only when
  // the key was not active, which starts the condition.
  void Repeatable(std::string_view key, Event e);
  // Ends the condition key when active, logging e with Count set to its
  // occurrences and DurationMS to the whole milliseconds since its first
  // occurrence; logs nothing when the key is not active.
  void Recovered(std::string_view key, Event e);
  // Whether the condition key is active.
  bool Active(std::string_view key) const;

 private:
  struct Condition {
    base::Time first_at;
    int64_t count = 0;
  };
  // The logger's clock when it has one, else the system time in UTC.
  base::Time Now() const;

  Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, Condition, std::less<>> active_;  // guarded by mu_
};

std::shared_ptr<Suppressor> NewSuppressor(Logger log);

}  // namespace mizo::fiscallog
