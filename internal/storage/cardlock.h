// The in-process writer lock of one card's state files.
//
// The command journal, the device configuration and the proof-of-audit cycle
// of a card are each a read, a decision and an atomic whole-file write. The
// synchronisation worker and a local audit export may run them for the same
// card at the same time; without a lock one of two such sequences could write
// over the other's change (a lost update) or both could claim one command for
// execution. Every writer of those files takes this lock around its read and
// write, so the sequences of one card run one at a time within the process.
//
// The lock is a leaf: hold it only around file reads and writes, never while
// waiting for the card gate, a card session or the network, and never take a
// second card lock under it. The lock does not reach other processes; the
// device configuration store keeps its file lock for that.
//
// Thread safety: LockCard may be called from any thread. One mutex exists per
// card and data directory (keyed by the card's cleaned state folder) for the
// life of the process; a process knows a handful of cards, so none is freed.
#pragma once

#include <mutex>
#include <string_view>

#include "internal/storage/layout.h"

namespace mizo::storage {

// Waits for and takes the writer lock of card uid under layout's root.
[[nodiscard]] std::unique_lock<std::mutex> LockCard(const Layout& layout, std::string_view uid);

}  // namespace mizo::storage
