#include "internal/localaudit/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mizo::localaudit {
namespace {

using namespace std::chrono_literals;

MediaPtr Stick(std::string root, std::string fs = "vfat", bool read_only = false) {
  return std::make_shared<DirMedia>(std::move(root), std::move(fs), read_only);
}

// Runs a watcher whose polls return the scripted lists in turn (a null entry
// throws) and returns the roots of the events received. The first poll past
// the script ends the receiving: by then every event of the scripted polls
// has been taken, since the watcher polls only after its sends.
std::vector<std::string> Watch(const std::vector<std::vector<MediaPtr>>& polls, std::vector<int> throwing = {}) {
  auto consumer = base::WithCancel(base::Background());
  std::atomic<size_t> poll{0};
  MountPollWatcher w;
  w.Interval = base::Millisecond;
  w.Candidates = [&]() -> std::vector<MediaPtr> {
    const size_t i = poll++;
    for (int t : throwing) {
      if (static_cast<size_t>(t) == i) throw std::runtime_error("mount table exploded");
    }
    if (i >= polls.size()) {
      consumer.cancel();
      return {};
    }
    return polls[i];
  };
  auto watch = w.Watch(base::Background());
  std::vector<std::string> roots;
  while (auto ev = watch->Receive(consumer.ctx)) roots.push_back(ev->Media->Root());
  return roots;
}

TEST(MediaWatcher, ReportsEachAppearanceOnce) {
  const MediaPtr a = Stick("/media/a");
  const MediaPtr b = Stick("/media/b");
  const struct {
    const char* name;
    std::vector<std::vector<MediaPtr>> polls;
    std::vector<std::string> want;
  } cases[] = {
      {"inserted, removed, inserted", {{a}, {}, {a}}, {"/media/a", "/media/a"}},
      {"stays mounted", {{a}, {a}, {a}, {a}}, {"/media/a"}},
      {"two at one poll, in list order", {{b, a}, {a, b}}, {"/media/b", "/media/a"}},
      {"read-only until remounted writable",
       {{Stick("/media/a", "vfat", true)}, {Stick("/media/a", "vfat", true)}, {a}},
       {"/media/a"}},
      {"unsupported filesystem", {{Stick("/media/x", "exfat")}, {Stick("/media/x", "exfat")}}, {}},
      {"second stick while the first stays", {{a}, {a, b}, {b}}, {"/media/a", "/media/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Watch(c.polls), c.want) << c.name;
}

TEST(MediaWatcher, PollThatThrowsIsSkipped) {
  EXPECT_EQ(Watch({{}, {Stick("/media/a")}}, {0}), std::vector<std::string>{"/media/a"});
}

TEST(MediaWatcher, EndsWithItsContext) {
  auto ctx = base::WithCancel(base::Background());
  MountPollWatcher w;  // no Candidates: nothing is ever reported
  w.Interval = base::Millisecond;
  auto watch = w.Watch(ctx.ctx);
  ctx.cancel();
  EXPECT_FALSE(watch->Receive(base::Background()).has_value());
}

TEST(MediaWatcher, EndsWhileAnEventWaitsForItsConsumer) {
  // Shared with the task and with the thread that ends the watch, which a
  // failing watch leaves behind.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool polled = false;  // guarded by mu
    bool ended = false;   // guarded by mu
  };
  const auto shared = std::make_shared<Shared>();
  MountPollWatcher w;
  w.Interval = base::Millisecond;
  w.Candidates = [shared] {
    std::lock_guard lk(shared->mu);
    shared->polled = true;
    shared->cv.notify_all();
    return std::vector<MediaPtr>{Stick("/media/a")};
  };
  auto watch = w.Watch(base::Background());
  {
    std::unique_lock lk(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lk, 10s, [&] { return shared->polled; })) << "no poll within 10 s";
  }
  // The task now waits in its send. Ending the watch joins it: done on a
  // side thread, a join that never returns fails the test instead of
  // hanging it.
  std::thread ender([shared, watch = std::move(watch)]() mutable {
    watch.reset();
    std::lock_guard lk(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });
  std::unique_lock lk(shared->mu);
  if (!shared->cv.wait_for(lk, 10s, [&] { return shared->ended; })) {
    ender.detach();
    FAIL() << "destroying the watch did not end its task, which waits in a send, within 10 s";
  }
  lk.unlock();
  ender.join();
}

}  // namespace
}  // namespace mizo::localaudit
