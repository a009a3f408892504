/*
 * Drives the manager with scripted transports, so that sessions open or fail on demand without a
 * reader. The tests read session snapshots and the transport's count of disconnects to check
 * numbering, replacement and Invalidate; the last one opens sessions from four threads at once.
 */
#include "internal/card/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/scripted_transport.h"

namespace mizo::card {
namespace {

using mizo::testing::ScriptedTransport;

std::shared_ptr<ScriptedTransport> Good() { return std::make_shared<ScriptedTransport>(); }

std::shared_ptr<ScriptedTransport> Broken() {
  auto t = std::make_shared<ScriptedTransport>();
  // The failure is set before the transport is handed over; its text comes back behind "card
  // connect: " in the error of Open.
  t->FailConnect(base::New("no reader"));
  return t;
}

TEST(CardManager, NumbersSessionsAndNeverReusesANumber) {
  Manager m;
  EXPECT_EQ(m.Current(), nullptr);
  auto first = m.Open(base::Background(), Good());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Snapshot().ID, 1u);
  EXPECT_EQ(m.Current(), *first);

  // A failed opening uses up its number and leaves no current session.
  auto second = m.Open(base::Background(), Broken());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "card connect: no reader");
  EXPECT_EQ(m.Current(), nullptr);

  auto third = m.Open(base::Background(), Good());
  ASSERT_TRUE(third);
  // Number 1 went to the first session and 2 to the failed opening, so this one gets 3.
  EXPECT_EQ((*third)->Snapshot().ID, 3u);
}

TEST(CardManager, OpenClosesTheCurrentSessionFirst) {
  Manager m;
  auto old_transport = Good();
  auto old = m.Open(base::Background(), old_transport);
  ASSERT_TRUE(old);
  // Closed even though the new one then fails to open.
  ASSERT_FALSE(m.Open(base::Background(), Broken()));
  // The test still holds the old session, so its state can be read after the manager has dropped
  // it.
  EXPECT_EQ((*old)->Snapshot().TransportState, TransportState::Failed);
  EXPECT_EQ(old_transport->DisconnectCalls(), 1);
  EXPECT_EQ(m.Current(), nullptr);
}

TEST(CardManager, InvalidateClosesAndForgets) {
  Manager m;
  m.Invalidate(base::Background());  // nothing to do
  auto t = Good();
  auto s = m.Open(base::Background(), t);
  ASSERT_TRUE(s);
  m.Invalidate(base::Background());
  EXPECT_EQ(m.Current(), nullptr);
  EXPECT_EQ((*s)->Snapshot().TransportState, TransportState::Failed);
  EXPECT_EQ(t->DisconnectCalls(), 1);
  m.Invalidate(base::Background());
  EXPECT_EQ(t->DisconnectCalls(), 1);
}

TEST(CardManager, ConcurrentOpensGetDistinctNumbers) {
  Manager m;
  std::mutex mu;
  std::set<std::uint64_t> ids;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto s = m.Open(base::Background(), Good());
        ASSERT_TRUE(s);
        {
          // The set is shared by the workers and needs a lock of its own; the manager's lock
          // protects only the manager.
          std::lock_guard lock(mu);
          ids.insert((*s)->Snapshot().ID);
        }
        // Another thread may close or replace this session at any moment; the shared pointer keeps
        // it alive for the call.
        if (auto cur = m.Current()) (void)cur->Snapshot();
        if (i % 5 == 0) m.Invalidate(base::Background());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 25 openings each take 100 numbers; 100 distinct ones from 1 to 100 leave no
  // gap.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 100u);
}

}  // namespace
}  // namespace mizo::card
