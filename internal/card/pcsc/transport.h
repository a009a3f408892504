// The card Transport over a PC/SC reader.
//
// New gives a transport for one named reader, not connected. Connect opens a
// PC/SC context and card handle of its own (shared mode, T=0 or T=1);
// Transmit resolves T=0 procedure bytes (procedure.h) so that callers always
// receive a complete response, and writes every exchange to the APDU trace
// (trace.h). An exchange whose context ends before the card answers returns
// the context's error at once; the PC/SC call finishes in the background and
// the next call on the card (Disconnect included) waits for it.
//
// Thread safety: every method may be called from any thread; the card
// session above serialises exchanges, and the card handle runs one PC/SC call
// at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/pcsc/card_handle.h"
#include "internal/card/pcsc/native.h"
#include "internal/card/pcsc/trace.h"
#include "internal/card/transport.h"

namespace mizo::card::pcsc {

// "T=0" for 1, "T=1" for 2, else "PC/SC protocol 0x%X".
std::string ProtocolText(native::DWORD protocol);

class Transport final : public card::Transport, public card::ProtocolReporter {
 public:
  // What New uses unless told otherwise: the process's library and trace.
  struct Options {
    std::optional<LibraryResult> library{};  // default: DefaultLibrary()
    std::shared_ptr<TraceFile> trace{};      // default: ProcessTrace()
    bool no_trace = false;                   // neither given nor the process's
  };

  Transport(std::string reader, Options opts);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() override;

  // A copy of the card's answer to reset; ErrNotConnected before Connect.
  base::Result<Bytes> ATR(const base::Context& ctx) override;
  // Connects and reads the status, which sets Protocol. A failure leaves no
  // handle or context open.
  base::Result<void> Connect(const base::Context& ctx) override;
  // Leaves the card as it is (reset is ignored); nothing when not connected.
  base::Result<void> Disconnect(const base::Context& ctx, bool reset) override;
  std::string ReaderName() override { return reader_; }
  // One command, its procedure bytes resolved; ErrNotConnected (and no trace
  // line) before Connect.
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;
  // The active protocol as Connect found it; empty before.
  std::string Protocol() override;

 private:
  std::shared_ptr<TraceFile> Trace();

  const std::string reader_;
  const Options opts_;
  std::mutex mu_;
  std::shared_ptr<detail::CardHandle> card_;  // guarded by mu_; null when not connected
  native::DWORD active_protocol_ = 0;         // guarded by mu_
  std::string protocol_;                      // guarded by mu_
};

// A transport for reader, not connected, with the process's library and trace.
std::shared_ptr<Transport> New(std::string reader);
std::shared_ptr<Transport> New(std::string reader, Transport::Options opts);

}  // namespace mizo::card::pcsc
