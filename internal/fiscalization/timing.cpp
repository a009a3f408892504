#include "internal/fiscalization/timing.h"

namespace mizo::fiscalization {
namespace {

// Keys are told apart by address: this one is private to this file, so no
// other component's context value can collide with it.
const base::ContextKey<SignTiming*> kSignTimingKey;

}  // namespace

base::Context WithSignTiming(const base::Context& ctx, SignTiming* timing) {
  return base::WithValue(ctx, kSignTimingKey, timing);
}

SignTiming* TimingFor(const base::Context& ctx) {
  SignTiming* const* found = ctx.Value<SignTiming*>(kSignTimingKey);
  return found ? *found : nullptr;
}

}  // namespace mizo::fiscalization
