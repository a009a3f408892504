/*
 * Keeps one State per card UID, either as a JSON file or in a shared map, and computes the hash
 * that stands for a PIN in it. Load and Save both check the UID first and then take the memory
 * branch if Memory is set, otherwise the file branch. Encode and Load share one field list, so
 * what is written and what is read cannot drift apart.
 */
#include "internal/pin/store.h"

#include <openssl/evp.h>

#include <array>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"
#include "internal/storage/regular.h"

namespace mizo::pin {

namespace {

// The UID names a file; refuse anything that would name another place.
base::Result<void> CheckUID(std::string_view uid) {
  // Dots alone need no check: Path appends ".json", so ".." becomes the plain file name "...json".
  if (uid.empty() || uid.find('/') != std::string_view::npos || uid.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("pin: invalid card UID {}", base::Quote(uid)));
  }
  return base::Ok();
}

// The members of a state file, in file order.
constexpr auto kStateFields = [](auto& c, auto& state) {
  c.Opt("rejectedCandidateHash", state.RejectedCandidateHash);
  c.Field("ambiguous", state.Ambiguous);
  c.Opt("lastTriesLeft", state.LastTriesLeft);
};

}  // namespace

std::string CandidateHash(std::string_view uid, std::string_view pin) {
  std::string input;
  // Reserving the full length keeps the string from growing later, which could leave a copy of the
  // PIN in freed memory that the cleanse below would not reach.
  input.reserve(uid.size() + 1 + pin.size());
  input.append(uid);
  input.push_back('\0');
  input.append(pin);
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of memory exhaustion.
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // OPENSSL_cleanse is used because a plain memset before the string dies could be optimised away.
  OPENSSL_cleanse(input.data(), input.size());
  return base::HexLower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

Store Store::InMemory() { return Store{.Dir = {}, .Memory = std::make_shared<MemoryStates>()}; }

std::string Store::Path(std::string_view uid) const {
  std::string name = std::string(uid) + ".json";
  return base::JoinPath({Dir, "pin", name});
}

base::Result<std::string> Encode(const State& state) { return base::json::EncodeRecord(state, kStateFields); }

base::Result<State> Store::Load(std::string_view uid, State* partial) const {
  MIZO_TRY_VOID(CheckUID(uid));
  if (Memory) {
    std::lock_guard lock(Memory->mu_);
    const auto it = Memory->states_.find(uid);
    // The state is copied out while the lock is still held, so a concurrent Save cannot change it
    // halfway.
    return it == Memory->states_.end() ? State{} : it->second;
  }
  auto data = storage::ReadRegular(Path(uid), 64 << 10);  // a few counters and times
  if (!data) {
    // Only a missing file counts as no history. Any other read error goes to the caller, so that
    // an unreadable state does not pass for a clean one.
    if (base::IsNotExist(data.error())) return State{};
    return base::Fail(data.error());
  }
  State state;
  auto fail = [&](base::Error err) -> base::Result<State> {
    if (partial != nullptr) *partial = state;
    return base::Fail(std::move(err));
  };
  auto read = base::json::ParseRecord(*data, "State", &state, kStateFields);
  if (!read) return fail(read.error());
  return state;
}

base::Result<void> Store::Save(std::string_view uid, const State& state) const {
  MIZO_TRY_VOID(CheckUID(uid));
  if (Memory) {
    std::lock_guard lock(Memory->mu_);
    Memory->states_.insert_or_assign(std::string(uid), state);
    return base::Ok();
  }
  // Encoding comes first, so a failure there leaves the existing file untouched.
  std::string data = MIZO_TRY(Encode(state));
  return storage::WriteAtomic(Path(uid), data, 0600);
}

}  // namespace mizo::pin
