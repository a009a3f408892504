// Card presence over PC/SC: a cardwatch::Source that watches every reader,
// restarts its watcher when PC/SC fails and makes up for what it missed.
//
// The source's supervising thread waits in SCardGetStatusChange on the known
// readers and on the plug-and-play pseudo-reader, and delivers each change as
// a cardwatch::Event into a queue of 32. When PC/SC fails (pcscd stopped, say)
// it tries a new watcher every 400 ms; while none can start, every known
// reader is reported gone (CARD_REMOVED for one with a card, then
// READER_DISCONNECTED), and once one starts, what differs from its first
// look is reported (READER_CONNECTED, then CARD_INSERTED for a reader with a
// card). Close ends a wait in progress with SCardCancel; the queue ends once
// the thread has stopped. Destroying the source closes it and joins the
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/card/pcsc/native.h"
#include "internal/card/pcsc/reader.h"
#include "internal/cardwatch/cardwatch.h"

namespace mizo::card::pcsc {

// A source over the process's PC/SC library (or lib), or the error of
// starting its first watcher (PC/SC unavailable, no service).
base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSource();
base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSource(const LibraryResult& lib);

namespace detail {

// One change that a reader watcher saw.
struct DeviceEvent {
  enum class Kind { ReaderConnected, CardInserted, CardRemoved, ReaderDisconnected };
  Kind kind = Kind::CardRemoved;
  std::string reader;
  std::uint32_t state = 0;
  Bytes atr;
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// Watches the readers through one PC/SC context of its own, which it
// releases when destroyed.
class ReaderWatcher {
 public:
  virtual ~ReaderWatcher() = default;
  // The readers with their states when the watcher started.
  virtual std::vector<ReaderInfo> First() = 0;
  // Waits for the next changes and returns them in the order seen (possibly
  // none). An error ends the watcher's stream: PC/SC failed or Cancel ran.
  virtual base::Result<std::vector<DeviceEvent>> Next() = 0;
  // Ends the wait in progress, or the next one; from any thread.
  virtual void Cancel() = 0;
};

using WatcherFactory = std::function<base::Result<std::shared_ptr<ReaderWatcher>>()>;

// Starts a PC/SC watcher: a context (system scope), a first look at every
// reader as ListReaders takes it.
base::Result<std::shared_ptr<ReaderWatcher>> StartWatcher(const LibraryResult& lib);

// The device events that turn the readers of before (name to last look) into
// those of after: readers gone first (with their cards), then, by name, new
// readers (and their cards), and card changes; a card with another answer
// to reset is removed and inserted.
std::vector<DeviceEvent> Diff(const std::map<std::string, ReaderInfo>& before, const std::vector<ReaderInfo>& after);

// The source over watchers from factory, restarting after pause.
base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSourceWith(
    WatcherFactory factory, std::chrono::milliseconds pause = std::chrono::milliseconds(400));

}  // namespace detail

}  // namespace mizo::card::pcsc
