/*
 * Runs the presence source on scripted watchers in place of PC/SC and compares the events leaving
 * its queue, as text, with the expected list. A FakeWatcher plays its batches and then either
 * blocks until Cancel, which keeps the source quiet, or fails, which sets off a restart. Factory
 * hands these watchers out in order, one per start, so the order in which a test queues them is
 * the story it tells. The fault test brings factories of its own that throw or hand out a throwing
 * watcher. Diff is checked on its own, without a source or a thread.
 */
#include "internal/card/pcsc/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/format.h"

namespace mizo::card::pcsc::detail {
namespace {

using namespace std::chrono_literals;
using cardwatch::Event;
using cardwatch::EventType;
using Kind = DeviceEvent::Kind;

// Two different answers to reset let a case exchange one card for another while the reader stays
// occupied.
const Bytes kATR = {0x3B, 0x80, 0x80, 0x01, 0x01};
const Bytes kOtherATR = {0x3B, 0x00};
constexpr std::uint32_t kEmpty = 0x10, kPresent = 0x22;  // 0x22: present plus the changed bit

// The answer to reset is dropped when card is false, so an empty reader carries none even though
// atr has a default.
ReaderInfo Reader(std::string name, bool card, Bytes atr = kATR) {
  return ReaderInfo{std::move(name), card ? 0x20u : kEmpty, card ? atr : Bytes{}};
}

// A watcher whose Next returns the given batches, then fails (its stream
// ends); or, with block, waits until Cancel.
class FakeWatcher : public ReaderWatcher {
 public:
  FakeWatcher(std::vector<ReaderInfo> first, std::deque<std::vector<DeviceEvent>> batches, bool block)
      : first_(std::move(first)), batches_(std::move(batches)), block_(block) {}
  std::vector<ReaderInfo> First() override { return first_; }
  // Queued batches go out before block_ or a cancellation is looked at, so a test's scripted
  // events are not lost to an early Cancel.
  base::Result<std::vector<DeviceEvent>> Next() override {
    std::unique_lock lk(mu_);
    if (!batches_.empty()) {
      auto b = std::move(batches_.front());
      batches_.pop_front();
      return b;
    }
    // Waiting releases mu_, which Cancel needs to set the flag. The predicate also covers a Cancel
    // that ran before this wait: it returns at once.
    if (block_) cv_.wait(lk, [&] { return cancelled_; });
    return base::Fail(base::New("watcher ended"));
  }
  void Cancel() override {
    std::lock_guard lk(mu_);
    // The flag is never reset, so once cancelled a blocking watcher fails each Next that finds no
    // batch left.
    cancelled_ = true;
    cv_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }

 private:
  std::vector<ReaderInfo> first_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<DeviceEvent>> batches_;
  bool block_;
  bool cancelled_ = false;
};

// Hands out the given watchers (null: the start fails) one per call, then
// blocking watchers without readers.
struct Factory {
  // Guards the script because restarts call the function from the source's supervising thread, not
  // from the test's own.
  std::mutex mu;
  std::deque<std::shared_ptr<FakeWatcher>> watchers;
  std::vector<std::shared_ptr<FakeWatcher>> handed;
  int calls = 0;

  // The function keeps a pointer to this Factory, so the Factory must outlive the source. The
  // tests declare it first: the source is then destroyed, and its thread joined, before the
  // Factory goes.
  WatcherFactory Func() {
    return [this]() -> base::Result<std::shared_ptr<ReaderWatcher>> {
      std::lock_guard lk(mu);
      ++calls;
      std::shared_ptr<FakeWatcher> w;
      if (!watchers.empty()) {
        w = watchers.front();
        watchers.pop_front();
        // A null entry is used up by the start that it fails, so two nulls mean two failed
        // attempts before the next watcher is tried.
        if (!w) return base::Fail(base::New("no service"));
      } else {
        // With the script used up, a blocking watcher without readers keeps a further restart from
        // adding failures or events.
        w = std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{}, std::deque<std::vector<DeviceEvent>>{}, true);
      }
      handed.push_back(w);
      return std::shared_ptr<ReaderWatcher>(w);
    };
  }
};

// Gives one comparable line per event, such as "CARD_INSERTED A 3B80800101"; the answer to reset
// is left out when empty, as in "CARD_REMOVED A".
std::string Text(const Event& ev) {
  std::string s = fmt::format("{} {}", cardwatch::String(ev.Type), ev.Reader);
  if (!ev.ATR.empty()) s += " " + base::HexUpper(ev.ATR);
  return s;
}

// The next n events, failing the test on a wait of more than 2 s.
std::vector<std::string> Take(cardwatch::Source& src, std::size_t n) {
  std::vector<std::string> out;
  // One deadline covers all n events together. When it passes or the queue ends, the loop stops
  // and the short list makes the caller's comparison fail.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  while (out.size() < n) {
    auto ev = src.Events().Receive(ctx);
    if (!ev) break;
    out.push_back(Text(*ev));
  }
  cancel();
  return out;
}

// The watcher lists B before A, so the expected order can only come from sorting by name.
TEST(PresenceSource, InitialIsSortedWithCards) {
  Factory f;
  f.watchers.push_back(std::make_shared<FakeWatcher>(
      std::vector<ReaderInfo>{Reader("B", true), Reader("A", false)}, std::deque<std::vector<DeviceEvent>>{}, true));
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->Initial(), (std::vector<cardwatch::ReaderState>{{"A", false, {}}, {"B", true, kATR}}));
}

// A failure of the very first start goes to the caller with its message instead of being retried
// as a later one would be.
TEST(PresenceSource, FirstWatcherErrorReturned) {
  Factory f;
  f.watchers.push_back(nullptr);
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(), "no service");
}

// Batches of one, two and one events must come out as four single events in the same order, with
// no trace of the batch borders.
TEST(PresenceSource, ForwardsDeviceEvents) {
  Factory f;
  f.watchers.push_back(std::make_shared<FakeWatcher>(
      std::vector<ReaderInfo>{Reader("A", false)},
      std::deque<std::vector<DeviceEvent>>{
          {{Kind::CardInserted, "A", kPresent, kATR}},
          {{Kind::CardRemoved, "A", kEmpty, {}}, {Kind::ReaderConnected, "B", kEmpty, {}}},
          {{Kind::ReaderDisconnected, "B", kEmpty, {}}}},
      true));
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  EXPECT_EQ(Take(**src, 4), (std::vector<std::string>{"CARD_INSERTED A 3B80800101", "CARD_REMOVED A",
                                                       "READER_CONNECTED B", "READER_DISCONNECTED B"}));
}

// Reader A must be reported gone once, not once per failed start: two failures and one success
// still give just two events for leaving and two for coming back.
TEST(PresenceSource, ServiceRestartReportsGoneThenBack) {
  Factory f;
  // The first watcher ends at once (the service stopped), two starts fail,
  // then the service is back with the same reader and card.
  f.watchers.push_back(std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{Reader("A", true)},
                                                     std::deque<std::vector<DeviceEvent>>{}, false));
  f.watchers.push_back(nullptr);
  f.watchers.push_back(nullptr);
  f.watchers.push_back(std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{Reader("A", true)},
                                                     std::deque<std::vector<DeviceEvent>>{}, true));
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  EXPECT_EQ(Take(**src, 4), (std::vector<std::string>{"CARD_REMOVED A", "READER_DISCONNECTED A",
                                                       "READER_CONNECTED A", "CARD_INSERTED A 3B80800101"}));
}

TEST(PresenceSource, RestartReportsOnlyDifferences) {
  Factory f;
  // A reader plugged in while watching is reported gone with the service;
  // the one that stays with its card is not reported again.
  f.watchers.push_back(std::make_shared<FakeWatcher>(
      std::vector<ReaderInfo>{Reader("A", true)},
      std::deque<std::vector<DeviceEvent>>{{{Kind::ReaderConnected, "B", kEmpty, {}}}}, false));
  // This restart succeeds at the first attempt, so A is compared with the new first look and stays
  // unreported. A failed start in between would have reported it gone.
  f.watchers.push_back(std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{Reader("A", true), Reader("C", false)},
                                                     std::deque<std::vector<DeviceEvent>>{}, true));
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  EXPECT_EQ(Take(**src, 3), (std::vector<std::string>{"READER_CONNECTED B", "READER_DISCONNECTED B",
                                                       "READER_CONNECTED C"}));
}

TEST(PresenceSource, CloseCancelsWaitAndEndsQueue) {
  Factory f;
  // The test keeps its own pointer to the watcher to ask afterwards whether Close reached its
  // Cancel.
  auto w = std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{Reader("A", false)},
                                         std::deque<std::vector<DeviceEvent>>{}, true);
  f.watchers.push_back(w);
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  // Gives the supervising thread time to enter the blocking Next, so that Close has a wait to end.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*src)->Close());
  ASSERT_TRUE((*src)->Close()) << "a second Close does nothing";
  EXPECT_TRUE(w->Cancelled());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  EXPECT_FALSE((*src)->Events().Receive(ctx).has_value());
  // Receive returns nothing both on timeout and at the end of the queue; a context that is not
  // done tells that it was the end.
  EXPECT_FALSE(ctx.Done()) << "the queue ended";
  cancel();
  // Reading calls without the lock relies on the queue having ended, which happens once the
  // supervising thread has stopped.
  EXPECT_EQ(f.calls, 1) << "no restart after Close";
}

TEST(PresenceSource, CloseWhileRetryingStops) {
  Factory f;
  // This watcher has no readers and ends at once, so the source starts retrying without putting
  // any event in the queue.
  f.watchers.push_back(std::make_shared<FakeWatcher>(std::vector<ReaderInfo>{}, std::deque<std::vector<DeviceEvent>>{},
                                                     false));
  // A thousand failures with a pause of 10 ms take at least 10 s, so a queue that ends within the
  // 2 s below was ended by Close and not by the script running out.
  for (int i = 0; i < 1000; ++i) f.watchers.push_back(nullptr);
  auto src = NewPresenceSourceWith(f.Func(), 10ms);
  ASSERT_TRUE(src);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*src)->Close());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  EXPECT_FALSE((*src)->Events().Receive(ctx).has_value());
  EXPECT_FALSE(ctx.Done()) << "the queue ended";
  cancel();
}

// A watcher that reports a card in reader A, then throws.
class ThrowingWatcher : public ReaderWatcher {
 public:
  // The reader starts empty, which makes the card reported by the first Next a real change.
  std::vector<ReaderInfo> First() override { return {Reader("A", false)}; }
  base::Result<std::vector<DeviceEvent>> Next() override {
    if (calls_++ == 0) return std::vector<DeviceEvent>{{Kind::CardInserted, "A", kPresent, kATR}};
    throw std::runtime_error("watcher broke");
  }
  void Cancel() override {}

 private:
  int calls_ = 0;  // the supervising thread's only
};

// A watcher or a restart that throws on the supervising thread ends the
// source's queue after the events produced before it, as a failed watch
// does (the presence task above then makes a new source); nothing escapes
// the thread.
TEST(PresenceSource, FaultOnTheSupervisingThreadEndsTheQueue) {
  struct Case {
    const char* name;
    // Builds a new watcher factory for the case, with its own call count starting at zero.
    std::function<WatcherFactory()> factory;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"watcher throws",
       [] {
         // The count is captured by value and changes between calls, hence mutable. A wrong
         // restart would get a blocking watcher, leave the queue open and show up as a timeout.
         return [calls = 0]() mutable -> base::Result<std::shared_ptr<ReaderWatcher>> {
           if (calls++ == 0) return std::shared_ptr<ReaderWatcher>(std::make_shared<ThrowingWatcher>());
           // A restart would be wrong here: this one never ends.
           return std::shared_ptr<ReaderWatcher>(std::make_shared<FakeWatcher>(
               std::vector<ReaderInfo>{}, std::deque<std::vector<DeviceEvent>>{}, true));
         };
       },
       {"CARD_INSERTED A 3B80800101"}},
      {"restart throws",
       [] {
         return [calls = 0]() mutable -> base::Result<std::shared_ptr<ReaderWatcher>> {
           // The first watcher ends after its single batch, and the restart that follows throws
           // here. No READER_DISCONNECTED is expected for A, since the fault ends the queue first.
           if (calls++ > 0) throw std::runtime_error("factory broke");
           return std::shared_ptr<ReaderWatcher>(std::make_shared<FakeWatcher>(
               std::vector<ReaderInfo>{Reader("A", true)},
               std::deque<std::vector<DeviceEvent>>{{{Kind::CardRemoved, "A", kEmpty, {}}}}, false));
         };
       },
       {"CARD_REMOVED A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = NewPresenceSourceWith(c.factory(), 10ms);
    ASSERT_TRUE(src);
    // Takes exactly the expected events, so the Receive that follows must find the end of the
    // queue and not a leftover event.
    EXPECT_EQ(Take(**src, c.events.size()), c.events);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
    EXPECT_FALSE((*src)->Events().Receive(ctx).has_value());
    EXPECT_FALSE(ctx.Done()) << "the queue ended";
    cancel();
  }
}

TEST(PresenceDiff, ReportsChanges) {
  struct Case {
    std::string name;
    std::vector<ReaderInfo> before;
    std::vector<ReaderInfo> after;
    std::vector<std::string> want;
  };
  // In "Exchanged" both looks have a card in A, but 3B80800101 became 3B00, so a removal and an
  // insertion are expected although presence did not change.
  const Case cases[] = {
      {"Nothing", {Reader("A", true)}, {Reader("A", true)}, {}},
      {"Inserted", {Reader("A", false)}, {Reader("A", true)}, {"CardInserted A 3B80800101"}},
      {"Removed", {Reader("A", true)}, {Reader("A", false)}, {"CardRemoved A"}},
      {"Exchanged", {Reader("A", true)}, {Reader("A", true, kOtherATR)}, {"CardRemoved A", "CardInserted A 3B00"}},
      {"NewReaderWithCard", {}, {Reader("A", true)}, {"ReaderConnected A", "CardInserted A 3B80800101"}},
      {"ReaderGoneWithCard", {Reader("A", true), Reader("B", false)}, {Reader("B", false)},
       {"CardRemoved A", "ReaderDisconnected A"}},
      {"GoneBeforeNew", {Reader("B", false)}, {Reader("A", false)}, {"ReaderDisconnected B", "ReaderConnected A"}},
  };
  // Indexed by the numeric value of DeviceEvent::Kind, so the order here must follow that enum.
  const char* names[] = {"ReaderConnected", "CardInserted", "CardRemoved", "ReaderDisconnected"};
  for (const Case& c : cases) {
    std::map<std::string, ReaderInfo> before;
    // Diff takes the earlier look as a map by reader name, but the later one as the plain list.
    for (const ReaderInfo& r : c.before) before[r.Name] = r;
    std::vector<std::string> got;
    for (const DeviceEvent& ev : Diff(before, c.after)) {
      std::string s = fmt::format("{} {}", names[static_cast<int>(ev.kind)], ev.reader);
      if (!ev.atr.empty()) s += " " + base::HexUpper(ev.atr);
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace mizo::card::pcsc::detail
