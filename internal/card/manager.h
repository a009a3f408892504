// The one current card session of the process.
//
// The manager numbers sessions 1, 2, 3, ... and never gives a number twice,
// also not when an opening fails, so other components can key data that
// belongs to one session (TaxCore tokens, PKI authentication) on its number.
// A default-constructed manager is ready to use.
//
// Thread safety: every method may be called from any thread. The manager
// lock is held while a session is connected, its answer to reset read or its
// transport disconnected, so Current waits during Open and Invalidate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/session.h"
#include "internal/card/transport.h"

namespace mizo::card {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Closes and forgets the current session (its error is ignored), takes the
  // next number and opens a session on transport; it becomes current only
  // when it opened.
  base::Result<std::shared_ptr<Session>> Open(const base::Context& ctx, std::shared_ptr<Transport> transport);
  // The current session, or null.
  std::shared_ptr<Session> Current() const;
  // Closes the current session (without reset, error ignored) and forgets
  // it; nothing without one.
  void Invalidate(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;             // guarded by mu_; the last number given out
  std::shared_ptr<Session> current_;   // guarded by mu_
};

}  // namespace mizo::card
