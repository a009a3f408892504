// A card Transport for tests that answers from a script.
//
// Each Transmit takes the next step of the script, in order. A step may
//   - check the command it receives (expect), failing the exchange when the
//     command differs;
//   - wait before answering (delay); the wait ends early when the caller's
//     context ends, and the exchange then fails with the context's error, as
//     an exchange abandoned by its caller does;
//   - answer with given bytes (answer, status word included), or fail in the
//     transport (failure), or both forward the command to a backing transport
//     and then fail (the card acted, the answer was lost: an ambiguous
//     outcome);
//   - forward the command to the backing transport and return its answer.
// When the script is used up, commands go to the backing transport if there
// is one (for example a card::DevTransport), else the exchange fails with
// "scripted transport: no step for APDU <hex>".
//
// Connect and ATR may be made to fail; every call is counted and every
// command recorded. WaitTransmits lets a test wait until an exchange has
// started (to hold a session or the gate from another thread).
//
// Thread safety: every method may be called from any thread; a delay does
// not hold the object's lock, so tests can inspect it meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/transport.h"

namespace mizo::testing {

using card::Bytes;

// Bytes from hexadecimal text with optional blanks: Hex("88 13 04 00"). For
// fixtures only: malformed text aborts the test program.
Bytes Hex(std::string_view text);

struct ScriptStep {
  std::optional<Bytes> expect{};  // when set, the command must equal it
  std::chrono::nanoseconds delay{0};
  Bytes answer{};        // response with status word, when no failure and no forward
  base::Error failure{}; // when set, the exchange fails with it (after forwarding, if forward)
  bool forward = false;  // send the command to the backing transport
};

class ScriptedTransport : public card::Transport, public card::ProtocolReporter {
 public:
  // A delay long enough to wait for the caller's context to end.
  static constexpr std::chrono::nanoseconds kUntilCanceled = std::chrono::hours(24);

  explicit ScriptedTransport(std::string reader = "Scripted Reader 00 00",
                             Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01});

  // Script building; each call appends one step and returns *this.
  ScriptedTransport& Push(ScriptStep step);
  // Answers data followed by the status word.
  ScriptedTransport& Answer(Bytes data, std::uint16_t sw);
  ScriptedTransport& AnswerSW(std::uint16_t sw) { return Answer({}, sw); }
  // Fails in the transport without reaching the card.
  ScriptedTransport& Fail(base::Error err);
  // Forwards to the backing transport, then fails: the card acted.
  ScriptedTransport& ForwardThenFail(base::Error err);
  // Waits until the caller's context ends and fails with its error.
  ScriptedTransport& BlockUntilCanceled();

  // Commands beyond the script (and forward steps) go here.
  void SetBacking(std::shared_ptr<card::Transport> backing);
  void SetProtocol(std::string protocol);
  // Make the next Connect / ATR calls fail with err (nil: succeed again).
  void FailConnect(base::Error err);
  void FailATR(base::Error err);

  // Every command received by Transmit, in order.
  std::vector<Bytes> Sent() const;
  std::size_t Remaining() const;  // script steps not yet used
  int ConnectCalls() const;
  int DisconnectCalls() const;
  // Waits until at least n Transmit calls have started; false on timeout.
  bool WaitTransmits(std::size_t n, std::chrono::milliseconds timeout) const;

  base::Result<Bytes> ATR(const base::Context& ctx) override;
  base::Result<void> Connect(const base::Context& ctx) override;
  base::Result<void> Disconnect(const base::Context& ctx, bool reset) override;
  std::string ReaderName() override;
  std::string Protocol() override;
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;

 private:
  const std::string reader_;
  const Bytes atr_;
  mutable std::mutex mu_;
  mutable std::condition_variable sent_cv_;
  std::deque<ScriptStep> script_;             // guarded by mu_
  std::shared_ptr<card::Transport> backing_;  // guarded by mu_
  std::string protocol_ = "T=1";              // guarded by mu_
  base::Error connect_failure_;               // guarded by mu_
  base::Error atr_failure_;                   // guarded by mu_
  std::vector<Bytes> sent_;                   // guarded by mu_
  int connects_ = 0;                          // guarded by mu_
  int disconnects_ = 0;                       // guarded by mu_
};

}  // namespace mizo::testing
