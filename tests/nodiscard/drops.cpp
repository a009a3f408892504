// Compiled, never linked, by the ResultNodiscard tests. Every Result below
// is kept, so the file compiles as it stands; MIZO_DROPPED_CALL names one
// more call whose Result is dropped, and the compile must then fail on it.
#include <functional>

#include "internal/base/errors.h"

namespace nodiscard_check {

using mizo::base::Result;

Result<void> Save();
Result<int> Load();

struct Store {
  Result<void> Save();
};

int Use(Store& store, const std::function<Result<void>()>& hook) {
#ifdef MIZO_DROPPED_CALL
  MIZO_DROPPED_CALL;
#endif
  (void)store.Save();  // dropped on purpose, and saying so
  (void)hook();
  if (auto saved = Save(); !saved) return 1;
  auto loaded = Load();
  return loaded ? *loaded : 0;
}

}  // namespace nodiscard_check
