/*
 * Derives feature flags and card parameters by comparing a version with fixed thresholds, without
 * asking a card. The thresholds are lower bounds, so 3.2.5 also gets the ASCII PIN of 3.2.2 and
 * the optional commands of 3.1.1.
 */
#include "internal/secureelement/capabilities.h"

namespace mizo::secureelement {

CapabilityProfile Capabilities(const secureelement::Version& version) {
  CapabilityProfile p;
  p.Version = version;
  p.SignResponseLengths = {577, 833};
  const bool v311 = version.AtLeast(3, 1, 1);
  p.PinEncoding = std::string(version.AtLeast(3, 2, 2) ? PinEncodingASCII : PinEncodingDecimal);
  p.SupportsPinTriesLeft = v311;
  p.SupportsLastSignedInvoice = v311;
  p.SupportsCRC = version.AtLeast(3, 2, 5);
  p.SupportsCertParams = version.AtLeast(3, 2, 8);
  p.CRCEnabled = false;
  if (v311) {
    p.PKIAppletAID = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59, 0x00, 0x09};
  } else {
    p.PKIAppletAID = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59, 0x02, 0x01};
  }
  return p;
}

}  // namespace mizo::secureelement
