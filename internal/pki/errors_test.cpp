/*
 * Checks the two promises callers rely on: an error's text starts with its kind while the cause
 * stays reachable, and status words map to the right kinds, with the word itself kept where no
 * kind fits.
 */
#include "internal/pki/errors.h"

#include <gtest/gtest.h>

#include "internal/card/errors.h"
#include "internal/secureelement/status.h"

namespace mizo::pki {
namespace {

TEST(PKIError, TextBeginsWithKind) {
  EXPECT_EQ(MakeError(ErrorKind::PinRequired).Message(), "PKI_PIN_REQUIRED");
  EXPECT_EQ(MakeError(ErrorKind::PinRequired, "PKI PIN not established for the active CardSession").Message(),
            "PKI_PIN_REQUIRED: PKI PIN not established for the active CardSession");

  // The cause stays reachable through the chain.
  const base::Error transport = base::New("reader gone");
  // Builds a chain of four: context text, Error, AmbiguousError and the reader failure. The checks
  // for the inner two pass only if Error hands its cause on through Unwrap.
  const base::Error err =
      base::Wrapf("TaxCore token request: {}",
                  MakeError(ErrorKind::TransportError, base::Make<card::AmbiguousError>(transport)));
  EXPECT_TRUE(card::IsAmbiguous(err));
  EXPECT_TRUE(base::Is(err, transport));
  EXPECT_TRUE(IsKind(err, ErrorKind::TransportError));
  EXPECT_FALSE(IsKind(err, ErrorKind::PinRequired));
  EXPECT_FALSE(IsKind(transport, ErrorKind::TransportError));
}

TEST(PKIError, MapStatus) {
  struct Case {
    std::uint16_t sw;
    ErrorKind kind;
  };
  // 63C0, 63C5 and 63CF cover the ends and inside of the rejected range; 6303 and 63D0 lie outside
  // it. 9000 shows that the mapping has no success case.
  const Case cases[] = {
      {0x6301, ErrorKind::PinRequired},       {0x6302, ErrorKind::PinRejected},
      {0x63C0, ErrorKind::PinRejected},       {0x63C5, ErrorKind::PinRejected},
      {0x63CF, ErrorKind::PinRejected},       {0x6310, ErrorKind::PinBlocked},
      {0x6983, ErrorKind::PinBlocked},        {0x6A82, ErrorKind::AppletUnavailable},
      {0x6D00, ErrorKind::UnsupportedAlgorithm}, {0x6E00, ErrorKind::UnsupportedAlgorithm},
      {0x6A88, ErrorKind::ProtocolError},     {0x6303, ErrorKind::ProtocolError},
      {0x63D0, ErrorKind::ProtocolError},     {0x6982, ErrorKind::ProtocolError},
      {0x9000, ErrorKind::ProtocolError},
  };
  for (const Case& c : cases) {
    const base::Error err = MapStatus(c.sw);
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr) << std::hex << c.sw;
    EXPECT_EQ(e->Kind, c.kind) << std::hex << c.sw;
    // Searches the whole chain, so a null result means that the word was dropped in favour of the
    // kind.
    const auto* apdu = base::As<secureelement::APDUError>(err);
    if (c.kind == ErrorKind::ProtocolError) {
      // Words without a kind of their own carry the status word, as command "PKI".
      ASSERT_NE(apdu, nullptr) << std::hex << c.sw;
      EXPECT_EQ(apdu->Command, "PKI");
      EXPECT_EQ(static_cast<std::uint16_t>(apdu->SW), c.sw);
    } else {
      EXPECT_EQ(apdu, nullptr) << std::hex << c.sw;
      // Equality with the bare kind shows that no cause was appended.
      EXPECT_EQ(err.Message(), String(c.kind));
    }
  }
  EXPECT_EQ(MapStatus(0x6A88).Message(),
            "PKI_PROTOCOL_ERROR: " + base::Make<secureelement::APDUError>("PKI", 0x6A88).Message());
}

}  // namespace
}  // namespace mizo::pki
