// Resolution of T=0 procedure bytes, so that callers always receive a
// complete response.
//
//   61xx  more data waits: GET RESPONSE 00 C0 00 00 xx, the data collected;
//   6Cxx  wrong expected length: the command again with Le = xx, for the
//         interindustry reads only (class 00; SELECT, READ BINARY, GET
//         RESPONSE, GET DATA), never for proprietary classes.
//
// At most kMaxFollowUps follow-up commands are sent for one command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/errors.h"
#include "internal/card/transport.h"

namespace mizo::card::pcsc {

inline constexpr int kMaxFollowUps = 64;

// Sends one command to the card and returns its raw response.
using Exchange = std::function<base::Result<Bytes>(std::span<const std::uint8_t> command)>;

// Resolves the procedure bytes of first, the response to command, sending
// follow-ups through exchange. The length of each follow-up's response is
// appended to chunks. A failing follow-up ends it with that error; an endless
// chain with "pcsc: GET RESPONSE chain exceeded bound".
base::Result<Bytes> ResolveProcedureBytes(std::span<const std::uint8_t> command, Bytes first,
                                          const Exchange& exchange, std::vector<std::size_t>& chunks);

// command with its expected length set to le, as the 6Cxx resend sends it.
Bytes WithExpectedLength(std::span<const std::uint8_t> command, std::uint8_t le);

}  // namespace mizo::card::pcsc
