/*
 * Each path is put together afresh from Root, a fixed folder name and the card's UID; nothing is
 * cached or checked.
 */
#include "internal/storage/layout.h"

#include "internal/base/path.h"

namespace mizo::storage {

std::string Layout::Audits(std::string_view uid) const { return base::JoinPath({Root, "audits", uid}); }

std::string Layout::Quarantine(std::string_view uid) const {
  return base::JoinPath({Root, "quarantine", uid});
}

std::string Layout::State(std::string_view uid) const { return base::JoinPath({Root, "state", uid}); }

std::string Layout::Intent(std::string_view uid) const {
  // An empty uid still names a file, ".json", while the folder paths shrink to their parent.
  return base::JoinPath({Root, "intents", std::string(uid) + ".json"});
}

std::string Layout::Commands(std::string_view uid) const {
  return base::JoinPath({Root, "commands", uid});
}

}  // namespace mizo::storage
