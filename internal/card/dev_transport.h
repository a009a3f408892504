// A simulated taxpayer card with a secure-element applet, for development
// without a reader (`serve --fake-card`).
//
// It answers the secure-element commands in their plain forms: version
// 3.2.12, UID "TEST0001", TIN "100000001", PIN 8067 (5 tries), a fresh
// RSA-2048 key and a self-signed certificate made at construction, a signature
// counter and the last signed invoice. It has no PKI applet: any SELECT
// succeeds, but every other class-00 command fails. Malformed and unsupported
// commands, and any command while not connected, are transport errors, so
// through a session they close it.
//
// The object lives as long as the process; Connect and Disconnect only switch
// the connection, and the PIN verification, tries, counter and last signed
// invoice survive them. A process that ends takes them along: ContinueAfter
// restores the counter and the last signed invoice in the next one. Every
// operation holds the object's own lock, so commands run one at a time even
// from several sessions. Contexts are ignored: every answer is immediate.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/errors.h"
#include "internal/card/transport.h"

namespace mizo::card {

class DevTransport final : public Transport, public ProtocolReporter {
 public:
  DevTransport(const DevTransport&) = delete;
  DevTransport& operator=(const DevTransport&) = delete;

  base::Result<Bytes> ATR(const base::Context& ctx) override;
  base::Result<void> Connect(const base::Context& ctx) override;
  base::Result<void> Disconnect(const base::Context& ctx, bool reset) override;
  std::string ReaderName() override;  // "MIZO development fake card"
  std::string Protocol() override;    // "T=1"
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;

  // Moves the signature counter on to total_counter when it is behind, so
  // that the next signature carries total_counter + 1, and takes the
  // signature of total_counter as the last signed invoice, as a card that
  // made it and was restarted since; never moves back. Development start
  // uses it to continue after the invoices a data directory already holds,
  // so that recovery can tell from GET LAST SIGNED INVOICE whether an
  // interrupted sign reached the card. A signature's answer depends on its
  // counter alone, so it is the very answer the earlier run gave.
  void ContinueAfter(std::uint32_t total_counter);

 private:
  friend base::Result<std::shared_ptr<DevTransport>> NewDevTransport();
  DevTransport(std::shared_ptr<EVP_PKEY> key, Bytes certificate, Bytes modulus);

  Bytes Verify(std::span<const std::uint8_t> apdu);  // the PIN rule
  Bytes Sign();                                      // the signing rule

  mutable std::mutex mu_;
  bool connected_ = false;     // guarded by mu_
  bool verified_ = false;      // guarded by mu_; never cleared
  std::uint8_t tries_ = 5;     // guarded by mu_; never raised
  std::uint32_t counter_ = 0;  // guarded by mu_
  std::uint64_t audit_sum_ = 0;    // guarded by mu_
  std::uint64_t audit_limit_ = 0;  // guarded by mu_; 0 is answered as 2^40
  Bytes last_signed_;          // guarded by mu_; empty before the first signature
  const std::shared_ptr<EVP_PKEY> key_;
  const Bytes certificate_;
  const Bytes modulus_;  // 256 bytes, big-endian
};

// A new simulated card: key generation or certificate creation can fail.
base::Result<std::shared_ptr<DevTransport>> NewDevTransport();

}  // namespace mizo::card
