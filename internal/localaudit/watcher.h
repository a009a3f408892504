// The poll watcher: reports each newly usable removable medium once per
// appearance.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/localaudit/media.h"

namespace mizo::localaudit {

class MountPollWatcher;

// A medium that became usable.
struct MediaEvent {
  MediaPtr Media;
};

// The events of one Watch, handed over without a buffer (Go's unbuffered
// channel): the watcher's task waits in each hand-over until Receive takes
// the event, so no polling happens while the consumer exports. The object
// owns the task; destroying it ends the task and joins it. Receive is for
// one consumer thread at a time.
class MediaWatch {
 public:
  ~MediaWatch();
  MediaWatch(const MediaWatch&) = delete;
  MediaWatch& operator=(const MediaWatch&) = delete;

  // The next event; nullopt once the watcher has ended (its context ended)
  // or when ctx ends first.
  std::optional<MediaEvent> Receive(const base::Context& ctx);

 private:
  friend class MountPollWatcher;
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<MediaEvent> slot;  // guarded by mu: the event on offer
    bool closed = false;             // guarded by mu
  };
  MediaWatch(base::CancelableContext ctx, std::shared_ptr<Channel> ch) : ctx_(std::move(ctx)), ch_(std::move(ch)) {}

  // The task: polls until ctx ends, then closes the channel.
  static void Run(const base::Context& ctx, Channel& ch, const MountPollWatcher& watcher);
  // Offers ev and waits until it is taken; false when ctx ended first (ev
  // is then withdrawn).
  static bool Send(const base::Context& ctx, Channel& ch, MediaEvent ev);

  base::CancelableContext ctx_;
  std::shared_ptr<Channel> ch_;
  std::thread task_;
};

// Polls Candidates every Interval (2 s when zero or less; the first look is
// one interval after Watch) and reports a candidate when its root was not
// present at the previous poll, it is writable and its filesystem is
// supported. A read-only or unsupported candidate is looked at again on
// every poll, so remounting it writable reports it. A medium gone for one
// poll is reported again when it returns.
class MountPollWatcher {
 public:
  // The current candidates; absent means none. Called on the watcher's
  // task only; an exception it throws is logged and that poll is skipped.
  std::function<std::vector<MediaPtr>()> Candidates;
  base::Duration Interval;

  // Starts the watcher's task; it runs until ctx ends or the result is
  // destroyed.
  std::unique_ptr<MediaWatch> Watch(const base::Context& ctx) const;
};

}  // namespace mizo::localaudit
