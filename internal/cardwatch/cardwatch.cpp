/*
 * Turns reader and card events from a source into callbacks. Run reports the initial readers
 * through Controller::Start, then takes events one by one from the source's bounded queue and
 * passes them to Apply, which drops repeated card events. Callbacks run on the thread that called
 * Run, so a slow one delays Receive and, once the queue is full, makes Send wait.
 */
#include "internal/cardwatch/cardwatch.h"

#include <utility>

namespace mizo::cardwatch {

std::string_view String(EventType type) {
  switch (type) {
    case EventType::ReaderConnected: return "READER_CONNECTED";
    case EventType::ReaderDisconnected: return "READER_DISCONNECTED";
    case EventType::CardInserted: return "CARD_INSERTED";
    case EventType::CardRemoved: return "CARD_REMOVED";
  }
  return "";
}

// Waits for room when the queue is full. After End the event is refused even if there is room, and
// false tells the sender that it was not queued.
bool EventQueue::Send(const base::Context& done, Event ev) {
  std::unique_lock lk(mu_);
  if (!base::WaitCond(done, lk, cv_, [&] { return ended_ || events_.size() < capacity_; })) return false;
  if (ended_) return false;
  events_.push_back(std::move(ev));
  cv_.notify_all();
  return true;
}

std::optional<Event> EventQueue::Receive(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!base::WaitCond(ctx, lk, cv_, [&] { return ended_ || !events_.empty(); })) return std::nullopt;
  // Reached with an empty queue only after End. Events queued before End are still handed out
  // first.
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  cv_.notify_all();
  return ev;
}

void EventQueue::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Only the first reader in the list is reported and tracked. A card already in it is announced as
// if just inserted, so callers need no separate case for startup.
void Controller::Start(const std::vector<ReaderState>& initial, const Callbacks& cb) {
  if (initial.empty()) {
    if (cb.OnReader) cb.OnReader(false, "");
    return;
  }
  const ReaderState& first = initial.front();
  tracked_ = first.Name;
  if (cb.OnReader) cb.OnReader(true, tracked_);
  if (cb.OnEvent) cb.OnEvent(EventType::ReaderConnected, first.Name, {});
  if (first.Present) {
    present_ = true;
    if (cb.OnEvent) cb.OnEvent(EventType::CardInserted, first.Name, first.ATR);
    if (cb.OnInsert) cb.OnInsert(first.Name);
  }
}

void Controller::Apply(const Event& ev, const Callbacks& cb) {
  switch (ev.Type) {
    case EventType::CardInserted:
      if (present_) return;
      present_ = true;
      if (tracked_.empty()) tracked_ = ev.Reader;
      if (cb.OnEvent) cb.OnEvent(ev.Type, ev.Reader, ev.ATR);
      if (cb.OnInsert) cb.OnInsert(ev.Reader);
      return;
    case EventType::CardRemoved:
      if (!present_) return;
      present_ = false;
      if (cb.OnEvent) cb.OnEvent(ev.Type, ev.Reader, ev.ATR);
      if (cb.OnRemove) cb.OnRemove();
      return;
    case EventType::ReaderConnected:
      if (tracked_.empty()) tracked_ = ev.Reader;
      if (cb.OnReader) cb.OnReader(true, tracked_);
      if (cb.OnEvent) cb.OnEvent(ev.Type, ev.Reader, ev.ATR);
      return;
    case EventType::ReaderDisconnected:
      // A reader that goes away takes its card with it, so the removal is reported before the
      // disconnection.
      if (present_) {
        present_ = false;
        if (cb.OnEvent) cb.OnEvent(EventType::CardRemoved, ev.Reader, {});
        if (cb.OnRemove) cb.OnRemove();
      }
      if (cb.OnReader) cb.OnReader(false, "");
      if (cb.OnEvent) cb.OnEvent(ev.Type, ev.Reader, ev.ATR);
      return;
  }
}

void Run(const base::Context& ctx, Source& source, const Callbacks& cb) {
  Controller ctl;
  ctl.Start(source.Initial(), cb);
  EventQueue& events = source.Events();
  for (;;) {
    std::optional<Event> ev = events.Receive(ctx);
    // Checked before the event is used, so an event received as the context ends is dropped.
    if (ctx.Done()) {
      (void)source.Close();
      return;
    }
    if (!ev) return;  // the source has stopped
    ctl.Apply(*ev, cb);
  }
}

}  // namespace mizo::cardwatch
