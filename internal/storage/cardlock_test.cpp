#include "internal/storage/cardlock.h"

#include <gtest/gtest.h>

#include <mutex>

namespace mizo::storage {
namespace {

std::mutex* MutexOf(const Layout& layout, std::string_view uid) { return LockCard(layout, uid).mutex(); }

TEST(CardLock, OneMutexPerCardAndDataDirectory) {
  const Layout a{"/data/a"};
  // While one card is held, other cards and the same card of another data
  // directory can be taken (this would deadlock otherwise).
  auto held = LockCard(a, "UID00001");
  ASSERT_TRUE(held.owns_lock());
  EXPECT_TRUE(LockCard(a, "UID00002").owns_lock());
  EXPECT_TRUE(LockCard(Layout{"/data/b"}, "UID00001").owns_lock());
  std::mutex* m = held.mutex();
  held.unlock();

  // The same card, also through a root spelled differently, is one mutex.
  EXPECT_EQ(MutexOf(Layout{"/data/./a/"}, "UID00001"), m);
  EXPECT_NE(MutexOf(a, "UID00002"), m);
}

}  // namespace
}  // namespace mizo::storage
