/*
 * Searches an error and its wrapped causes for an AmbiguousError.
 */
#include "internal/card/errors.h"

namespace mizo::card {

bool IsAmbiguous(const base::Error& err) { return base::As<AmbiguousError>(err) != nullptr; }

}  // namespace mizo::card
