#include "internal/card/gate.h"

namespace mizo::card {

// The taken slot: clears the label and frees the slot, in that order, when
// the holder's function leaves by any way.
class Gate::Hold {
 public:
  explicit Hold(Gate& g) : g_(g) {}
  ~Hold() {
    {
      std::lock_guard lock(g_.mu_);
      g_.holder_.clear();
      g_.taken_ = false;
    }
    // Every waiter rechecks; one whose context has ended meanwhile must not
    // swallow the only wake-up.
    g_.freed_.notify_all();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Gate& g_;
};

base::Result<void> Gate::DoAtomic(const base::Context& ctx, std::string_view label, const Func& fn) {
  {
    std::unique_lock lock(mu_);
    if (!base::WaitCond(ctx, lock, freed_, [&] { return !taken_; })) return base::Fail(ctx.Err());
    taken_ = true;
    holder_ = std::string(label);
  }
  Hold hold(*this);
  return fn();
}

base::Result<bool> Gate::TryDo(std::string_view label, const Func& fn) {
  {
    std::lock_guard lock(mu_);
    if (taken_) return false;
    taken_ = true;
    holder_ = std::string(label);
  }
  Hold hold(*this);
  MIZO_TRY_VOID(fn());
  return true;
}

std::string Gate::Holder() const {
  std::lock_guard lock(mu_);
  return holder_;
}

std::shared_ptr<Gate> NewGate() { return std::make_shared<Gate>(); }

base::Result<void> DoAtomic(Gate* gate, const base::Context& ctx, std::string_view label, const Gate::Func& fn) {
  if (gate == nullptr) return fn();
  return gate->DoAtomic(ctx, label, fn);
}

base::Result<bool> TryDo(Gate* gate, std::string_view label, const Gate::Func& fn) {
  if (gate == nullptr) {
    MIZO_TRY_VOID(fn());
    return true;
  }
  return gate->TryDo(label, fn);
}

std::string Holder(const Gate* gate) { return gate == nullptr ? std::string() : gate->Holder(); }

}  // namespace mizo::card
