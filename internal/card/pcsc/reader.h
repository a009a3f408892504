// The PC/SC reader listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/card/pcsc/native.h"
#include "internal/card/transport.h"

namespace mizo::card::pcsc {

struct ReaderInfo {
  std::string Name;
  // PC/SC event-state bits of the reader, without the "changed" bit.
  std::uint32_t State = 0;
  // The card's answer to reset; empty without a card.
  Bytes ATR;
};

// Whether a card is in the reader (SCARD_STATE_PRESENT).
bool CardPresent(const ReaderInfo& info);

// The readers with their settled states, sorted by name in ascending byte
// order; no readers is an empty list. Uses a PC/SC context of its own, so it
// may run at any time, also while a transport is connected. The library
// defaults to the process's.
base::Result<std::vector<ReaderInfo>> ListReaders();
base::Result<std::vector<ReaderInfo>> ListReaders(const LibraryResult& lib);

namespace detail {
// Lists the readers on an established context and queries their states,
// asking again (a bounded number of times) while a reader's state is still
// unknown or unavailable. Not sorted.
base::Result<std::vector<ReaderInfo>> Snapshot(const Library& lib, native::SCARDCONTEXT ctx);
// The reader names of a PC/SC multi-string ("A\0B\0\0").
std::vector<std::string> SplitMultiString(const char* data, std::size_t len);
}  // namespace detail

}  // namespace mizo::card::pcsc
