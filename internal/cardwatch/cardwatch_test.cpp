/*
 * Runs the card loop over a scripted source and compares its callbacks, written out as lines of
 * text, with the lines expected. The table cases queue their events and end the queue before Run
 * starts, so one thread is enough and the order is fixed. The context tests cancel instead, to see
 * what is still reported and that the source gets closed. The queue is also driven alone, with a
 * second thread where Send has to wait.
 */
#include "internal/cardwatch/cardwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"

namespace mizo::cardwatch {
namespace {

using namespace std::chrono_literals;

const Bytes kATR = {0x3B, 0x80, 0x80, 0x01, 0x01};

class FakeSource : public Source {
 public:
  explicit FakeSource(std::vector<ReaderState> initial) : initial_(std::move(initial)) {}
  base::Result<void> Close() override {
    ++closes;
    queue_.End();
    return base::Ok();
  }
  EventQueue& Events() override { return queue_; }
  std::vector<ReaderState> Initial() override { return initial_; }

  // Background never ends, so a push into a full queue waits for a receiver: a case that queues
  // more than 32 events before Run would hang here.
  void Push(Event ev) { ASSERT_TRUE(queue_.Send(base::Background(), std::move(ev))); }
  void End() { queue_.End(); }

  std::atomic<int> closes{0};

 private:
  std::vector<ReaderState> initial_;
  EventQueue queue_{32};
};

// Every callback as one line, in call order.
struct Recorder {
  // Has no lock: Run calls back on its own thread, so read the log only after Run has returned or
  // its thread is joined.
  std::vector<std::string> log;
  Callbacks callbacks() {
    // The lambdas hold this recorder's address, so it has to outlive them and stay where it is.
    return Callbacks{
        .OnInsert = [this](const std::string& r) { log.push_back("insert " + r); },
        .OnRemove = [this] { log.push_back("remove"); },
        .OnReader = [this](bool present, const std::string& r) {
          // An empty name leaves the space at the end, hence the "reader false " lines below.
          log.push_back(fmt::format("reader {} {}", present, r));
        },
        .OnEvent = [this](EventType t, const std::string& r, const Bytes& atr) {
          std::string line = fmt::format("event {} {}", String(t), r);
          if (!atr.empty()) line += " atr=" + base::HexUpper(atr);
          log.push_back(line);
        },
    };
  }
};

Event Ev(EventType t, std::string reader, Bytes atr = {}) { return Event{t, std::move(reader), std::move(atr)}; }

struct RunCase {
  std::string name;
  std::vector<ReaderState> initial;
  std::vector<Event> events;
  std::vector<std::string> want;
};

class CardWatchRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(CardWatchRun, ReportsEventsInOrder) {
  const RunCase& c = GetParam();
  FakeSource src(c.initial);
  for (const Event& ev : c.events) src.Push(ev);
  src.End();
  Recorder rec;
  cardwatch::Run(base::Background(), src, rec.callbacks());
  EXPECT_EQ(rec.log, c.want);
  EXPECT_EQ(src.closes, 0) << "a source whose queue ended is not closed";
}

using enum EventType;

// In SecondInsertIgnoredAnyRemoveClears, A's card sets the one present flag, so B's insert adds no
// line; B's removal clears the flag and is reported, and A's removal then finds it clear.
// SecondReaderKeepsTrackedName expects "reader true A" when B connects, because OnReader gets the
// tracked name while OnEvent gets the event's own reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardWatchRun,
    ::testing::Values(
        RunCase{"OnlyFirstInitialReaderReported",
                {{"A", false, {}}, {"B", true, kATR}},
                {},
                {"reader true A", "event READER_CONNECTED A"}},
        RunCase{"InitialReaderWithCard",
                {{"A", true, kATR}},
                {},
                {"reader true A", "event READER_CONNECTED A", "event CARD_INSERTED A atr=3B80800101", "insert A"}},
        RunCase{"NoReadersThenReaderWithCard",
                {},
                {Ev(ReaderConnected, "R"), Ev(CardInserted, "R", kATR)},
                {"reader false ", "reader true R", "event READER_CONNECTED R",
                 "event CARD_INSERTED R atr=3B80800101", "insert R"}},
        RunCase{"SecondInsertIgnoredAnyRemoveClears",
                {{"A", true, kATR}},
                {Ev(CardInserted, "B", kATR), Ev(CardRemoved, "B"), Ev(CardRemoved, "A")},
                {"reader true A", "event READER_CONNECTED A", "event CARD_INSERTED A atr=3B80800101", "insert A",
                 "event CARD_REMOVED B", "remove"}},
        RunCase{"ReaderPulledWithCard",
                {{"A", true, kATR}},
                {Ev(ReaderDisconnected, "A")},
                {"reader true A", "event READER_CONNECTED A", "event CARD_INSERTED A atr=3B80800101", "insert A",
                 "event CARD_REMOVED A", "remove", "reader false ", "event READER_DISCONNECTED A"}},
        RunCase{"SecondReaderKeepsTrackedName",
                {{"A", false, {}}},
                {Ev(ReaderConnected, "B")},
                {"reader true A", "event READER_CONNECTED A", "reader true A", "event READER_CONNECTED B"}},
        RunCase{"ServiceRestartWithSameCard",
                {{"A", true, kATR}},
                {Ev(CardRemoved, "A"), Ev(ReaderDisconnected, "A"), Ev(ReaderConnected, "A"),
                 Ev(CardInserted, "A", kATR)},
                {"reader true A", "event READER_CONNECTED A", "event CARD_INSERTED A atr=3B80800101", "insert A",
                 "event CARD_REMOVED A", "remove", "reader false ", "event READER_DISCONNECTED A", "reader true A",
                 "event READER_CONNECTED A", "event CARD_INSERTED A atr=3B80800101", "insert A"}},
        RunCase{"RemoveWithoutCardIgnored",
                {{"A", false, {}}},
                {Ev(CardRemoved, "A")},
                {"reader true A", "event READER_CONNECTED A"}}),
    [](const auto& info) { return info.param.name; });

TEST(CardWatchRun, EndedContextWinsOverQueuedEvent) {
  FakeSource src({});
  // The event and the cancellation are both ready before Run starts, so the log shows which of
  // them it looks at first.
  src.Push(Ev(ReaderConnected, "A"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Recorder rec;
  cardwatch::Run(ctx, src, rec.callbacks());
  EXPECT_EQ(rec.log, (std::vector<std::string>{"reader false "})) << "only the initial report";
  EXPECT_EQ(src.closes, 1);
}

TEST(CardWatchRun, EndsWithContextClosesSourceAndCallsNothingMore) {
  FakeSource src({{"A", false, {}}});
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread runner([&] { cardwatch::Run(ctx, src, rec.callbacks()); });
  // Lets the loop reach its wait. The expected log does not depend on this: the initial report is
  // made even under an ended context, as the test above shows.
  std::this_thread::sleep_for(20ms);
  cancel();
  runner.join();
  EXPECT_EQ(src.closes, 1);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"reader true A", "event READER_CONNECTED A"}));
}

TEST(CardWatchQueue, FullQueueWaitsForRoomOrDone) {
  EventQueue q(2);
  ASSERT_TRUE(q.Send(base::Background(), Ev(CardInserted, "A")));
  ASSERT_TRUE(q.Send(base::Background(), Ev(CardRemoved, "A")));

  auto [done, raise] = base::WithCancel(base::Background());
  std::atomic<bool> sent{false};
  // Both places are taken, so this Send waits until the Receive below takes the oldest event.
  std::thread producer([&, done = done] { sent = q.Send(done, Ev(ReaderDisconnected, "A")); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(q.Receive(base::Background())->Type, CardInserted);  // makes room
  producer.join();
  EXPECT_TRUE(sent);

  // The queue holds two events again, and sent is still true from the first thread, so a false
  // afterwards can only come from this Send.
  std::thread blocked([&, done = done] { sent = q.Send(done, Ev(ReaderConnected, "B")); });
  std::this_thread::sleep_for(20ms);
  raise();
  blocked.join();
  EXPECT_FALSE(sent) << "raising done drops the event";

  q.End();
  EXPECT_EQ(q.Receive(base::Background())->Type, CardRemoved);
  EXPECT_EQ(q.Receive(base::Background())->Type, ReaderDisconnected);
  EXPECT_FALSE(q.Receive(base::Background()).has_value()) << "ended and empty";
  EXPECT_FALSE(q.Send(base::Background(), Ev(CardRemoved, "A"))) << "an ended queue takes nothing";
}

}  // namespace
}  // namespace mizo::cardwatch
