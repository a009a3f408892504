/*
 * Builds the byte strings of smart card commands; nothing here sends them. Commands without a data
 * field are fixed literals, two of them switching their P1 P2 on the CRC flag. The invoice, proof
 * and directive commands run through a chain: Case4Extended extends Case3Extended, which takes its
 * data and P1 P2 from WithCRC. The size limit is therefore enforced in one place, and a refusal
 * there fails the whole build.
 */
#include "internal/secureelement/apdu/apdu.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace mizo::secureelement::apdu {

namespace {

constexpr std::uint8_t kCLA = 0x88;
constexpr std::size_t kProofLength = 256;
constexpr std::size_t kDirectiveLength = 512;

// 88 INS 04 00 00 00 00, or 88 INS 01 02 00 00 00: an extended "data
// expected" command whose answer may carry a CRC.
Bytes ReadWithCRC(std::uint8_t ins, bool crc) {
  if (crc) return {kCLA, ins, 0x01, 0x02, 0x00, 0x00, 0x00};
  return {kCLA, ins, 0x04, 0x00, 0x00, 0x00, 0x00};
}

}  // namespace

Bytes SelectSecureElement() {
  // The length byte 0x10 counts the 16 identifier bytes: the five from A0 to 48 here and the 11
  // characters appended below. It must change along with the string.
  Bytes b{0x00, 0xA4, 0x04, 0x00, 0x10, 0xA0, 0x00, 0x00, 0x07, 0x48};
  for (char c : std::string_view("FJI-TaxCore")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0x00);
  return b;
}

Bytes GetVersion() { return {kCLA, 0x08, 0x00, 0x00, 0x00}; }
Bytes ExportCertificate() { return {kCLA, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00}; }
Bytes GetCertParams() { return {kCLA, 0x33, 0x00, 0x00, 0x00}; }
Bytes GetPINTriesLeft() { return {kCLA, 0x16, 0x04, 0x00, 0x00}; }
Bytes ExportTaxCorePublicKey() { return {kCLA, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00}; }
Bytes AmountStatus() { return {kCLA, 0x14, 0x04, 0x00, 0x00}; }

base::Result<Bytes> VerifyPIN(std::string_view pin, bool ascii) {
  // Counts bytes, which keeps the fixed length byte 04 below true.
  if (pin.size() != 4) return base::Fail(base::New("PIN must contain exactly four digits"));
  Bytes b{kCLA, 0x11, 0x00, 0x00, 0x04};
  for (char c : pin) {
    if (c < '0' || c > '9') return base::Fail(base::New("PIN must be decimal digits"));
    // '8' becomes 0x38 with ascii and 0x08 without; the range check above keeps the difference
    // within 0 to 9.
    b.push_back(static_cast<std::uint8_t>(ascii ? c : c - '0'));
  }
  return b;
}

Bytes GetLastSignedInvoice(bool crc) { return ReadWithCRC(0x15, crc); }
Bytes StartAudit(bool crc) { return ReadWithCRC(0x21, crc); }

base::Result<Bytes> SignInvoice(std::span<const std::uint8_t> payload, bool crc) {
  return Case4Extended(0x13, payload, crc);
}

base::Result<Bytes> EndAudit(std::span<const std::uint8_t> proof, bool crc) {
  // The length is checked before any CRC is added, so a 256-byte proof is sent with Lc 260 in the
  // CRC form.
  if (proof.size() != kProofLength) {
    return base::Fail(base::Errorf("audit proof length {}, want {}", proof.size(), kProofLength));
  }
  return Case3Extended(0x20, proof, crc);
}

base::Result<Bytes> ForwardSecureElementDirective(std::span<const std::uint8_t> directive, bool crc) {
  if (directive.size() != kDirectiveLength) {
    return base::Fail(base::Errorf("directive length {}, want {}", directive.size(), kDirectiveLength));
  }
  return Case3Extended(0x40, directive, crc);
}

std::uint32_t CRC32(std::span<const std::uint8_t> data) {
  // zlib takes a uInt length; MaxData keeps command data far below it, but
  // answers are not bounded, so feed it in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t off = 0;
  // Empty data skips the loop and yields the starting value 0.
  while (off < data.size()) {
    std::size_t n = std::min<std::size_t>(data.size() - off, std::numeric_limits<uInt>::max());
    crc = crc32(crc, data.data() + off, static_cast<uInt>(n));
    off += n;
  }
  return static_cast<std::uint32_t>(crc);
}

base::Result<FramedData> WithCRC(std::span<const std::uint8_t> data, bool crc) {
  // Leaves room for the CRC: 65531 + 4 = 65535, the largest value two length bytes can hold.
  if (data.size() > MaxData) return base::Fail(base::Errorf("APDU data too large: {}", data.size()));
  FramedData out{Bytes(data.begin(), data.end()), 0x04, 0x00};
  if (crc) {
    std::uint32_t c = CRC32(data);
    out.data.push_back(static_cast<std::uint8_t>(c >> 24));
    out.data.push_back(static_cast<std::uint8_t>(c >> 16));
    out.data.push_back(static_cast<std::uint8_t>(c >> 8));
    out.data.push_back(static_cast<std::uint8_t>(c));
    out.p1 = 0x01;
    out.p2 = 0x02;
  }
  return out;
}

base::Result<Bytes> Case3Extended(std::uint8_t ins, std::span<const std::uint8_t> data, bool crc) {
  FramedData f = MIZO_TRY(WithCRC(data, crc));
  // Taken after WithCRC so that it counts the CRC: 100 payload bytes give 104, sent as 00 68.
  const std::size_t lc = f.data.size();
  Bytes b;
  // Seven header bytes, the data, and two spare bytes for the Le that Case4Extended appends.
  b.reserve(7 + lc + 2);
  b.insert(b.end(), {kCLA, ins, f.p1, f.p2, 0x00, static_cast<std::uint8_t>(lc >> 8),
                     static_cast<std::uint8_t>(lc)});
  b.insert(b.end(), f.data.begin(), f.data.end());
  return b;
}

base::Result<Bytes> Case4Extended(std::uint8_t ins, std::span<const std::uint8_t> data, bool crc) {
  Bytes b = MIZO_TRY(Case3Extended(ins, data, crc));
  b.push_back(0x00);
  b.push_back(0x00);
  return b;
}

}  // namespace mizo::secureelement::apdu
