// The operator event buffer: the short list of events that the console
// shows, kept apart from the fiscal log (which is evidence and is never
// collapsed or bounded like this).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace mizo::api {

// One entry of the operator event buffer; JSON keys "seq", "at", "kind",
// "message".
struct OperatorEvent {
  uint64_t Seq = 0;
  base::Time At{};
  std::string Kind{};     // upper-case words joined by underscores
  std::string Message{};  // operator text, Serbian in Latin script

  friend bool operator==(const OperatorEvent&, const OperatorEvent&) = default;
};

// The compact JSON of an event.
std::string EncodeOperatorEvent(const OperatorEvent& e);
void WriteJSON(base::json::Writer& w, const OperatorEvent& e);

// At most `cap` events, oldest first; a run of events of one kind is kept
// once (the later ones are dropped and take no number). Safe from any
// thread; its lock is taken after any other lock of the API (the fiscal
// queue's event callback adds under the queue's lock), and it calls out to
// nothing but the clock.
class EventBuffer {
 public:
  explicit EventBuffer(std::size_t cap, std::function<base::Time()> now = {});
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;

  void Add(std::string_view kind, std::string_view message);
  // The newest n events, newest first; n <= 0 or beyond the count: all.
  std::vector<OperatorEvent> Recent(int n) const;

 private:
  mutable std::mutex mu_;
  const std::size_t cap_;
  const std::function<base::Time()> now_;
  std::vector<OperatorEvent> items_;  // guarded by mu_; oldest first
  uint64_t seq_ = 0;                  // guarded by mu_
};

}  // namespace mizo::api
