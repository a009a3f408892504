/*
 * Turns a command's first response into its final one by looping on the status word: 61xx keeps
 * the data and fetches more, 6Cxx repeats the original command with a corrected length, and any
 * other status ends the loop.
 */
#include "internal/card/pcsc/procedure.h"

namespace mizo::card::pcsc {

namespace {

// The commands whose 6Cxx answer asks for a resend with the right Le.
bool ResendsOnWrongLength(std::span<const std::uint8_t> command) {
  if (command.size() < 2 || command[0] != 0x00) return false;
  switch (command[1]) {
    case 0xA4:  // SELECT
    case 0xB0:  // READ BINARY
    case 0xC0:  // GET RESPONSE
    case 0xCA:  // GET DATA
    case 0xCB:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Length decides: four bytes have no Le, five end in it, and 6 + Lc bytes carry it after the data
// (Lc 02 makes 8). Other lengths get le appended.
Bytes WithExpectedLength(std::span<const std::uint8_t> command, std::uint8_t le) {
  Bytes out(command.begin(), command.end());
  if (out.size() < 4) return out;
  if (out.size() == 4) {
    out.push_back(le);
  } else if (out.size() == 5) {
    out[4] = le;
  } else if (out.size() == 6u + out[4]) {  // header, Lc, data, Le
    out.back() = le;
  } else {
    out.push_back(le);
  }
  return out;
}

base::Result<Bytes> ResolveProcedureBytes(std::span<const std::uint8_t> command, Bytes first,
                                          const Exchange& exchange, std::vector<std::size_t>& chunks) {
  Bytes resp = std::move(first);
  Bytes collected;
  for (int follow_ups = 0;; ++follow_ups) {
    if (follow_ups == kMaxFollowUps) return base::Fail(base::New("pcsc: GET RESPONSE chain exceeded bound"));
    if (resp.size() < 2) return resp;
    const std::uint8_t sw1 = resp[resp.size() - 2];
    const std::uint8_t sw2 = resp[resp.size() - 1];
    Bytes next;
    if (sw1 == 0x61) {
      // The 61xx status is cut off so that the pieces join: AA BB, then CC DD, then EE 90 00 give
      // AA BB CC DD EE 90 00.
      collected.insert(collected.end(), resp.begin(), resp.end() - 2);
      next = {0x00, 0xC0, 0x00, 0x00, sw2};
    } else if (sw1 == 0x6C && ResendsOnWrongLength(command)) {
      next = WithExpectedLength(command, sw2);
    } else {
      collected.insert(collected.end(), resp.begin(), resp.end());
      return collected;
    }
    resp = MIZO_TRY(exchange(next));
    chunks.push_back(resp.size());
  }
}

}  // namespace mizo::card::pcsc
