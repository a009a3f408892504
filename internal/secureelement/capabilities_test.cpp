/*
 * Runs Capabilities over versions around its thresholds and compares the resulting profile field
 * by field. A default-constructed profile is then checked on its own.
 */
#include "internal/secureelement/capabilities.h"

#include <gtest/gtest.h>

#include "testing/scripted_transport.h"

namespace mizo::secureelement {
namespace {

using mizo::testing::Hex;
using Bytes = std::vector<std::uint8_t>;

TEST(SECapabilities, VersionBands) {
  const Bytes old_aid = Hex("A0 00 00 03 97 42 54 46 59 02 01");
  const Bytes new_aid = Hex("A0 00 00 03 97 42 54 46 59 00 09");
  struct Case {
    Version v;
    const char* pin;
    bool tries_and_last;
    bool crc;
    bool cert_params;
    // Refers to one of the two vectors above, which must outlive the table.
    const Bytes& aid;
  };
  // Versions come in pairs around a threshold, such as 3.2.4 and 3.2.5 for the CRC forms. 3.2.12
  // would sort below 3.2.8 as text, so it needs a numeric comparison, and 4.0.0 needs the major
  // number to outweigh the lower minor and patch.
  const Case cases[] = {
      {{0, 0, 0}, "DECIMAL", false, false, false, old_aid}, {{2, 9, 9}, "DECIMAL", false, false, false, old_aid},
      {{3, 1, 0}, "DECIMAL", false, false, false, old_aid}, {{3, 1, 1}, "DECIMAL", true, false, false, new_aid},
      {{3, 2, 1}, "DECIMAL", true, false, false, new_aid},  {{3, 2, 2}, "ASCII", true, false, false, new_aid},
      {{3, 2, 4}, "ASCII", true, false, false, new_aid},    {{3, 2, 5}, "ASCII", true, true, false, new_aid},
      {{3, 2, 7}, "ASCII", true, true, false, new_aid},     {{3, 2, 8}, "ASCII", true, true, true, new_aid},
      {{3, 2, 12}, "ASCII", true, true, true, new_aid},     {{4, 0, 0}, "ASCII", true, true, true, new_aid},
  };
  for (const Case& c : cases) {
    CapabilityProfile p = Capabilities(c.v);
    SCOPED_TRACE(c.v.String());
    EXPECT_EQ(p.Version, c.v);
    EXPECT_EQ(p.PinEncoding, c.pin);
    EXPECT_EQ(p.SupportsPinTriesLeft, c.tries_and_last);
    EXPECT_EQ(p.SupportsLastSignedInvoice, c.tries_and_last);
    EXPECT_EQ(p.SupportsCRC, c.crc);
    EXPECT_EQ(p.SupportsCertParams, c.cert_params);
    EXPECT_FALSE(p.CRCEnabled);
    EXPECT_EQ(p.SignResponseLengths, (std::vector<int>{577, 833}));
    EXPECT_EQ(p.PKIAppletAID, c.aid);
  }
  // The zero profile: no card bound, nothing supported.
  CapabilityProfile zero;
  // Not the same as Capabilities for 0.0.0, which fills in the DECIMAL encoding, the response
  // lengths and an AID.
  EXPECT_EQ(zero.Version.Major, 0);
  EXPECT_FALSE(zero.SupportsPinTriesLeft || zero.SupportsCRC || zero.SupportsCertParams);
}

}  // namespace
}  // namespace mizo::secureelement
