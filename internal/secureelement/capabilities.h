// What a secure-element applet can do, derived from its version alone.
//
// A CapabilityProfile is a plain value, passed and stored by copy. The zero
// profile (version 0.0.0, every capability off) stands for "no card bound".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/secureelement/version.h"

namespace mizo::secureelement {

// How VERIFY PIN encodes the four digits: "DECIMAL" (values 0..9) or
// "ASCII" (characters '0'..'9').
using PinEncoding = std::string;
inline constexpr std::string_view PinEncodingDecimal = "DECIMAL";
inline constexpr std::string_view PinEncodingASCII = "ASCII";

struct CapabilityProfile {
  secureelement::Version Version;
  secureelement::PinEncoding PinEncoding;  // empty in the zero profile
  bool SupportsPinTriesLeft = false;       // GET PIN TRIES LEFT may be sent
  bool SupportsLastSignedInvoice = false;  // GET LAST SIGNED INVOICE may be sent
  bool SupportsCertParams = false;         // GET CERT PARAMS may be sent; identity cross-checks the UID
  bool SupportsCRC = false;                // the CRC command forms may be used
  bool CRCEnabled = false;                 // callers use the CRC forms; no profile sets it
  std::vector<int> SignResponseLengths;    // 577 and 833
  std::vector<std::uint8_t> PKIAppletAID;  // 11 bytes, the card's PKI applet

  friend bool operator==(const CapabilityProfile&, const CapabilityProfile&) = default;
};

// The profile of an applet version:
//   below 3.1.1   DECIMAL, no optional commands, PKI AID ...59 02 01
//   from 3.1.1    PIN tries left and last signed invoice, PKI AID ...59 00 09
//   from 3.2.2    ASCII PIN
//   from 3.2.5    CRC forms supported
//   from 3.2.8    certificate parameters
CapabilityProfile Capabilities(const secureelement::Version& version);

}  // namespace mizo::secureelement
