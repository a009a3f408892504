// Command APDUs of the TaxCore secure-element applet.
//
// Every command but SELECT has class 0x88. Commands that have a CRC variant
// use P1 P2 04 00 in their plain form and 01 02 in their CRC form; in the CRC
// form the big-endian CRC-32 (IEEE 802.3, as zlib computes it) of the data is
// appended to the data and counted in Lc. Extended lengths throughout, so the
// data of one command is limited to 65531 bytes (Lc with CRC <= 65535).
//
// All functions are pure and safe from any thread. Builders that validate
// their input return plain text errors (no error kinds).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::secureelement::apdu {

using Bytes = std::vector<std::uint8_t>;

// Largest data field of one command, not counting the CRC.
inline constexpr std::size_t MaxData = 65531;

// 00 A4 04 00 10 <A0 00 00 07 48 "FJI-TaxCore"> 00.
Bytes SelectSecureElement();
Bytes GetVersion();              // 88 08 00 00 00
Bytes ExportCertificate();       // 88 04 04 00 00 00 00
Bytes GetCertParams();           // 88 33 00 00 00
Bytes GetPINTriesLeft();         // 88 16 04 00 00
Bytes ExportTaxCorePublicKey();  // 88 07 04 00 00 00 00
Bytes AmountStatus();            // 88 14 04 00 00

// 88 11 00 00 04 d1 d2 d3 d4. The PIN must be exactly four bytes, each a
// decimal digit. With ascii each data byte is the digit's character
// (0x30..0x39, encoding "ASCII"), otherwise its value 0..9 ("DECIMAL").
base::Result<Bytes> VerifyPIN(std::string_view pin, bool ascii);

// 88 15 04 00 00 00 00, or 88 15 01 02 00 00 00 with crc.
Bytes GetLastSignedInvoice(bool crc);
// 88 21 04 00 00 00 00, or 88 21 01 02 00 00 00 with crc.
Bytes StartAudit(bool crc);

// Extended case 4 with INS 13: 88 13 P1 P2 00 Lc-hi Lc-lo payload [CRC] 00 00.
base::Result<Bytes> SignInvoice(std::span<const std::uint8_t> payload, bool crc);
// Extended case 3 with INS 20; the proof must be exactly 256 bytes.
base::Result<Bytes> EndAudit(std::span<const std::uint8_t> proof, bool crc);
// Extended case 3 with INS 40; the directive must be exactly 512 bytes.
base::Result<Bytes> ForwardSecureElementDirective(std::span<const std::uint8_t> directive, bool crc);

// Framing helpers behind the builders above.

// CRC-32 of data (zlib's crc32).
std::uint32_t CRC32(std::span<const std::uint8_t> data);

struct FramedData {
  Bytes data;  // a copy, with the big-endian CRC-32 appended when asked
  std::uint8_t p1;
  std::uint8_t p2;
};
// Refuses data over MaxData ("APDU data too large: %d") whatever the flag.
base::Result<FramedData> WithCRC(std::span<const std::uint8_t> data, bool crc);

// 88 INS P1 P2 00 Lc-hi Lc-lo data, with P1 P2 and data from WithCRC.
base::Result<Bytes> Case3Extended(std::uint8_t ins, std::span<const std::uint8_t> data, bool crc);
// Case3Extended followed by the extended Le 00 00.
base::Result<Bytes> Case4Extended(std::uint8_t ins, std::span<const std::uint8_t> data, bool crc);

}  // namespace mizo::secureelement::apdu
