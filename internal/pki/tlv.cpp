#include "internal/pki/tlv.h"

#include <zlib.h>

#include <algorithm>

namespace mizo::pki {

namespace {

constexpr std::uint16_t kCertificateTag = 0xDF24;
constexpr std::uint8_t kZlibDeflate = 0x78;  // CMF of a deflate stream with a 32 KiB window

struct Header {
  std::uint16_t tag;
  bool constructed;
  std::size_t value_start;  // offset of the value from the object's start
  std::size_t length;
};

// The object header at the start of data; none when the tag or the length
// is cut off or the length form is not accepted. The value's extent is not
// checked here.
std::optional<Header> ReadHeader(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  Header h{};
  std::size_t pos = 0;
  h.constructed = (data[0] & 0x20) != 0;
  if ((data[0] & 0x1F) == 0x1F) {
    if (data.size() < 2) return std::nullopt;
    h.tag = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    pos = 2;
  } else {
    h.tag = data[0];
    pos = 1;
  }
  if (pos >= data.size()) return std::nullopt;
  const std::uint8_t first = data[pos++];
  if (first < 0x80) {
    h.length = first;
  } else if (first == 0x81 || first == 0x82) {
    const std::size_t n = first - 0x80u;
    if (data.size() - pos < n) return std::nullopt;
    h.length = 0;
    for (std::size_t i = 0; i < n; ++i) h.length = h.length << 8 | data[pos++];
  } else {
    return std::nullopt;
  }
  h.value_start = pos;
  return h;
}

std::optional<Bytes> Find(std::span<const std::uint8_t> data, std::uint16_t tag) {
  while (data.size() >= 2) {
    auto h = ReadHeader(data);
    if (!h || h->length > data.size() - h->value_start) return std::nullopt;
    auto value = data.subspan(h->value_start, h->length);
    if (h->tag == tag) return Bytes(value.begin(), value.end());
    if (h->constructed) {
      if (auto found = Find(value, tag)) return found;
    }
    data = data.subspan(h->value_start + h->length);
  }
  return std::nullopt;
}

std::string ZlibMessage(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

}  // namespace

base::Result<Bytes> UnwrapTLV(std::span<const std::uint8_t> data, std::uint16_t tag) {
  if (data.size() < 3) return base::Fail(base::New("TLV too short"));
  if ((data[0] & 0x1F) == 0x1F && data.size() < 4) return base::Fail(base::New("two-byte tag truncated"));
  const std::uint16_t got = (data[0] & 0x1F) == 0x1F ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : data[0];
  if (got != tag) return base::Fail(base::Errorf("unexpected TLV tag {:04X}", got));
  auto h = ReadHeader(data);
  if (!h) return base::Fail(base::New("invalid TLV length"));
  const std::size_t present = data.size() - h->value_start;
  if (h->length != present) return base::Fail(base::Errorf("TLV length {}, bytes {}", h->length, present));
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(h->value_start), data.end());
}

std::optional<Bytes> FindTLV(std::span<const std::uint8_t> data, std::uint16_t tag) { return Find(data, tag); }

base::Result<Bytes> TaxCoreCertificateDER(std::span<const std::uint8_t> data) {
  auto value = FindTLV(data, kCertificateTag);
  if (!value) return base::Fail(base::New("DF24 certificate object not found"));
  const Bytes& v = *value;
  if (v.size() > 5 && v[4] == kZlibDeflate) return DecompressZlib(std::span(v).subspan(4));
  if (v.size() > 1 && v[0] == kZlibDeflate) return DecompressZlib(v);
  return std::move(*value);
}

base::Result<Bytes> DecompressZlib(std::span<const std::uint8_t> data) {
  // The header is judged before any data, so that a stream that is not zlib
  // at all reads as such and not as corrupt data.
  if (data.size() < 2) return base::Fail(base::New("certificate zlib: unexpected EOF"));
  if ((data[0] & 0x0F) != Z_DEFLATED || (data[0] >> 4) > 7 || ((data[0] << 8) | data[1]) % 31 != 0) {
    return base::Fail(base::New("certificate zlib: zlib: invalid header"));
  }
  if ((data[1] & 0x20) != 0) return base::Fail(base::New("certificate zlib: zlib: invalid dictionary"));

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Fail(base::New("certificate zlib: cannot start inflation"));
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  // One byte more than accepted, so that reaching it tells an oversized
  // certificate from one of exactly the limit.
  constexpr std::size_t kLimit = kMaxCertificateBytes + 1;
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    const std::size_t have = out.size();
    const std::size_t room = std::min(kChunk, kLimit - have);
    out.resize(have + room);
    zs.next_out = out.data() + have;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (out.size() >= kLimit) return base::Fail(base::Errorf("certificate exceeds {} bytes", kMaxCertificateBytes));
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      // Input used up before the end of the stream.
      return base::Fail(base::New("certificate zlib read: unexpected EOF"));
    }
    if (rc != Z_OK) return base::Fail(base::Errorf("certificate zlib read: {}", ZlibMessage(zs, rc)));
  }
  if (out.size() >= kLimit) return base::Fail(base::Errorf("certificate exceeds {} bytes", kMaxCertificateBytes));
  return out;
}

}  // namespace mizo::pki
