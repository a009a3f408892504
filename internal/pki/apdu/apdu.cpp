/*
 * Builds the byte strings of the PKI applet's commands. Each function starts from a fixed header
 * and adds the caller's values; those that can be given unusable input check it before returning
 * bytes. Nothing is sent and no state is kept, so the order in which the commands go to the card
 * is up to the caller.
 */
#include "internal/pki/apdu/apdu.h"

namespace mizo::pki::apdu {

namespace {

constexpr std::size_t kAIDLength = 11;

}  // namespace

base::Result<Bytes> Select(std::span<const std::uint8_t> aid) {
  if (aid.size() != kAIDLength) {
    return base::Fail(base::Errorf("PKI applet AID length {}, want {}", aid.size(), kAIDLength));
  }
  Bytes out = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(kAIDLength)};
  out.insert(out.end(), aid.begin(), aid.end());
  return out;
}

// Both identifiers go out high byte first, and the 04 counts the tag list 5C 02 plus its two
// bytes. GetData(0xA010, 0xDF24) gives 00 CB A0 10 04 5C 02 DF 24 00.
Bytes GetData(std::uint16_t file_id, std::uint16_t data_object_id) {
  return {0x00,
          0xCB,
          static_cast<std::uint8_t>(file_id >> 8),
          static_cast<std::uint8_t>(file_id),
          0x04,
          0x5C,
          0x02,
          static_cast<std::uint8_t>(data_object_id >> 8),
          static_cast<std::uint8_t>(data_object_id),
          0x00};
}

// The length 07 covers the bytes from 5C up to the first of the two closing zeros; the last zero
// is Le.
Bytes TaxCoreCertificate() { return {0x00, 0xCB, 0xA0, 0x10, 0x07, 0x5C, 0x00, 0x02, 0xDF, 0x02, 0x04, 0x00, 0x00}; }

base::Result<Bytes> VerifyPIN(std::string_view pin) {
  if (pin.size() != 4) return base::Fail(base::New("PKI PIN must contain exactly four digits"));
  Bytes out = {0x00, 0x20, 0x00, 0x80, 0x04};
  for (char c : pin) {
    if (c < '0' || c > '9') return base::Fail(base::New("PKI PIN must be decimal digits"));
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

Bytes VerifyPINStatus() { return {0x00, 0x20, 0x00, 0x80}; }

base::Result<Bytes> ManageSecurityEnvironmentRSA(std::uint8_t key_ref, int bits) {
  std::uint8_t alg = 0;
  switch (bits) {
    case 1024: alg = 0x56; break;
    case 2048: alg = 0x57; break;
    case 3072: alg = 0x58; break;
    case 4096: alg = 0x59; break;
    default: return base::Fail(base::Errorf("unsupported GIDS RSA size {}", bits));
  }
  // The 06 counts both three-byte objects: 80 01 with the algorithm and 84 01 with the key
  // reference.
  return Bytes{0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, alg, 0x84, 0x01, key_ref};
}

base::Result<Bytes> ComputeDigitalSignature(std::span<const std::uint8_t> input) {
  // Lc is a single byte: a length of 256 would be cut to 00 by the cast below.
  if (input.empty() || input.size() > 255) {
    return base::Fail(base::Errorf("GIDS signature input length {}", input.size()));
  }
  Bytes out = {0x00, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(input.size())};
  out.insert(out.end(), input.begin(), input.end());
  out.push_back(0x00);
  return out;
}

}  // namespace mizo::pki::apdu
