/*
 * Checks that an exception thrown inside a PC/SC call reaches the caller as an error and leaves
 * the worker able to go on. The free functions below fill the Library table in place of a loaded
 * library, so the handle runs its real queue and thread against them.
 */
#include "internal/card/pcsc/card_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace mizo::card::pcsc::detail {
namespace {

using namespace std::chrono_literals;
using namespace native;

// A PC/SC library stand-in whose Transmit throws on the command FF and
// answers 90 00 to any other; the rest succeeds.
std::atomic<int> closed_calls{0};

LONG Establish(DWORD, const void*, const void*, SCARDCONTEXT* ctx) {
  *ctx = 1;
  return kSuccess;
}
// Counted together with Disconnect, so one complete close adds 2.
LONG Release(SCARDCONTEXT) {
  ++closed_calls;
  return kSuccess;
}
// The handle does not use List, StatusChange or Cancel; they only fill their places in the table.
LONG List(SCARDCONTEXT, const char*, char*, DWORD*) { return kSuccess; }
LONG StatusChange(SCARDCONTEXT, DWORD, ReaderStateRecord*, DWORD) { return kSuccess; }
LONG Connect(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card, DWORD* active) {
  *card = 2;
  *active = kProtocolT1;
  return kSuccess;
}
LONG Disconnect(SCARDHANDLE, DWORD) {
  ++closed_calls;
  return kSuccess;
}
LONG Status(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* protocol, unsigned char* atr, DWORD* atr_len) {
  *state = kStatePresent;
  *protocol = kProtocolT1;
  atr[0] = 0x3B;
  *atr_len = 1;
  return kSuccess;
}
LONG Transmit(SCARDHANDLE, const IORequest*, const unsigned char* send, DWORD send_len, IORequest*,
              unsigned char* recv, DWORD* recv_len) {
  // Only the single byte FF throws; a longer command that starts with FF is answered with 90 00.
  if (send_len == 1 && send[0] == 0xFF) throw std::runtime_error("driver broke");
  recv[0] = 0x90;
  recv[1] = 0x00;
  *recv_len = 2;
  return kSuccess;
}
LONG Cancel(SCARDCONTEXT) { return kSuccess; }

// A call that throws on the worker answers its caller with an error; the
// worker serves the next calls and Close.
TEST(PCSCCardHandle, ThrowingCallAnswersWithAnErrorAndTheWorkerGoesOn) {
  // The initialisation is positional, so the functions must stand in the order of Library's
  // members; the last value is the null dlopen handle.
  auto lib = std::make_shared<const Library>(
      Library{Establish, Release, List, StatusChange, Connect, Disconnect, Status, Transmit, Cancel, nullptr});
  auto handle = CardHandle::Connect(lib, "Fake Reader");
  ASSERT_TRUE(handle) << handle.error().Message();

  // Ten seconds bound the two exchanges together; GetStatus and Close take no context and wait
  // without a limit.
  const auto deadline = base::WithTimeout(base::Background(), 10s).ctx;
  const std::uint8_t bad[] = {0xFF};
  auto failed = (*handle)->Transmit(deadline, bad, kProtocolT1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "PC/SC worker: driver broke");

  const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00};
  auto answered = (*handle)->Transmit(deadline, select, kProtocolT1);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(*answered, (Bytes{0x90, 0x00}));
  auto status = (*handle)->GetStatus();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->atr, Bytes{0x3B});
  EXPECT_TRUE((*handle)->Close());
  // One disconnect and one release.
  EXPECT_EQ(closed_calls.load(), 2);
}

}  // namespace
}  // namespace mizo::card::pcsc::detail
