/*
 * Checks the TLV reader and the zlib inflation against hand-written bytes and generated data.
 * Small builders produce the input: Pattern and FakeDER make the contents, Zlib compresses them,
 * and DF24 and Concat wrap them in data objects. Most tests walk a table whose rows give an input
 * and either the expected bytes or the expected refusal, with the row's name printed on failure.
 * The inflation limit is tested separately, with generated data at, just above and far above it.
 */
#include "internal/pki/tlv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testing/scripted_transport.h"

namespace mizo::pki {
namespace {

using mizo::testing::Hex;

// Neighbouring bytes differ, so a result shifted by one byte does not compare equal. Values wrap
// at 256: with seed 0, byte 19 is 247 and byte 20 is 260 - 256 = 4.
Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Zlib(const Bytes& data) {
  // The bound is the worst case for this input length; compress2 replaces size with the length
  // really written, and the buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// A DER-looking certificate body of n bytes: 30 82 <len> then filler.
Bytes FakeDER(std::size_t n) {
  // n must be at least 4, as the header overwrites the first four bytes. For n = 500 the length
  // field holds 496, that is 01 F0.
  Bytes b = Pattern(n, 5);
  b[0] = 0x30;
  b[1] = 0x82;
  b[2] = static_cast<std::uint8_t>((n - 4) >> 8);
  b[3] = static_cast<std::uint8_t>(n - 4);
  return b;
}

Bytes DF24(const Bytes& value) {
  // Two length bytes are written whatever the size, so value may have at most 65535 bytes. 500
  // bytes give 01 F4.
  const std::size_t n = value.size();
  return Concat({Hex("DF 24 82"), {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, value});
}

TEST(PKITLV, UnwrapSingleObject) {
  const Bytes der = FakeDER(500);
  struct Case {
    const char* name;
    Bytes data;
    std::uint16_t tag;
    Bytes want;
    std::string refusal;
  };
  // An empty refusal marks a row that must succeed. "53 00 00" declares length 0 but has one byte
  // after its two-byte header, hence "TLV length 0, bytes 1". "DF 24 00" passes the three-byte
  // minimum and then fails the four-byte minimum for two-byte tags.
  const Case cases[] = {
      {"two-byte tag, long length", Concat({Hex("DF 24 82 01 F4"), der}), 0xDF24, der, ""},
      {"one-byte tag, 0x81 length", Concat({Hex("53 81 80"), Pattern(128)}), 0x53, Pattern(128), ""},
      {"short length", Hex("53 03 01 02 03"), 0x53, Hex("01 02 03"), ""},
      {"two-byte tag in three bytes", Hex("DF 24 00"), 0xDF24, {}, "two-byte tag truncated"},
      {"zero length with one-byte tag", Hex("53 00 00"), 0x53, {}, "TLV length 0, bytes 1"},
      {"too short", Hex("53 00"), 0x53, {}, "TLV too short"},
      {"empty", {}, 0x53, {}, "TLV too short"},
      {"other tag", Hex("53 01 00"), 0xDF24, {}, "unexpected TLV tag 0053"},
      {"other two-byte tag", Hex("DF 20 01 00"), 0xDF24, {}, "unexpected TLV tag DF20"},
      {"indefinite length", Hex("53 80 00 00"), 0x53, {}, "invalid TLV length"},
      {"three length bytes", Hex("53 83 00 00 01 00"), 0x53, {}, "invalid TLV length"},
      {"length bytes cut off", Hex("DF 24 82 01"), 0xDF24, {}, "invalid TLV length"},
      {"trailing byte", Concat({Hex("DF 24 82 01 F4"), der, Hex("00")}), 0xDF24, {}, "TLV length 500, bytes 501"},
      {"missing byte", Concat({Hex("DF 24 82 01 F5"), der}), 0xDF24, {}, "TLV length 501, bytes 500"},
  };
  for (const Case& c : cases) {
    auto got = UnwrapTLV(c.data, c.tag);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.refusal) << c.name;
    }
  }
}

TEST(PKITLV, FindDepthFirst) {
  const Bytes value = Hex("01 02 03");
  struct Case {
    const char* name;
    Bytes data;
    // Optional, so that an object found with an empty value (Bytes{}) differs from no object at
    // all (nullopt).
    std::optional<Bytes> want;
  };
  // Bit 0x20 is set in 70 and 7F but not in DF, so the search enters the first two and skips over
  // DF20's value. In "nested value past its parent" the parent holds DF 24 03 01: three bytes are
  // declared and one is there. The search then goes on behind the parent with 02 03, which is cut
  // off too.
  const Case cases[] = {
      {"alone", Concat({Hex("DF 24 03"), value}), value},
      {"after another object", Concat({Hex("53 02 AA BB DF 24 03"), value}), value},
      {"inside 70", Concat({Hex("70 06 DF 24 03"), value}), value},
      {"inside 7F21", Concat({Hex("7F 21 08 53 00 DF 24 03"), value}), value},
      {"nested twice", Concat({Hex("70 09 7F 21 06 DF 24 03"), value}), value},
      {"empty value", Hex("DF 24 00"), Bytes{}},
      {"primitive DF20 is not searched", Concat({Hex("DF 20 06 DF 24 03"), value}), std::nullopt},
      {"length 0x80 ends the search", Concat({Hex("53 80 DF 24 03"), value}), std::nullopt},
      {"length 0x83 ends the search", Concat({Hex("53 83 00 00 00 DF 24 03"), value}), std::nullopt},
      {"value past the end ends the search", Concat({Hex("53 09 DF 24 03"), value}), std::nullopt},
      {"nested value past its parent", Concat({Hex("70 04 DF 24 03"), value}), std::nullopt},
      {"two-byte tag cut off", Hex("53 00 DF"), std::nullopt},
      {"length byte missing", Hex("DF 24"), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindTLV(c.data, 0xDF24), c.want) << c.name;
}

TEST(PKITLV, CertificateContainer) {
  const Bytes der = FakeDER(500);
  const Bytes z = Zlib(der);
  // The compressed rows depend on this first byte, because TaxCoreCertificateDER recognises
  // compression by 0x78 at byte 0 or byte 4.
  ASSERT_EQ(z[0], 0x78);
  struct Case {
    const char* name;
    Bytes answer;
    std::optional<Bytes> want;  // none: refused
    std::string refusal;
  };
  // In "nested" the outer length 02 00 is 512: five header bytes, 500 of certificate and seven of
  // filler. The five-byte value is not longer than 5 and does not start with 0x78, so it comes
  // back unchanged. "78 9C 00" has a valid zlib header (0x789C = 31 * 996), so it fails while
  // reading the data and not at the header.
  const Case cases[] = {
      {"plain", DF24(der), der, ""},
      {"plain with a trailing byte", Concat({DF24(der), Hex("00")}), der, ""},
      {"compressed after a header", DF24(Concat({Hex("01 00 F4 01"), z})), der, ""},
      {"compressed whole", DF24(z), der, ""},
      {"nested", Concat({Hex("70 82 02 00"), DF24(der), Pattern(7)}), der, ""},
      {"der beginning like the header test", DF24(Hex("30 82 05 1A 30")), Hex("30 82 05 1A 30"), ""},
      {"empty", Hex("DF 24 00"), Bytes{}, ""},
      {"absent", Hex("53 02 01 02"), std::nullopt, "DF24 certificate object not found"},
      {"length 0x80 first", Concat({Hex("53 80"), DF24(der)}), std::nullopt, "DF24 certificate object not found"},
      {"header then broken zlib", DF24(Hex("01 00 2C 03 78 9C FF FF FF FF")), std::nullopt, "certificate zlib read: "},
      {"zlib magic then not zlib", DF24(Hex("78 9C 00")), std::nullopt, "certificate zlib read: "},
  };
  for (const Case& c : cases) {
    auto got = TaxCoreCertificateDER(c.answer);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Compares the beginning only, since the cause after the prefix can be zlib's own wording.
      EXPECT_EQ(got.error().Message().substr(0, c.refusal.size()), c.refusal) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(PKITLV, InflateLimits) {
  // Exactly the limit is accepted, one byte more is refused without reading
  // the rest.
  const Bytes at_limit(kMaxCertificateBytes, 0x41);
  // The output may grow to 1048577 bytes, so a stream of exactly 1048576 reaches its end with one
  // byte of room left.
  auto ok = DecompressZlib(Zlib(at_limit));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->size(), kMaxCertificateBytes);

  auto over = DecompressZlib(Zlib(Bytes(kMaxCertificateBytes + 1, 0x41)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "certificate exceeds 1048576 bytes");

  // Sixteen times the limit, yet inflation stops once 1048577 bytes are out.
  auto bomb = DecompressZlib(Zlib(Bytes(16 * kMaxCertificateBytes, 0)));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().Message(), "certificate exceeds 1048576 bytes");
}

TEST(PKITLV, InflateFailures) {
  const Bytes data = Pattern(3000);
  const Bytes z = Zlib(data);
  Bytes bad_checksum = z;
  // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the data still
  // inflates correctly and just the final check fails.
  bad_checksum.back() ^= 0x01;
  // Six bytes take away the four of the checksum and the last two of the deflate data.
  Bytes truncated(z.begin(), z.end() - 6);

  struct Case {
    const char* name;
    Bytes input;
    std::string want;  // "" : inflates to data
  };
  // 0x7800 leaves remainder 30 when divided by 31, so its header check fails; 79 has 9 instead of
  // 8 (deflate) in its low four bits. 0x78BB is 31 * 997 and passes that check, but BB has the
  // dictionary bit 0x20 set.
  const Case cases[] = {
      {"whole", z, ""},
      {"trailing bytes ignored", Concat({z, Hex("DE AD")}), ""},
      {"bad header", Hex("78 00 01 02"), "certificate zlib: zlib: invalid header"},
      {"not deflate", Hex("79 9C 01 02"), "certificate zlib: zlib: invalid header"},
      {"preset dictionary", Hex("78 BB 00 00 00 01"), "certificate zlib: zlib: invalid dictionary"},
      {"too short", Hex("78"), "certificate zlib: unexpected EOF"},
      {"checksum mismatch", bad_checksum, "certificate zlib read: incorrect data check"},
      {"truncated", truncated, "certificate zlib read: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto got = DecompressZlib(c.input);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, data) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace mizo::pki
