/*
 * Sends raw command bytes to the simulated card and checks status words, payloads and error texts.
 * The fixture makes and connects a new card for each test, so tries, PIN verification, counter and
 * last signed invoice start afresh. Commands expected to be answered go mostly through Send, which
 * returns the answer with its two status bytes still at the end; tests of transport errors call
 * Transmit themselves, since Send counts such an error as a failure. Two tests look from outside:
 * one through a Manager session, one by giving the certificate to the openssl tool.
 */
#include "internal/card/dev_transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "internal/card/errors.h"
#include "internal/card/manager.h"
#include "testing/scripted_transport.h"

namespace mizo::card {
namespace {

using mizo::testing::Hex;

// The simulated card's raw answers; the secure-element service's view of the
// same card is tested with that service.
class SimulatedCard : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the tests use card_
  // without checking it for null.
  void SetUp() override {
    auto t = NewDevTransport();
    ASSERT_TRUE(t) << t.error().Message();
    card_ = *t;
    ASSERT_TRUE(card_->Connect(ctx_));
  }

  // A transport error is recorded as a failure and gives an empty result, while a refusal by the
  // card is an ordinary answer that the caller reads with SW.
  Bytes Send(std::string_view hex) {
    auto r = card_->Transmit(ctx_, Hex(hex));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Bytes{};
  }

  // Joins the last two bytes, high byte first: 90 00 gives 0x9000. The answer must hold at least
  // two bytes.
  static std::uint16_t SW(const Bytes& answer) {
    return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
  }

  base::Context ctx_;
  std::shared_ptr<DevTransport> card_;
};

TEST_F(SimulatedCard, Identity) {
  EXPECT_EQ(card_->ReaderName(), "MIZO development fake card");
  EXPECT_EQ(card_->Protocol(), "T=1");
  EXPECT_EQ(*card_->ATR(ctx_), Hex("3B FA 18 00 4D 49 5A 4F"));
  // Three four-byte big-endian numbers, 3, 2 and 12 (0x0C), make version 3.2.12.
  EXPECT_EQ(Send("88 08 00 00 00"), Hex("00000003 00000002 0000000C 9000"));
  // Two seven-byte values. In the second, five bytes follow the 01, so it is 2^(5 * 8) = 2^40, the
  // answer for a limit that is still 0.
  EXPECT_EQ(Send("88 14 04 00 00"), Hex("00000000000000 00010000000000 9000"));
  Bytes audit = Send("88 21 04 00 00 00 00");
  EXPECT_EQ(audit, [] {
    Bytes b(260, 0);
    b.insert(b.end(), {0x90, 0x00});
    return b;
  }());
  EXPECT_EQ(Send("88 20 04 00 00 01 00"), Hex("9000"));
  EXPECT_EQ(Send("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 00 09 00"), Hex("9000"));
}

TEST_F(SimulatedCard, CertParamsAndPublicKey) {
  // The expected times are relative to the moment of the command, not to the card's construction
  // in SetUp, so clock readings on both sides bound them.
  const auto before = std::chrono::system_clock::now();
  Bytes p = Send("88 33 00 00 00");
  const auto after = std::chrono::system_clock::now();
  // 8 bytes of UID, two 8-byte times and the 2-byte status word.
  ASSERT_EQ(p.size(), 26u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "TEST0001");
  // Reads eight big-endian bytes at off as milliseconds since the clock's epoch.
  auto millis = [&](std::size_t off) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | p[off + i];
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(v));
  };
  using std::chrono::hours;
  // Cutting the time down to whole milliseconds can lose up to one, so the lower bounds allow for
  // it; the upper bounds need no such room.
  EXPECT_GE(millis(8), before - hours(1) - std::chrono::milliseconds(1));
  EXPECT_LE(millis(8), after - hours(1));
  EXPECT_GE(millis(16), before + hours(24 * 365) - std::chrono::milliseconds(1));
  EXPECT_LE(millis(16), after + hours(24 * 365));
  EXPECT_EQ(SW(p), 0x9000);

  Bytes key = Send("88 07 04 00 00 00 00");
  // 256 bytes of modulus, 3 of exponent (01 00 01 is 65537) and 2 of status.
  ASSERT_EQ(key.size(), 261u);
  EXPECT_NE(key[0], 0);  // a 2048-bit modulus fills all 256 bytes
  EXPECT_EQ(Bytes(key.begin() + 256, key.end()), Hex("010001 9000"));
}

TEST_F(SimulatedCard, PinTriesRunOut) {
  // 31 32 33 34 is "1234" in ASCII. Four wrong PINs answer 6302; the fifth takes the last try and
  // answers 6310.
  for (std::uint16_t want : {0x6302, 0x6302, 0x6302, 0x6302, 0x6310}) {
    EXPECT_EQ(SW(Send("88 11 00 00 04 31 32 33 34")), want);
  }
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37")), 0x6310);  // the right PIN, too late
  EXPECT_EQ(Send("88 16 04 00 00"), Hex("00 9000"));
  // The right PIN given after the last try did not verify, so signing is still refused.
  EXPECT_EQ(SW(Send("88 13 04 00 00 00 01 AA 00 00")), 0x6301);
}

TEST_F(SimulatedCard, PinRule) {
  EXPECT_EQ(SW(Send("88 11 00 00 04 31 32 33 34")), 0x6302);
  // The right digits in a command of the wrong length cost a try too.
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37 00")), 0x6302);
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37")), 0x9000);
  // Two of the five tries were spent above, 5 - 2 = 3.
  EXPECT_EQ(Send("88 16 04 00 00"), Hex("03 9000"));  // not restored by the right PIN
}

TEST_F(SimulatedCard, SigningCountsAndKeepsLastInvoice) {
  EXPECT_EQ(Send("88 15 04 00 00 00 00"), Hex("6A88"));
  // The refused command must not use up a counter value: the first real signature below still
  // carries 1.
  EXPECT_EQ(SW(Send("88 13 04 00 00 00 01 AA 00 00")), 0x6301);
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37")), 0x9000);

  Bytes first = Send("88 13 04 00 00 00 01 AA 00 00");
  // 577 bytes of signing answer, indexes 0 to 576, and the status word.
  ASSERT_EQ(first.size(), 579u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 57), Bytes(57, 0));
  EXPECT_EQ(Bytes(first.begin() + 57, first.begin() + 65), Hex("00000001 00000001"));
  // The filler depends on the index and the counter, here 1: 7 * 65 + 1 = 456, and 456 - 256 =
  // 200.
  EXPECT_EQ(first[65], 200);  // (7 * 65 + 1) mod 256
  EXPECT_EQ(first[576], (7 * 576 + 1) % 256);
  EXPECT_EQ(SW(first), 0x9000);
  // The kept answer is the whole one, status word included.
  EXPECT_EQ(Send("88 15 04 00 00 00 00"), first);

  Bytes second = Send("88 13 04 00 00 00 01 BB 00 00");
  EXPECT_EQ(Bytes(second.begin() + 57, second.begin() + 65), Hex("00000002 00000002"));
  EXPECT_EQ(Send("88 15 04 00 00 00 00"), second);
}

TEST_F(SimulatedCard, CountersContinueAfterAGivenInvoice) {
  // A new card's counter is already 0, so this call changes nothing and must not invent a signed
  // invoice.
  card_->ContinueAfter(0);
  EXPECT_EQ(Send("88 15 04 00 00 00 00"), Hex("6A88")) << "still nothing signed";

  // The card of the earlier run, which signed invoice 41 itself.
  auto earlier = NewDevTransport();
  ASSERT_TRUE(earlier) << earlier.error().Message();
  ASSERT_TRUE((*earlier)->Connect(ctx_));
  ASSERT_TRUE((*earlier)->Transmit(ctx_, Hex("88 11 00 00 04 38 30 36 37")));
  (*earlier)->ContinueAfter(40);
  // This only checks that the transport answered. Had the card refused to sign, its last invoice
  // would still be number 40 and the comparison below would fail.
  ASSERT_TRUE((*earlier)->Transmit(ctx_, Hex("88 13 04 00 00 00 01 AA 00 00")));
  auto signed_41 = (*earlier)->Transmit(ctx_, Hex("88 15 04 00 00 00 00"));
  ASSERT_TRUE(signed_41) << signed_41.error().Message();

  card_->ContinueAfter(41);
  card_->ContinueAfter(7);  // never back
  Bytes last = Send("88 15 04 00 00 00 00");
  // 0x29 is 41, so the later call with 7 moved nothing back; the next signature carries 0x2A, 42.
  EXPECT_EQ(Bytes(last.begin() + 57, last.begin() + 65), Hex("00000029 00000029"));
  // The two cards have different keys, yet the answers match because they depend on the counter
  // alone.
  EXPECT_EQ(last, *signed_41) << "the last signed invoice is the one the earlier run signed";
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37")), 0x9000);
  Bytes next = Send("88 13 04 00 00 00 01 AA 00 00");
  EXPECT_EQ(Bytes(next.begin() + 57, next.begin() + 65), Hex("0000002A 0000002A"));
  EXPECT_EQ(Send("88 15 04 00 00 00 00"), next);
}

TEST_F(SimulatedCard, TransportErrors) {
  struct Case {
    const char* apdu;
    const char* text;
  };
  // The error text names the first two command bytes as four hex digits; a single byte is too
  // short to be a command.
  const Case cases[] = {
      {"88", "fake: malformed APDU"},
      {"00 CB 3F FF 00", "fake: unsupported APDU 00CB"},
      {"88 40 04 00 00 02 00", "fake: unsupported APDU 8840"},
      {"00 C0 00 00 00", "fake: unsupported APDU 00C0"},
      {"80 A4 04 00 00", "fake: unsupported APDU 80A4"},
  };
  for (const Case& c : cases) {
    // The card stays connected after each of these errors; otherwise the next case would get
    // ErrNoCard instead of its own text.
    auto r = card_->Transmit(ctx_, Hex(c.apdu));
    ASSERT_FALSE(r) << c.apdu;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST_F(SimulatedCard, StateSurvivesReconnect) {
  EXPECT_EQ(SW(Send("88 11 00 00 04 38 30 36 37")), 0x9000);
  ASSERT_TRUE(card_->Disconnect(ctx_, false));
  auto atr = card_->ATR(ctx_);
  EXPECT_TRUE(base::Is(atr.error(), ErrNoCard));
  auto r = card_->Transmit(ctx_, Hex("88 08 00 00 00"));
  EXPECT_TRUE(base::Is(r.error(), ErrNoCard));
  EXPECT_EQ(r.error().Message(), "card: no card");
  ASSERT_TRUE(card_->Connect(ctx_));
  EXPECT_EQ(SW(Send("88 13 04 00 00 00 01 AA 00 00")), 0x9000);  // still verified
}

TEST_F(SimulatedCard, UnsupportedCommandClosesSession) {
  // SetUp left the card connected; the session is to start from a disconnected one.
  ASSERT_TRUE(card_->Disconnect(ctx_, false));
  Manager m;
  auto s = m.Open(ctx_, card_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Snapshot().Reader, "MIZO development fake card");
  EXPECT_EQ((*s)->Snapshot().ATRBytes, Hex("3B FA 18 00 4D 49 5A 4F"));
  // Selecting the PKI applet succeeds; its next command does not.
  EXPECT_EQ(*(*s)->Transmit(ctx_, Hex("00 A4 04 00 0B A0 00 00 03 97 42 54 46 59 00 09 00")), Hex("9000"));
  auto r = (*s)->Transmit(ctx_, Hex("00 CB 3F FF 00"));
  ASSERT_FALSE(r);
  // The caller sees the transport's own text here, not that of AmbiguousError.
  EXPECT_EQ(r.error().Message(), "fake: unsupported APDU 00CB");
  EXPECT_EQ((*s)->Snapshot().TransportState, TransportState::Failed);
  // The card supports this command, so the refusal comes from the closed session.
  EXPECT_TRUE(base::Is((*s)->Transmit(ctx_, Hex("88 08 00 00 00")).error(), ErrCardRemoved));
}

// The certificate as the openssl command line reads it.
TEST_F(SimulatedCard, CertificateReadByOpenSSLTool) {
  Bytes der = Send("88 04 04 00 00 00 00");
  ASSERT_GT(der.size(), 2u);
  // The status word is not part of the certificate; the size check above keeps this subtraction
  // from wrapping.
  der.resize(der.size() - 2);

  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("mizo-devcard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = dir / "card.der";
  const auto text = dir / "card.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                               static_cast<std::streamsize>(der.size()));
  // The first run writes the certificate's text without key and signature; the second extracts the
  // public key and appends its text to the same file.
  const std::string cmd = "openssl x509 -inform DER -in '" + cert.string() +
                          "' -noout -text -nameopt RFC2253 -certopt no_pubkey,no_sigdump > '" + text.string() +
                          "' 2>&1 && openssl x509 -inform DER -in '" + cert.string() + "' -noout -pubkey | " +
                          "openssl pkey -pubin -noout -text >> '" + text.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(text);
  // Without the extra parentheses this line would declare a function.
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);

  // RFC 2253 lists the attributes last first.
  EXPECT_NE(out.find("Subject: serialNumber=TEST0001,C=RS,ST=Beograd,L=Beograd,street=Test ulica 1,"
                     "OU=Test Prodavnica,O=MIZO Test doo,CN=TEST MIZO Development"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Serial Number: 1 (0x1)"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
  EXPECT_NE(out.find("X509v3 Extended Key Usage: \n                1.3.6.1.4.1.49952.5.2.3.3"), std::string::npos)
      << out;
  // The tool prints unprintable bytes as dots; the two here stand where a DER string has its tag
  // and length, before the nine digits of the TIN.
  EXPECT_NE(out.find("1.3.6.1.4.1.49952.5.2.6: \n                ..100000001"), std::string::npos) << out;
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
  EXPECT_NE(out.find("Exponent: 65537 (0x10001)"), std::string::npos) << out;
}

}  // namespace
}  // namespace mizo::card
