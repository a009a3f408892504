/*
 * Assembles the texts of the error kinds whose messages are fixed or built from fields. The
 * ambiguous-result and persistence texts leave their cause out, so a caller that needs it has to
 * go through Unwrap, while the storage text appends the cause's own message.
 */
#include "internal/fiscalization/errors.h"

#include <fmt/format.h>

#include "internal/base/format.h"

namespace mizo::fiscalization {

std::string PinNotVerifiedError::Message() const { return "PIN is not verified"; }

std::string NoTaxGroupError::Message() const { return "no effective tax rate group is available"; }

std::string StorageError::Message() const {
  return "audit storage is not safe for signing: " + Err.Message();
}

std::string AmbiguousResultError::Message() const {
  return "fiscalization: sign outcome is ambiguous; do not retry";
}

// State is inserted as it is, so an empty one leaves the bracket opening straight onto the comma.
std::string RecoveryRequiredError::Message() const {
  return fmt::format(
      "fiscalization: card {} has an unresolved sign intent ({}, request {}); fiscal signing is blocked "
      "until it is reconciled",
      UID, State, base::Quote(RequestID));
}

std::string SDCTimeError::Message() const {
  return fmt::format("fiscalization: SDC time {} is earlier than the previous invoice {}; fix the computer clock",
                     Now.FormatRFC3339(), Previous.FormatRFC3339());
}

std::string PersistenceError::Message() const {
  return "fiscalization: signed invoice may not be durably stored";
}

}  // namespace mizo::fiscalization
