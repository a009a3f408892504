// Card presence as a stream of events, and the loop that turns it into calls
// about the one card that the service works with.
//
// A Source (the PC/SC presence source of card/pcsc, or a test's) produces
// Events into its EventQueue in the order it saw them; Run consumes them on
// the caller's thread and keeps one "card present" flag for all readers, so
// repeated events in the same direction are ignored.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace mizo::cardwatch {

using Bytes = std::vector<std::uint8_t>;

enum class EventType { ReaderConnected, ReaderDisconnected, CardInserted, CardRemoved };

// "READER_CONNECTED", "READER_DISCONNECTED", "CARD_INSERTED", "CARD_REMOVED".
std::string_view String(EventType type);

struct Event {
  EventType Type = EventType::CardRemoved;
  std::string Reader;  // empty when PC/SC gave none
  Bytes ATR;           // CARD_INSERTED only
  friend bool operator==(const Event&, const Event&) = default;
};

struct ReaderState {
  std::string Name;
  bool Present = false;  // a card is in the reader
  Bytes ATR;             // empty without a card
  friend bool operator==(const ReaderState&, const ReaderState&) = default;
};

// A bounded first-in first-out queue of events with one producer and one
// consumer, which the producer ends once it stops (Go's buffered channel,
// closed by its sender). Safe to use from several threads.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues ev, waiting while the queue is full. Returns false, dropping ev,
  // when done ends first or the queue has ended.
  bool Send(const base::Context& done, Event ev);
  // The next event; nullopt once the queue has ended and is empty, or when
  // ctx ends first (tell the two apart with ctx.Err()).
  std::optional<Event> Receive(const base::Context& ctx);
  // Ends the queue: events already queued can still be received.
  void End();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
  bool ended_ = false;        // guarded by mu_
};

// A producer of presence events.
class Source {
 public:
  virtual ~Source() = default;
  // Ends the source; its queue ends once the source has stopped.
  virtual base::Result<void> Close() = 0;
  // The events, in the order they were produced; lives as long as the source.
  virtual EventQueue& Events() = 0;
  // The readers when the source was created, sorted by name.
  virtual std::vector<ReaderState> Initial() = 0;
};

// What Run reports; each is optional.
struct Callbacks {
  // A card was inserted into the named reader.
  std::function<void(const std::string& reader)> OnInsert;
  // The card was removed.
  std::function<void()> OnRemove;
  // A reader was connected (true, the tracked reader's name) or disconnected
  // (false, empty name).
  std::function<void(bool present, const std::string& reader)> OnReader;
  // Every event reported, also a CARD_REMOVED made up when a reader goes
  // with a card in it.
  std::function<void(EventType type, const std::string& reader, const Bytes& atr)> OnEvent;
};

// The state of Run: one present flag for all readers and the tracked reader,
// which, once set, never changes.
class Controller {
 public:
  // Reports the initial readers: only the first (by name) is tracked and
  // reported; its card too, if it holds one.
  void Start(const std::vector<ReaderState>& initial, const Callbacks& cb);
  void Apply(const Event& ev, const Callbacks& cb);

  bool Present() const { return present_; }

 private:
  bool present_ = false;
  std::string tracked_;
};

// Reports the source's initial readers, then its events, calling cb on this
// thread one at a time, until ctx ends (the source is then closed) or the
// source's queue ends (it is not closed then).
void Run(const base::Context& ctx, Source& source, const Callbacks& cb);

}  // namespace mizo::cardwatch
