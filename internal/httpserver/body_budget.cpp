/*
 * Counts the body bytes in flight under one mutex, so that checking for room and taking it are a
 * single step. BodyShare asks the budget only for the difference to what it already holds, and its
 * release wakes the waiters in Take.
 */
#include "internal/httpserver/body_budget.h"

namespace mizo::httpserver {

bool BodyBudget::Fits(int64_t n) const { return capacity_ <= 0 || n <= capacity_ - used_; }

bool BodyBudget::Take(const base::Context& ctx, int64_t n) {
  if (n <= 0) return true;
  std::unique_lock lk(mu_);
  // Such a request would otherwise wait until ctx ends for room that no Give can make: 101 never
  // fits in 100.
  if (capacity_ > 0 && n > capacity_) return false;
  if (!base::WaitCond(ctx, lk, cv_, [&] { return Fits(n); })) return false;
  used_ += n;
  return true;
}

bool BodyBudget::TryTake(int64_t n) {
  if (n <= 0) return true;
  std::lock_guard lk(mu_);
  if (!Fits(n)) return false;
  used_ += n;
  return true;
}

void BodyBudget::Give(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lk(mu_);
    used_ -= n;
  }
  // Waiters need different amounts: each checks for itself.
  cv_.notify_all();
}

int64_t BodyBudget::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool BodyShare::GrowTo(const base::Context& ctx, int64_t n) {
  if (n <= held_) return true;
  const int64_t more = n - held_;
  const bool got = held_ > 0 ? budget_.TryTake(more) : budget_.Take(ctx, more);
  if (got) held_ = n;
  return got;
}

bool BodyShare::TryGrowTo(int64_t n) {
  if (n <= held_) return true;
  if (!budget_.TryTake(n - held_)) return false;
  held_ = n;
  return true;
}

void BodyShare::Release() {
  budget_.Give(held_);
  held_ = 0;
}

}  // namespace mizo::httpserver
