// A test card with a PKI applet of the GIDS kind, for tests of the PKI
// service, the card signer and the programs built on them.
//
// The PKI applet answers the commands that the PKI service sends, with a
// software RSA key and a certificate that carries a card UID (subject
// serialNumber), the TaxCore URL and TIN in the tax administration's private
// extensions (extended key usage 1.3.6.1.4.1.49952.5.2.3.3, extensions
// ...5.2.5 and ...5.2.6) and the client-authentication usage:
//   SELECT 00 A4 04 00 0B <AID>          selects it (9000)
//   GET DATA, default request            DF24 container with the certificate,
//                                        zlib-compressed after a 4-byte header
//                                        (01 00 <length, little-endian>) unless
//                                        compression is off
//   GET DATA of the configured object    the certificate as one object of that tag
//   VERIFY 00 20 00 80 04 <4 digits>     9000; 63Cx (x = tries left) or 6983
//                                        once the tries are gone
//   VERIFY 00 20 00 80                   9000 verified, 63Cx, or 6983 blocked
//   MSE SET 00 22 41 B6 06 80 01 alg 84 01 ref   9000 for the key's algorithm
//                                        (57 for 2048 bits) and reference, else 6A80
//   PSO CDS 00 2A 9E 9A Lc <input> 00    PKCS#1 v1.5 signature of the input
//                                        (a DigestInfo) + 9000; 6982 before
//                                        VERIFY, 6985 before MSE SET
// other instructions answer 6D00, malformed ones 6700.
//
// Selecting any other applet leaves the PKI applet and forgets its verified
// PIN, as a real card does; that SELECT and every command while the PKI
// applet is not selected go to the backing transport (for example the
// simulated card's secure element); without one, such a SELECT answers 9000
// and other commands 6D00. While
// the PKI applet is selected, class-88 commands answer 6E00.
//
// ATR, Connect and Disconnect go to the backing transport when there is one;
// without one the card is always present with ATR 3B 80 80 01 01.
//
// Thread safety: every method may be called from any thread; commands run
// one at a time under the object's lock (the backing transport is called
// outside it).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/card/transport.h"
#include "testing/test_ca.h"

namespace mizo::testing {

struct PKICardOptions {
  std::string uid = "TEST0001";  // subject serialNumber; none when empty
  std::string taxcore_url = "https://sandbox.taxcore.test/";  // none when empty
  std::string tin = "100000001";                              // none when empty
  std::vector<std::uint8_t> aid = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59, 0x00, 0x09};
  std::string pin = "4321";
  std::uint8_t pin_tries = 3;
  std::uint8_t key_ref = 0x81;
  Key key{};                       // RSA; a fresh 2048-bit key when null
  const TestCA* issuer = nullptr;  // signs the certificate in New; self-signed when null
  bool compressed = true;
  // When both are non-zero, GET DATA of this file and data object answers
  // the certificate as one object of tag data_object_id.
  std::uint16_t file_id = 0;
  std::uint16_t data_object_id = 0;
};

class PKICard final : public card::Transport, public card::ProtocolReporter {
 public:
  // backing may be null.
  static base::Result<std::shared_ptr<PKICard>> New(PKICardOptions options,
                                                    std::shared_ptr<card::Transport> backing = nullptr);

  PKICard(const PKICard&) = delete;
  PKICard& operator=(const PKICard&) = delete;

  const Certificate& Cert() const { return cert_; }
  std::vector<std::uint8_t> CertificateDER() const;
  // The public half of the card's key.
  const Key& KeyPair() const { return key_; }
  // PSO COMPUTE DIGITAL SIGNATURE commands answered with a signature.
  int Signatures() const;
  // VERIFY commands that carried a PIN.
  int PINAttempts() const;

  base::Result<card::Bytes> ATR(const base::Context& ctx) override;
  base::Result<void> Connect(const base::Context& ctx) override;
  base::Result<void> Disconnect(const base::Context& ctx, bool reset) override;
  std::string ReaderName() override;
  std::string Protocol() override;
  base::Result<card::Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;

 private:
  PKICard(PKICardOptions options, Key key, Certificate cert, std::shared_ptr<card::Transport> backing);

  // The PKI applet's answer, or none when the command goes to the backing
  // transport. Called with mu_ held.
  std::optional<card::Bytes> Answer(std::span<const std::uint8_t> apdu);
  card::Bytes Container() const;
  card::Bytes Sign(std::span<const std::uint8_t> input);

  const PKICardOptions options_;
  const Key key_;
  const Certificate cert_;
  const std::shared_ptr<card::Transport> backing_;

  mutable std::mutex mu_;
  bool selected_ = false;     // guarded by mu_
  bool verified_ = false;     // guarded by mu_
  bool env_set_ = false;      // guarded by mu_
  std::uint8_t tries_ = 0;    // guarded by mu_
  int signatures_ = 0;        // guarded by mu_
  int pin_attempts_ = 0;      // guarded by mu_
};

}  // namespace mizo::testing
