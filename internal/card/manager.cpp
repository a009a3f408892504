/*
 * Holds at most one current session: Open and Invalidate close the old one under the manager's
 * lock before it is replaced or forgotten.
 */
#include "internal/card/manager.h"

namespace mizo::card {

base::Result<std::shared_ptr<Session>> Manager::Open(const base::Context& ctx, std::shared_ptr<Transport> transport) {
  std::lock_guard lock(mu_);
  if (current_) {
    (void)current_->Close(ctx, false);
    current_.reset();
  }
  const std::uint64_t id = ++next_;
  auto session = NewSession(ctx, id, std::move(transport));
  // On failure current_ stays null, because the old session was already dropped above.
  if (session) current_ = *session;
  return session;
}

std::shared_ptr<Session> Manager::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Manager::Invalidate(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  (void)current_->Close(ctx, false);
  current_.reset();
}

}  // namespace mizo::card
