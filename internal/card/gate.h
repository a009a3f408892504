// The process-wide lock of card work.
//
// One holder at a time, named by an upper-case operation label ("SIGN
// INVOICE", "VERIFY PIN", "AMOUNT STATUS", ...), so that a multi-step card
// operation (select an applet, verify the PIN, sign) is never interleaved
// with another. The label only names the operation for status reports.
//
// One gate serves the whole process (NewGate at start). A component that is
// given no gate (a null pointer) runs its card work directly: use the free
// functions DoAtomic, TryDo and Holder, which accept null.
//
// Thread safety: every method may be called from any thread; Holder never
// waits for the slot. The gate does not lock any session: a holder still
// passes through the session lock for each exchange. Lock order, outermost
// first: the gate, the manager lock, the session lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace mizo::card {

class Gate {
 public:
  using Func = std::function<base::Result<void>()>;

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits for the slot or for ctx to end, whichever comes first (if both at
  // once, either may win); when ctx ended, returns its error without running
  // fn. Otherwise runs fn as the holder named label and returns its result.
  // ctx is not looked at again while fn runs. The label is cleared and the
  // slot freed on every way out of fn, exceptions included.
  base::Result<void> DoAtomic(const base::Context& ctx, std::string_view label, const Func& fn);

  // Never waits. When the slot is free, runs fn as DoAtomic does: true when
  // fn succeeded, fn's error when it failed. When the slot is held, returns
  // false at once without running fn. (An error therefore always means that
  // fn ran.)
  base::Result<bool> TryDo(std::string_view label, const Func& fn);

  // The current holder's label; empty while the slot is free.
  std::string Holder() const;

 private:
  class Hold;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  bool taken_ = false;  // guarded by mu_
  std::string holder_;  // guarded by mu_
};

// A gate with a free slot and no holder.
std::shared_ptr<Gate> NewGate();

// The Gate operations on a possibly absent gate: without one, fn runs at
// once (and TryDo reports it as run); Holder is empty.
base::Result<void> DoAtomic(Gate* gate, const base::Context& ctx, std::string_view label, const Gate::Func& fn);
base::Result<bool> TryDo(Gate* gate, std::string_view label, const Gate::Func& fn);
std::string Holder(const Gate* gate);

}  // namespace mizo::card
