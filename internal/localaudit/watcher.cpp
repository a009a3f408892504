/*
 * A background thread polls for removable media and hands each newly usable one to a consumer
 * through a one-slot channel. Watch starts the thread, which alternates between waiting for the
 * next poll time and offering events. An offer blocks the thread until Receive empties the slot or
 * the context ends.
 */
#include "internal/localaudit/watcher.h"

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "internal/base/log.h"

namespace mizo::localaudit {
namespace {

constexpr base::Duration DefaultInterval = 2 * base::Second;

}  // namespace

std::unique_ptr<MediaWatch> MountPollWatcher::Watch(const base::Context& ctx) const {
  auto ch = std::make_shared<MediaWatch::Channel>();
  std::unique_ptr<MediaWatch> watch(new MediaWatch(base::WithCancel(ctx), ch));
  // The task keeps its own copy of the settings: the caller may change or
  // drop this watcher while the task runs.
  watch->task_ = std::thread([ctx = watch->ctx_.ctx, ch, self = *this] {
    try {
      MediaWatch::Run(ctx, *ch, self);
    } catch (...) {
      base::LogPanic("media watcher failed", std::current_exception());
    }
    // Reached after a normal return and after a caught exception alike; left open, the channel
    // would keep a Receive with a live context waiting forever.
    std::lock_guard lk(ch->mu);
    ch->closed = true;
    ch->slot.reset();
    ch->cv.notify_all();
  });
  return watch;
}

MediaWatch::~MediaWatch() {
  // Cancelling must come before the join, which would otherwise wait on a loop that keeps polling.
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

std::optional<MediaEvent> MediaWatch::Receive(const base::Context& ctx) {
  std::unique_lock lk(ch_->mu);
  if (!base::WaitCond(ctx, lk, ch_->cv, [&] { return ch_->slot.has_value() || ch_->closed; })) return std::nullopt;
  if (!ch_->slot) return std::nullopt;
  MediaEvent ev = std::move(*ch_->slot);
  ch_->slot.reset();
  ch_->cv.notify_all();
  return ev;
}

bool MediaWatch::Send(const base::Context& ctx, Channel& ch, MediaEvent ev) {
  std::unique_lock lk(ch.mu);
  ch.slot = std::move(ev);
  ch.cv.notify_all();
  if (base::WaitCond(ctx, lk, ch.cv, [&] { return !ch.slot.has_value(); })) return true;
  ch.slot.reset();
  return false;
}

void MediaWatch::Run(const base::Context& ctx, Channel& ch, const MountPollWatcher& watcher) {
  const base::Duration interval = watcher.Interval > base::Duration() ? watcher.Interval : DefaultInterval;
  const auto period = std::chrono::duration_cast<base::Context::Clock::duration>(interval.ToChrono());
  std::set<std::string> seen;
  auto next = base::Context::Clock::now() + period;
  while (!ctx.WaitUntil(next)) {
    // Like a ticker: a poll that overran its period (a long export) is
    // followed by one at once, then the period resumes from there.
    next += period;
    // With a 2 s period, a poll due at 10 s and held up until 17 s finds the 12 s one overdue;
    // next becomes 14 s, is raised to 17 s, and the missed periods do not pile up.
    if (const auto now = base::Context::Clock::now(); next < now) next = now;

    std::vector<MediaPtr> candidates;
    try {
      if (watcher.Candidates) candidates = watcher.Candidates();
    } catch (...) {
      base::LogPanic("media candidates failed", std::current_exception());
      // Skipping the rest leaves seen as it was, so a failed poll does not count as the removal of
      // a medium.
      continue;
    }
    std::set<std::string> present;
    for (const MediaPtr& m : candidates) {
      if (!m) continue;
      std::string root = m->Root();
      // Recorded before the filter, so a reported medium that turns read-only stays in seen and is
      // not reported again when it becomes writable.
      present.insert(root);
      if (seen.contains(root) || !m->Writable() || NormalizeFilesystem(m->FilesystemType()).empty()) continue;
      seen.insert(root);
      if (!Send(ctx, ch, MediaEvent{m})) return;
    }
    std::erase_if(seen, [&](const std::string& root) { return !present.contains(root); });
  }
}

}  // namespace mizo::localaudit
