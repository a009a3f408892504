#include "internal/storage/cardlock.h"

#include <map>
#include <memory>
#include <string>

namespace mizo::storage {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;  // guarded by mu
};

// Never destroyed: threads still writing while the process exits may use it.
Registry& Locks() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::unique_lock<std::mutex> LockCard(const Layout& layout, std::string_view uid) {
  const std::string key = layout.State(uid);
  std::mutex* m = nullptr;
  {
    Registry& r = Locks();
    std::lock_guard guard(r.mu);
    auto& slot = r.locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace mizo::storage
