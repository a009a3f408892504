#include "internal/fiscalization/timing.h"

#include <gtest/gtest.h>

namespace mizo::fiscalization {
namespace {

TEST(SignTiming, TravelsThroughTheContext) {
  EXPECT_EQ(TimingFor(base::Background()), nullptr);

  SignTiming outer;
  base::Context ctx = WithSignTiming(base::Background(), &outer);
  EXPECT_EQ(TimingFor(ctx), &outer);

  // Children made for other purposes still carry it, and a nearer record
  // wins.
  auto child = base::WithCancel(ctx);
  EXPECT_EQ(TimingFor(child.ctx), &outer);
  SignTiming inner;
  EXPECT_EQ(TimingFor(WithSignTiming(child.ctx, &inner)), &inner);
  EXPECT_EQ(TimingFor(WithSignTiming(ctx, nullptr)), nullptr);
  child.cancel();

  // A value of the same type under another key is not the record.
  static const base::ContextKey<SignTiming*> other_key;
  SignTiming stranger;
  EXPECT_EQ(TimingFor(base::WithValue(base::Background(), other_key, &stranger)), nullptr);
}

}  // namespace
}  // namespace mizo::fiscalization
