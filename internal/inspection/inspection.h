// The read-only card inspection: what card sits in the reader, learnt
// without changing anything on it.
//
// Run opens a card session of its own (number 1, outside the session
// manager and the card gate) and sends exactly SELECT SE, GET SE VERSION,
// GET CERT PARAMS (applets from 3.2.8), GET PIN TRIES LEFT (from 3.1.1) and
// EXPORT CERTIFICATE: never a PIN, a signature or an audit command. The
// session is closed on every way out, without resetting the card.
//
// Text and JSON forms of the Report are in format.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/transport.h"

namespace mizo::inspection {

// What the applet version allows (the capability profile's view).
struct Capabilities {
  std::string PINEncoding{};
  bool PINTriesLeft = false;
  bool LastSignedInvoice = false;
  bool CertParams = false;
  bool CRC = false;
  std::string PKIAppletAID{};  // lower-case hexadecimal
  // The two lengths of the encrypted internal data, 256 and 512; absent
  // (JSON null) while the section is unfilled.
  std::optional<std::vector<int>> SignResponseVariants{};
};

struct Identity {
  bool Resolved = false;
  std::string UID{};
  std::string UIDSource{};
  std::string CertParamsUID{};
  std::optional<bool> UIDMatch{};  // absent: the applet has no GET CERT PARAMS
};

struct Certificate {
  std::string Subject{};       // RFC 2253
  std::string Issuer{};        // RFC 2253
  std::string SerialNumber{};  // decimal
  base::Time NotBefore{};
  base::Time NotAfter{};
  std::string State{};  // the session's certificate state: "VALID", "EXPIRED", "NOT_YET_VALID"
  std::string TIN{};    // Run presets "NOT YET RESOLVED" and leaves it
  std::string TaxCoreConfiguration{};  // likewise
};

struct PIN {
  std::optional<std::uint8_t> TriesLeft{};
  bool Verified = false;     // always false: no PIN is sent
  bool CommandSent = false;  // always false
};

// A default-constructed Report holds the zero values that the `card
// inspect` command writes when there is nothing to inspect.
struct Report {
  std::string Transport{};  // the caller's name for the transport
  std::string Reader{};
  std::string ATR{};       // lower-case hexadecimal
  std::string Protocol{};  // the transport's once connected; empty when it reports none
  std::string SEVersion{};
  inspection::Capabilities Capabilities{};
  inspection::Identity Identity{};
  inspection::Certificate Certificate{};
  inspection::PIN PIN{};
  bool ReadOnly = false;
  bool Success = false;  // every step passed
  std::string Error{};   // set by the caller, never by Run
};

inline constexpr std::string_view NotYetResolved = "NOT YET RESOLVED";

// The two lengths of the secure element's encrypted internal data, which a
// filled report lists as its sign response variants.
inline constexpr std::array<int, 2> EncryptedDataLengths = {256, 512};

// Replaces *report with a fresh inspection over transport and returns the
// first failure: opening the session, a secure-element command, or
// "critical identity mismatch: certificate UID and CertParams UID differ".
// On failure the report keeps everything learnt before it, Success off.
base::Result<void> Run(const base::Context& ctx, const std::shared_ptr<card::Transport>& transport,
                       std::string_view transport_name, Report* report);

}  // namespace mizo::inspection
