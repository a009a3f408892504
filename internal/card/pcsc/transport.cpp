/*
 * Connects to a card in a named reader and exchanges commands with it. Connect stores the handle
 * and its protocol, ATR and Transmit work on a copy of the handle pointer, and Disconnect takes
 * the stored one away. The mutex guards these fields only and is not held during card calls.
 * Transmit also resolves procedure bytes and writes one trace line for each call that had a
 * handle.
 */
#include "internal/card/pcsc/transport.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/card/pcsc/procedure.h"

namespace mizo::card::pcsc {

std::string ProtocolText(native::DWORD protocol) {
  if (protocol == native::kProtocolT0) return "T=0";
  if (protocol == native::kProtocolT1) return "T=1";
  return fmt::format("PC/SC protocol 0x{:X}", protocol);
}

Transport::Transport(std::string reader, Options opts) : reader_(std::move(reader)), opts_(std::move(opts)) {}

// Does nothing when Disconnect has already run; an error from closing is dropped.
Transport::~Transport() { (void)Disconnect(base::Background(), false); }

// no_trace wins over a given trace, and the process-wide target is the last choice.
std::shared_ptr<TraceFile> Transport::Trace() {
  if (opts_.no_trace) return nullptr;
  if (opts_.trace) return opts_.trace;
  return ProcessTrace();
}

base::Result<void> Transport::Connect(const base::Context&) {
  LibraryResult lib = opts_.library ? *opts_.library : DefaultLibrary();
  if (!lib) return base::Fail(lib.error());
  std::shared_ptr<detail::CardHandle> card = MIZO_TRY(detail::CardHandle::Connect(*lib, reader_));
  auto status = card->GetStatus();
  if (!status) {
    (void)card->Close();
    return base::Fail(status.error());
  }
  // Reached only when both connecting and the status query succeeded. Setting all three under one
  // lock keeps handle and protocol matched for Transmit.
  std::lock_guard lk(mu_);
  card_ = std::move(card);
  active_protocol_ = status->protocol;
  protocol_ = ProtocolText(status->protocol);
  return base::Ok();
}

base::Result<Bytes> Transport::ATR(const base::Context&) {
  std::shared_ptr<detail::CardHandle> card;
  {
    std::lock_guard lk(mu_);
    // The copy keeps the handle object alive if Disconnect runs during the status query.
    card = card_;
  }
  if (!card) return base::Fail(ErrNotConnected);
  auto status = MIZO_TRY(card->GetStatus());
  return std::move(status.atr);
}

base::Result<void> Transport::Disconnect(const base::Context&, bool) {
  std::shared_ptr<detail::CardHandle> card;
  {
    std::lock_guard lk(mu_);
    // Taking the pointer out in one step means that of two concurrent calls only one closes the
    // handle; the other returns Ok.
    card = std::exchange(card_, nullptr);
  }
  if (!card) return base::Ok();
  return card->Close();
}

std::string Transport::Protocol() {
  std::lock_guard lk(mu_);
  return protocol_;
}

base::Result<Bytes> Transport::Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  std::shared_ptr<detail::CardHandle> card;
  native::DWORD protocol = 0;
  {
    std::lock_guard lk(mu_);
    card = card_;
    protocol = active_protocol_;
  }
  if (!card) return base::Fail(ErrNotConnected);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::size_t> chunks;
  base::Result<Bytes> outcome = card->Transmit(ctx, apdu, protocol);
  if (outcome) {
    // ResolveProcedureBytes gets the same list for the follow-ups, so a 61 10 answered by 18 bytes
    // ends up as [2 18].
    chunks.push_back(outcome->size());
    outcome = ResolveProcedureBytes(
        apdu, std::move(*outcome),
        [&](std::span<const std::uint8_t> cmd) { return card->Transmit(ctx, cmd, protocol); }, chunks);
  }
  // Failed exchanges are traced as well, with the caller's command and the time including all
  // follow-ups.
  if (std::shared_ptr<TraceFile> trace = Trace()) {
    trace->Write(FormatTraceLine(base::Now(), apdu, chunks, outcome, base::Since(start)));
  }
  return outcome;
}

std::shared_ptr<Transport> New(std::string reader) { return New(std::move(reader), {}); }

std::shared_ptr<Transport> New(std::string reader, Transport::Options opts) {
  return std::make_shared<Transport>(std::move(reader), std::move(opts));
}

}  // namespace mizo::card::pcsc
