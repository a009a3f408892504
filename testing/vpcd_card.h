// A card in the vpcd virtual reader, for tests through the real PC/SC stack.
//
// vpcd (the vsmartcard reader driver that pcscd loads) listens on a TCP port;
// a card is in its reader while a client is connected. VpcdCard is that
// client: Insert connects to 127.0.0.1:port and serves the given
// card::Transport (the simulated card, a ScriptedTransport, ...) on a thread
// of its own; Remove closes the connection.
//
// vpcd frames are a 2-byte big-endian length and that many bytes. A 1-byte
// frame is a control code: 0 power off, 1 power on, 2 reset (none answered),
// 4 get ATR (answered with the ATR, also while pcscd merely polls for the
// card). Any longer frame is a command APDU, answered with one frame. The ATR
// is the helper's own, well formed (pcscd refuses others): by default
// 3B 80 80 01 01, T=1 only.
//
// A command the served transport fails on gets no answer: the connection is
// closed, so the card leaves the reader as a dead card would.
//
// Thread safety: Insert, Remove and the queries may be called from any
// thread, but Insert and Remove not concurrently with each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/transport.h"

namespace mizo::testing {

class VpcdCard {
 public:
  static inline const card::Bytes kDefaultATR = {0x3B, 0x80, 0x80, 0x01, 0x01};

  VpcdCard(int port, std::shared_ptr<card::Transport> card, card::Bytes atr = kDefaultATR);
  VpcdCard(const VpcdCard&) = delete;
  VpcdCard& operator=(const VpcdCard&) = delete;
  ~VpcdCard();  // removes the card

  // Connects the served transport, then vpcd (trying again until timeout:
  // pcscd may still be starting its reader), and starts serving.
  base::Result<void> Insert(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the connection and waits for the serving thread; an exchange in
  // progress is abandoned. Disconnects the served transport. Nothing when
  // not inserted.
  void Remove();

  // Whether the connection is up (vpcd closes it when pcscd stops).
  bool Connected() const;
  // Waits until vpcd has closed the connection; false on timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) const;
  // Command APDUs served since construction.
  int Commands() const;

 private:
  void Serve(int fd, base::Context ctx);

  const int port_;
  const std::shared_ptr<card::Transport> card_;
  const card::Bytes atr_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int fd_ = -1;             // guarded by mu_
  bool serving_ = false;    // guarded by mu_
  int commands_ = 0;        // guarded by mu_
  base::CancelFunc cancel_;  // of the serving context
  std::thread thread_;
};

// The private pcscd that scripts/pcsc-env started, named by MIZO_TEST_PCSCD.
struct PcscTestEnv {
  std::string dir;
  int port = 0;        // vpcd's, for VpcdCard
  std::string socket;  // pcscd's, for PCSCLITE_CSOCK_NAME

  // Stop and start the daemon (same reader, same port), through the script.
  base::Result<void> Stop() const;
  base::Result<void> Start() const;
};

// The environment, or why it is not there (MIZO_TEST_PCSCD unset, daemon
// not running).
base::Result<PcscTestEnv> FindPcscTestEnv();

// Waits (up to timeout) until pcscd reports reader with a card (want true)
// or without one; false on timeout. Lists the readers through the process's
// PC/SC library (PCSCLITE_CSOCK_NAME must already name the daemon).
bool WaitCardPresent(const std::string& reader, bool want,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether tests must fail rather than skip when their environment is missing
// (MIZO_REQUIRE_TEST_ENVS=1, as `make test` sets it).
bool TestEnvsRequired();

}  // namespace mizo::testing
