#include "internal/base/base64.h"

#include <array>

#include "internal/base/format.h"

namespace mizo::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One quantum of up to four symbols, as Go's decodeQuantum: advances si,
// appends the decoded bytes to out and returns the error, if any. A failing
// quantum appends nothing, except when the error is text after the padding.
Error DecodeQuantum(std::string_view src, std::size_t& si, std::string& out) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  Error err;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return Error();
      return Make<Base64Error>(si - static_cast<std::size_t>(j));  // padding is required
    }
    const char in = src[si++];
    const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (in != '=') return Make<Base64Error>(si - 1);

    // Padding: the quantum ends here.
    if (j < 2) return Make<Base64Error>(si - 1);
    if (j == 2) {
      // "==" is expected; the first '=' is consumed.
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Make<Base64Error>(src.size());
      if (src[si] != '=') return Make<Base64Error>(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) err = Make<Base64Error>(si);  // text after the padding
    dlen = static_cast<std::size_t>(j);
    break;
  }
  const std::uint32_t val = (std::uint32_t(dbuf[0]) << 18) | (std::uint32_t(dbuf[1]) << 12) |
                            (std::uint32_t(dbuf[2]) << 6) | dbuf[3];
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                         static_cast<char>(val)};
  out.append(bytes, dlen - 1);
  return err;
}

}  // namespace

std::string Base64Error::Message() const {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  // Sized once and written through a pointer: appending a character at a
  // time costs several times as much on the large texts (QR images, audit
  // payloads) this encodes for every invoice.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 0x3F];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 0x3F];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64Encode(AsBytes(bytes)); }

Base64Partial Base64DecodePartial(std::string_view text) {
  Base64Partial r;
  r.bytes.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    r.Err = DecodeQuantum(text, si, r.bytes);
    if (r.Err) break;
  }
  return r;
}

Result<std::string> Base64Decode(std::string_view text) {
  Base64Partial r = Base64DecodePartial(text);
  if (r.Err) return Fail(r.Err);
  return std::move(r.bytes);
}

}  // namespace mizo::base
