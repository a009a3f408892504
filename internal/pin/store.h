// The PIN retry guard's memory: one small state file per card UID.
//
// The file DIR/pin/UID.json holds one compact JSON object, without a final
// line break, with the members in this order:
//   "rejectedCandidateHash"  CandidateHash of the last PIN the card refused
//                            (left out when none)
//   "ambiguous"              the last attempt's outcome is unknown (always)
//   "lastTriesLeft"          tries left reported with the last recorded
//                            attempt (left out when unknown, written when 0)
// A PIN is never stored, only the hash of a refused one. Files are replaced
// whole through storage::WriteAtomic with mode 0600.
//
// A file store keeps nothing in memory and takes no lock: every call reads
// or replaces the file afresh, so a reader sees either the old or the new
// state. Callers serialise the attempts on one card.
//
// A store made by Store::InMemory keeps its states in memory only, for a
// guard whose history ends with its holder (a card runtime, one run of a
// tool): no file is ever written, so however the process ends (a fatal
// exit, a crash, a kill) no refused PIN's hash is left on a disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::pin {

struct State {
  std::string RejectedCandidateHash{};  // 64 lower-case hex digits, or empty
  bool Ambiguous = false;
  std::optional<std::uint8_t> LastTriesLeft{};

  friend bool operator==(const State&, const State&) = default;
};

// SHA-256 of the UID, one zero byte and the PIN, in lower-case hexadecimal.
// The zero byte keeps ("AB", "C1234") and ("ABC", "1234") apart.
std::string CandidateHash(std::string_view uid, std::string_view pin);

// The states of an in-memory store, shared by its copies. Thread-safe.
class MemoryStates {
 public:
  MemoryStates() = default;
  MemoryStates(const MemoryStates&) = delete;
  MemoryStates& operator=(const MemoryStates&) = delete;

 private:
  friend struct Store;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;  // guarded by mu_; by UID
};

struct Store {
  std::string Dir;  // the root; the data directory for the API's guard
  // Set: the states live here and Dir is not used.
  std::shared_ptr<MemoryStates> Memory{};

  // A store without files, whose copies share their states.
  static Store InMemory();

  // DIR/pin/UID.json. A UID that could leave that folder (empty, or with a
  // "/" or a zero byte) is refused by Load and Save before any file access.
  std::string Path(std::string_view uid) const;

  // The state of uid. A missing file (or state) is the zero state. A read
  // error is returned; so is a decoding error, and then *partial (when
  // given) receives the members decoded before it. Member names match
  // without regard to letter case; unknown members are ignored.
  base::Result<State> Load(std::string_view uid, State* partial = nullptr) const;

  // Writes the file of uid (its folder is created with mode 0700), or
  // replaces the state in memory.
  base::Result<void> Save(std::string_view uid, const State& state) const;
};

// The file content for a state, as Save writes it.
base::Result<std::string> Encode(const State& state);

}  // namespace mizo::pin
