/*
 * Loads and stores a card's audit cycle as a JSON file, with writes made under the card's lock.
 * Save and update take the lock and share saveLocked, which expects it to be held already; Load
 * takes none.
 */
#include "internal/proofofaudit/cycle.h"

#include <utility>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/path.h"
#include "internal/storage/cardlock.h"
#include "internal/storage/regular.h"

namespace mizo::proofofaudit {

namespace json = base::json;

namespace {

// The members of the cycle file, in file order.
constexpr auto kCycleFields = [](auto& c, auto& cycle) {
  // Encode and Decode both walk this one list, so a member added here is written and read under
  // the same name.
  c.Field("uid", cycle.UID);
  c.Field("sessionId", cycle.SessionID);
  c.Field("state", cycle.State);
  c.Field("startedAt", cycle.StartedAt);
  c.Field("lastSubmitAt", cycle.LastSubmitAt);
  c.Opt("arp", cycle.ARP);
  c.Opt("sum", cycle.Sum);
  c.Opt("limit", cycle.Limit);
  c.Field("endedAt", cycle.EndedAt);
};

base::Result<std::string> Encode(const Cycle& c) { return json::EncodeRecord(c, kCycleFields); }

base::Result<void> Decode(std::string_view text, Cycle* out) {
  return json::ParseRecord(text, "Cycle", out, kCycleFields);
}

}  // namespace

std::string Store::Path(std::string_view uid) const { return base::JoinPath({Layout.State(uid), "audit-cycle.json"}); }

base::Time Store::now() const { return (Now ? Now() : base::NowUTC()).UTC(); }

CycleResult Store::Load(std::string_view uid) const {
  // An ARP and a proof are a few KiB each.
  auto data = storage::ReadRegular(Path(uid), 1 << 20);
  if (!data) {
    // A card without a file has simply never started a cycle, so this is a normal answer and not
    // an error.
    if (base::IsNotExist(data.error())) return {Cycle{.UID = std::string(uid), .State = std::string(StateIdle)}, {}};
    return {{}, data.error()};
  }
  CycleResult r;
  if (auto decoded = Decode(*data, &r.cycle); !decoded) r.Err = decoded.error();
  return r;
}

base::Result<void> Store::saveLocked(const Cycle& cycle) const {
  const std::string data = MIZO_TRY(Encode(cycle));
  return storage::WriteAtomic(Path(cycle.UID), data, 0600, Fault);
}

base::Result<void> Store::Save(const Cycle& cycle) const {
  // Held by the variable until the function returns, so it covers the whole write.
  auto lock = storage::LockCard(Layout, cycle.UID);
  return saveLocked(cycle);
}

CycleResult Store::update(std::string_view uid, const std::function<base::Result<void>(Cycle&)>& change) const {
  auto lock = storage::LockCard(Layout, uid);
  CycleResult r = Load(uid);
  if (r.Err) return r;
  // Works on a copy, so that a failing change, even one half done, leaves the loaded cycle to be
  // returned.
  Cycle changed = r.cycle;
  if (auto c = change(changed); !c) return {std::move(r.cycle), c.error()};
  auto saved = saveLocked(changed);
  return {std::move(changed), saved ? base::Error{} : saved.error()};
}

}  // namespace mizo::proofofaudit
