/*
 * Watches the PC/SC readers and turns their changes into a queue of reader and card events. A
 * PcscWatcher blocks until PC/SC reports a change, takes a new snapshot and returns its difference
 * from the last one. PresenceSource forwards these events on its own thread; when a watcher fails,
 * it starts another after a pause, and Reconcile reports what changed in between. Close cancels a
 * context and the current watcher, which ends the thread and the queue.
 */
#include "internal/card/pcsc/presence.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace mizo::card::pcsc {

namespace detail {

namespace {

using namespace native;
using cardwatch::Event;
using cardwatch::EventType;
using cardwatch::ReaderState;

// Cancel keeps calling SCardCancel while a wait is starting, since PC/SC
// forgets a cancel that comes before the wait; bounded, as Close must return.
constexpr int kCancelTries = 200;
// 200 tries of at most 10 ms each hold Cancel to about 2 seconds, plus the time of the SCardCancel
// calls.
constexpr auto kCancelRetry = std::chrono::milliseconds(10);

// Owns the PC/SC context it is given and releases it at destruction. Next belongs to one thread,
// while Cancel may come from another. A cancel is permanent: a later Next fails without waiting.
class PcscWatcher final : public ReaderWatcher {
 public:
  PcscWatcher(std::shared_ptr<const Library> lib, SCARDCONTEXT ctx, std::vector<ReaderInfo> first)
      : lib_(std::move(lib)), ctx_(ctx), first_(std::move(first)) {
    for (const ReaderInfo& r : first_) {
      known_[r.Name] = r;
      // The first wait starts from the state in the snapshot, so a change made since then ends
      // that wait at once.
      wait_state_[r.Name] = r.State;
    }
  }
  ~PcscWatcher() override { (void)lib_->ReleaseContext(ctx_); }

  std::vector<ReaderInfo> First() override { return first_; }

  base::Result<std::vector<DeviceEvent>> Next() override {
    std::vector<std::string> names;
    for (const auto& [name, info] : known_) names.push_back(name);
    // One record more than there are readers, for the pseudo-reader; with no reader at all there
    // is still something to wait on.
    std::vector<ReaderStateRecord> recs(names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
      recs[i] = ReaderStateRecord{};
      // The record points into names, which must stay unchanged until the wait has returned.
      recs[i].reader = names[i].c_str();
      recs[i].current_state = wait_state_[names[i]];
    }
    recs.back() = ReaderStateRecord{};
    recs.back().reader = kPnPNotification;
    recs.back().current_state = pnp_state_;
    {
      std::lock_guard lk(mu_);
      // Gives the same error as a wait that PC/SC cancelled, so the caller needs no second case.
      if (cancelled_) return base::Fail(Check("SCardGetStatusChange", static_cast<LONG>(kErrCancelled)));
      // Set under the same lock as the test of cancelled_: a Cancel that comes later sees a wait
      // under way and calls SCardCancel.
      waiting_ = true;
    }
    LONG rc = lib_->GetStatusChange(ctx_, kInfinite, recs.data(), static_cast<DWORD>(recs.size()));
    {
      std::lock_guard lk(mu_);
      waiting_ = false;
      cv_.notify_all();
    }
    if (base::Error err = Check("SCardGetStatusChange", rc)) return base::Fail(err);

    bool changed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((recs[i].event_state & kStateChanged) != 0) changed = true;
      // What this wait saw is where the next one starts. The changed bit is a report and not part
      // of the state, so 0x22 is kept as 0x20.
      wait_state_[names[i]] = recs[i].event_state & ~kStateChanged;
    }
    if ((recs.back().event_state & kStateChanged) != 0) changed = true;
    pnp_state_ = recs.back().event_state & ~kStateChanged;
    // An empty batch is no failure; Forward just calls Next again.
    if (!changed) return std::vector<DeviceEvent>{};

    // A fresh look tells what the change was, new readers included.
    std::vector<ReaderInfo> now = MIZO_TRY(Snapshot(*lib_, ctx_));
    std::sort(now.begin(), now.end(), [](const ReaderInfo& a, const ReaderInfo& b) { return a.Name < b.Name; });
    std::vector<DeviceEvent> events = Diff(known_, now);
    std::map<std::string, ReaderInfo> next;
    std::map<std::string, DWORD> next_wait;
    for (const ReaderInfo& r : now) {
      next[r.Name] = r;
      auto it = wait_state_.find(r.Name);
      // A reader already waited on keeps the state its wait returned, not the snapshot's, so a
      // change between the two makes the next wait return at once. A new reader has only its
      // snapshot state.
      next_wait[r.Name] = it != wait_state_.end() ? it->second : r.State;
    }
    known_ = std::move(next);
    wait_state_ = std::move(next_wait);
    return events;
  }

  void Cancel() override {
    std::unique_lock lk(mu_);
    cancelled_ = true;
    for (int i = 0; i < kCancelTries && waiting_; ++i) {
      // The lock is dropped so that Next can record the end of its wait.
      lk.unlock();
      (void)lib_->Cancel(ctx_);
      lk.lock();
      cv_.wait_for(lk, kCancelRetry, [&] { return !waiting_; });
    }
  }

 private:
  const std::shared_ptr<const Library> lib_;
  const SCARDCONTEXT ctx_;
  const std::vector<ReaderInfo> first_;
  // Used by the thread that calls Next only.
  std::map<std::string, ReaderInfo> known_;
  std::map<std::string, DWORD> wait_state_;  // the state each wait starts from
  DWORD pnp_state_ = kStateUnaware;

  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  bool waiting_ = false;    // guarded by mu_
};

// Sorts by name and leaves the ATR empty for a reader without a card. Presence is worked out
// before the name and ATR are moved out of the record.
std::vector<ReaderState> ToStates(std::vector<ReaderInfo> infos) {
  std::sort(infos.begin(), infos.end(), [](const ReaderInfo& a, const ReaderInfo& b) { return a.Name < b.Name; });
  std::vector<ReaderState> out;
  for (ReaderInfo& r : infos) {
    bool present = CardPresent(r);
    out.push_back(ReaderState{std::move(r.Name), present, present ? std::move(r.ATR) : Bytes{}});
  }
  return out;
}

// Supervises one watcher at a time on its own thread. known_ holds what the receiver has been
// told, the initial states included, and is the base for the events sent after a restart.
class PresenceSource final : public cardwatch::Source {
 public:
  PresenceSource(WatcherFactory factory, std::chrono::milliseconds pause, std::shared_ptr<ReaderWatcher> first)
      : factory_(std::move(factory)), pause_(pause), done_(base::WithCancel(base::Background())) {
    // initial_ is complete before the thread starts and is not changed afterwards, so it is read
    // without a lock.
    initial_ = ToStates(first->First());
    current_ = first;
    thread_ = std::thread([this, first] { Supervise(first); });
  }

  ~PresenceSource() override {
    (void)Close();
    // Close only asks the thread to stop; the join keeps the members alive until it has.
    thread_.join();
  }

  base::Result<void> Close() override {
    // Cancelled before current_ is read: SetCurrent stores its watcher before it tests the
    // context, so either the new watcher is found here or SetCurrent returns false.
    done_.cancel();
    std::shared_ptr<ReaderWatcher> w;
    {
      std::lock_guard lk(mu_);
      w = current_;
    }
    // Called outside the lock, as it may take seconds; w keeps the watcher alive meanwhile.
    if (w) w->Cancel();
    return base::Ok();
  }

  cardwatch::EventQueue& Events() override { return events_; }
  std::vector<ReaderState> Initial() override { return initial_; }

 private:
  bool Emit(EventType type, const std::string& reader, Bytes atr = {}) {
    return events_.Send(done_.ctx, Event{type, reader, std::move(atr)});
  }

  // Makes current the watcher that Close must cancel; false when Close has
  // already run (it saw the previous one, or none).
  bool SetCurrent(std::shared_ptr<ReaderWatcher> w) {
    std::lock_guard lk(mu_);
    current_ = std::move(w);
    return !done_.ctx.Done();
  }

  // True means that the watcher ended and another may be started; false means that the source must
  // stop, because it was closed or an event could not be sent.
  bool Forward(ReaderWatcher& w) {
    while (!done_.ctx.Done()) {
      auto batch = w.Next();
      if (!batch) return true;  // the watcher failed or was cancelled
      for (DeviceEvent& ev : *batch) {
        bool ok = true;
        switch (ev.kind) {
          case DeviceEvent::Kind::CardRemoved:
            known_[ev.reader] = false;
            ok = Emit(EventType::CardRemoved, ev.reader);
            break;
          case DeviceEvent::Kind::CardInserted:
            known_[ev.reader] = true;
            ok = Emit(EventType::CardInserted, ev.reader, std::move(ev.atr));
            break;
          // The table follows the readers too, so that a reader plugged in
          // meanwhile is reported gone when PC/SC fails, and one pulled out
          // is not reported again.
          case DeviceEvent::Kind::ReaderConnected:
            // A new reader starts without a card; a card already in it follows as an event of its
            // own.
            known_.try_emplace(ev.reader, false);
            ok = Emit(EventType::ReaderConnected, ev.reader);
            break;
          case DeviceEvent::Kind::ReaderDisconnected:
            known_.erase(ev.reader);
            ok = Emit(EventType::ReaderDisconnected, ev.reader);
            break;
        }
        if (!ok) return false;
      }
    }
    return false;
  }

  // Sends the events that lead from known_ to now and brings known_ in line. With A holding a card
  // and B empty before, and only B with a card now, it sends CardRemoved A, ReaderDisconnected A
  // and CardInserted B. It stops at the first failed send, with known_ updated only up to there.
  bool Reconcile(const std::vector<ReaderState>& now) {
    for (auto it = known_.begin(); it != known_.end();) {
      bool listed = std::any_of(now.begin(), now.end(), [&](const ReaderState& r) { return r.Name == it->first; });
      if (listed) {
        ++it;
        continue;
      }
      if (it->second && !Emit(EventType::CardRemoved, it->first)) return false;
      if (!Emit(EventType::ReaderDisconnected, it->first)) return false;
      it = known_.erase(it);
    }
    for (const ReaderState& r : now) {
      auto it = known_.find(r.Name);
      if (it == known_.end() && !Emit(EventType::ReaderConnected, r.Name)) return false;
      bool had_card = it != known_.end() && it->second;
      if (r.Present && !had_card && !Emit(EventType::CardInserted, r.Name, r.ATR)) return false;
      if (!r.Present && had_card && !Emit(EventType::CardRemoved, r.Name)) return false;
      known_[r.Name] = r.Present;
    }
    return true;
  }

  // The thread's top. A fault ends this source as a failed watch would:
  // its queue ends, and the presence task above re-establishes a source.
  void Supervise(std::shared_ptr<ReaderWatcher> watcher) {
    // An exception that left the thread's function would end the whole process.
    try {
      Watch(std::move(watcher));
    } catch (...) {
      base::LogPanic("PC/SC presence source panic; its watch ends", std::current_exception());
    }
    SetCurrent(nullptr);
    events_.End();
  }

  void Watch(std::shared_ptr<ReaderWatcher> watcher) {
    // The receiver gets these readers from Initial, so they count as reported and cause no events.
    for (const ReaderState& r : initial_) known_[r.Name] = r.Present;
    for (;;) {
      bool go_on = Forward(*watcher);
      watcher.reset();
      // From here Close finds no watcher to cancel; the cancelled context ends the pause below
      // instead.
      SetCurrent(nullptr);
      if (!go_on || done_.ctx.Done()) break;
      // Restart, reporting the readers gone while no watcher can start.
      bool stopped = false;
      for (;;) {
        // The pause comes before each attempt, so a watcher that keeps failing at once cannot make
        // this loop spin.
        if (done_.ctx.WaitFor(pause_)) {
          stopped = true;
          break;
        }
        auto next = factory_();
        if (next) {
          watcher = *next;
          break;
        }
        // After the first failed attempt known_ is empty, so further ones send nothing.
        if (!Reconcile({})) {
          stopped = true;
          break;
        }
      }
      if (stopped || !SetCurrent(watcher)) break;
      // The new watcher reports only what changes after its own first snapshot, so the differences
      // up to that point are sent first.
      if (!Reconcile(ToStates(watcher->First()))) break;
    }
  }

  const WatcherFactory factory_;
  const std::chrono::milliseconds pause_;
  const base::CancelableContext done_;
  std::vector<ReaderState> initial_;
  cardwatch::EventQueue events_{32};
  std::map<std::string, bool> known_;  // reader to card present; the supervising thread's only

  std::mutex mu_;
  std::shared_ptr<ReaderWatcher> current_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

// Matches the two snapshots by reader name. Vanished readers come first, card before reader; the
// others follow in the order of after. Another ATR in the same reader counts as another card: 3B
// 01 before and 3B 02 after gives CardRemoved, then CardInserted.
std::vector<DeviceEvent> Diff(const std::map<std::string, ReaderInfo>& before, const std::vector<ReaderInfo>& after) {
  using Kind = DeviceEvent::Kind;
  std::vector<DeviceEvent> out;
  auto in_after = [&](const std::string& name) {
    return std::any_of(after.begin(), after.end(), [&](const ReaderInfo& r) { return r.Name == name; });
  };
  for (const auto& [name, old] : before) {
    if (in_after(name)) continue;
    if (CardPresent(old)) out.push_back({Kind::CardRemoved, name, old.State, {}});
    // A vanished reader has no new state, so its events carry the last known one.
    out.push_back({Kind::ReaderDisconnected, name, old.State, {}});
  }
  for (const ReaderInfo& r : after) {
    auto it = before.find(r.Name);
    bool now = CardPresent(r);
    if (it == before.end()) {
      out.push_back({Kind::ReaderConnected, r.Name, r.State, {}});
      if (now) out.push_back({Kind::CardInserted, r.Name, r.State, r.ATR});
      continue;
    }
    bool was = CardPresent(it->second);
    if (was && (!now || it->second.ATR != r.ATR)) out.push_back({Kind::CardRemoved, r.Name, r.State, {}});
    if (now && (!was || it->second.ATR != r.ATR)) out.push_back({Kind::CardInserted, r.Name, r.State, r.ATR});
  }
  return out;
}

base::Result<std::shared_ptr<ReaderWatcher>> StartWatcher(const LibraryResult& lib) {
  if (!lib) return base::Fail(lib.error());
  SCARDCONTEXT ctx = 0;
  if (base::Error err = Check("SCardEstablishContext", (*lib)->EstablishContext(kScopeSystem, nullptr, nullptr, &ctx))) {
    return base::Fail(err);
  }
  // Nothing owns ctx until the watcher is built, so a failed snapshot has to release it here.
  auto first = Snapshot(**lib, ctx);
  if (!first) {
    (void)(*lib)->ReleaseContext(ctx);
    return base::Fail(first.error());
  }
  return std::shared_ptr<ReaderWatcher>(std::make_shared<PcscWatcher>(*lib, ctx, std::move(*first)));
}

base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSourceWith(WatcherFactory factory,
                                                                      std::chrono::milliseconds pause) {
  // The first watcher is started on the caller's thread, and its failure is returned; only later
  // failures are retried.
  std::shared_ptr<ReaderWatcher> first = MIZO_TRY(factory());
  return std::unique_ptr<cardwatch::Source>(std::make_unique<PresenceSource>(std::move(factory), pause, std::move(first)));
}

}  // namespace detail

base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSource() { return NewPresenceSource(DefaultLibrary()); }

base::Result<std::unique_ptr<cardwatch::Source>> NewPresenceSource(const LibraryResult& lib) {
  // lib is captured by value, because the source calls this again at each restart, when the
  // caller's reference may be gone. A failed load is captured too and makes the first start fail,
  // so no source is made.
  return detail::NewPresenceSourceWith([lib] { return detail::StartWatcher(lib); });
}

}  // namespace mizo::card::pcsc
