// One connected card: its own PC/SC context and card handle, and the worker
// thread that makes every PC/SC call on the handle, one at a time.
//
// The worker is what lets an exchange honour its caller's context: when the
// context ends first, Transmit returns the context's error at once and the
// PC/SC call goes on in the background (PC/SC has no way to cancel it); the
// next call on the handle, Close included, runs after it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/pcsc/native.h"
#include "internal/card/transport.h"

namespace mizo::card::pcsc::detail {

class CardHandle {
 public:
  struct Status {
    native::DWORD state = 0;
    native::DWORD protocol = 0;
    Bytes atr;
  };

  // Establishes a context and connects to reader in shared mode, T=0 or T=1.
  // A failed connection releases the context again.
  static base::Result<std::unique_ptr<CardHandle>> Connect(std::shared_ptr<const Library> lib,
                                                           const std::string& reader);

  CardHandle(const CardHandle&) = delete;
  CardHandle& operator=(const CardHandle&) = delete;
  // Closes the card if Close has not.
  ~CardHandle();

  // SCardStatus; waits for the call in progress.
  base::Result<Status> GetStatus();
  // One SCardTransmit with the given active protocol; abandoned when ctx
  // ends first, or not started when it has already ended.
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> command,
                               native::DWORD protocol);
  // Waits for the call in progress, then SCardDisconnect (leave the card) and
  // SCardReleaseContext; their errors joined. Later calls do nothing.
  base::Result<void> Close();

 private:
  CardHandle(std::shared_ptr<const Library> lib, native::SCARDCONTEXT ctx, native::SCARDHANDLE card);

  // Runs fn on the worker after the calls posted before it; false, without
  // running it, once Close has begun (unless fn is Close's own call).
  bool Post(std::function<void()> fn, bool closing = false);
  void Loop();

  const std::shared_ptr<const Library> lib_;
  const native::SCARDCONTEXT ctx_;
  const native::SCARDHANDLE card_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  bool closed_ = false;                     // guarded by mu_; Close has begun
  std::thread worker_;
};

}  // namespace mizo::card::pcsc::detail
