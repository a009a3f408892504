// Command APDUs of the card's PKI applet (GIDS kind, ISO 7816-4).
//
//   SELECT by DF name            00 A4 04 00 0B <11-byte AID>
//   GET DATA (odd INS CB)        00 CB <EF> 04 5C 02 <DO> 00, or the default
//                                certificate request 00 CB A0 10 07 5C 00 02 DF 02 04 00 00
//   VERIFY, qualifier 80         00 20 00 80 04 <4 ASCII digits>; without data
//                                (00 20 00 80) it only asks for the PIN state
//   MSE SET, signature template  00 22 41 B6 06 80 01 <alg> 84 01 <key ref>
//   PSO COMPUTE DIGITAL SIGNATURE 00 2A 9E 9A Lc <input> 00
//
// All functions are pure and safe from any thread. Builders that validate
// their input return plain text errors (no error kinds); the PKI service
// decides what such a refusal means.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::pki::apdu {

using Bytes = std::vector<std::uint8_t>;

// SELECT of the applet; the identifier must be 11 bytes ("PKI applet AID
// length %d, want 11").
base::Result<Bytes> Select(std::span<const std::uint8_t> aid);

// GET DATA of data object data_object_id in elementary file file_id; the
// answer is one BER-TLV object of that tag.
Bytes GetData(std::uint16_t file_id, std::uint16_t data_object_id);

// The default certificate request; the answer holds a DF24 object. The five
// bytes after the empty tag list are sent as they stand.
Bytes TaxCoreCertificate();

// VERIFY of the PIN as four ASCII digits: exactly 4 bytes ("PKI PIN must
// contain exactly four digits"), each '0'..'9' ("PKI PIN must be decimal
// digits").
base::Result<Bytes> VerifyPIN(std::string_view pin);

// VERIFY without data: the applet answers its PIN state without a try
// being spent.
Bytes VerifyPINStatus();

// MSE SET for an RSA signature with key key_ref; bits 1024, 2048, 3072 and
// 4096 select algorithm 56, 57, 58 and 59, any other size is refused
// ("unsupported GIDS RSA size %d").
base::Result<Bytes> ManageSecurityEnvironmentRSA(std::uint8_t key_ref, int bits);

// PSO COMPUTE DIGITAL SIGNATURE over input, which must be 1 to 255 bytes
// ("GIDS signature input length %d"): short Lc, Le 00.
base::Result<Bytes> ComputeDigitalSignature(std::span<const std::uint8_t> input);

}  // namespace mizo::pki::apdu
