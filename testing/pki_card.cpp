/*
 * Plays a PKI smart card in software: New issues a certificate for an RSA key, and Transmit hands
 * each command to Answer, which gives the applet's reply or nothing, in which case the backing
 * transport or a fixed status answers. Answer works as a state machine over selected_, verified_
 * and env_set_: a signature needs the applet selected first, then the PIN verified and the key
 * environment set, in either order. Container and Sign build the certificate and signature data
 * for those replies.
 */
#include "testing/pki_card.h"

#include "testing/test_ca.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>

namespace mizo::testing {

namespace {

// ISO 7816-4 status words; SW and WithSW put the high byte first, so 0x6A88 goes out as 6A 88.
constexpr std::uint16_t kSuccess = 0x9000;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kSecurityStatus = 0x6982;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kConditions = 0x6985;
constexpr std::uint16_t kIncorrectData = 0x6A80;
constexpr std::uint16_t kDataNotFound = 0x6A88;
constexpr std::uint16_t kInstructionUnsupported = 0x6D00;
constexpr std::uint16_t kClassUnsupported = 0x6E00;

card::Bytes SW(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

card::Bytes WithSW(card::Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

card::Bytes TLV(std::uint16_t tag, const card::Bytes& value) { return EncodeTLV(tag, value); }

// compressBound gives the worst-case size and compress2 sets size to the bytes really written, so
// the buffer is cut afterwards. Returns an empty result on failure.
card::Bytes Deflate(const card::Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  card::Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

// A key of another size gives 0, and MSE SET then expects that value in the command.
std::uint8_t AlgorithmFor(int bits) {
  switch (bits) {
    case 1024: return 0x56;
    case 2048: return 0x57;
    case 3072: return 0x58;
    case 4096: return 0x59;
    default: return 0;
  }
}

}  // namespace

base::Result<std::shared_ptr<PKICard>> PKICard::New(PKICardOptions options, std::shared_ptr<card::Transport> backing) {
  Key key = options.key;
  if (!key) key = MIZO_TRY(NewRSAKey(2048));
  // Checked before a certificate is issued, because Sign sets RSA padding and could not work with
  // another key type.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::Fail(base::New("test PKI card: key is not RSA"));

  IssueSpec spec;
  spec.subject = {{"CN", "TEST MIZO PKI"}, {"O", "MIZO Test doo"}, {"C", "RS"}};
  if (!options.uid.empty()) spec.subject.emplace_back("2.5.4.5", options.uid);
  spec.ext_key_usage = {"clientAuth", "1.3.6.1.4.1.49952.5.2.3.3"};
  if (!options.taxcore_url.empty()) {
    spec.extensions.emplace_back("1.3.6.1.4.1.49952.5.2.5", DERString(V_ASN1_UTF8STRING, options.taxcore_url));
  }
  if (!options.tin.empty()) {
    spec.extensions.emplace_back("1.3.6.1.4.1.49952.5.2.6", DERString(V_ASN1_PRINTABLESTRING, options.tin));
  }
  Certificate cert = options.issuer != nullptr ? MIZO_TRY(options.issuer->Issue(key.get(), spec))
                                               : MIZO_TRY(SelfSigned(key, spec));
  // The constructor is private, so std::make_shared could not call it. The issuer has been used by
  // now, so options can be moved.
  return std::shared_ptr<PKICard>(new PKICard(std::move(options), std::move(key), std::move(cert), std::move(backing)));
}

PKICard::PKICard(PKICardOptions options, Key key, Certificate cert, std::shared_ptr<card::Transport> backing)
    : options_(std::move(options)),
      key_(std::move(key)),
      cert_(std::move(cert)),
      backing_(std::move(backing)),
      tries_(options_.pin_tries) {}

std::vector<std::uint8_t> PKICard::CertificateDER() const { return DER(*cert_); }

int PKICard::Signatures() const {
  std::lock_guard lock(mu_);
  return signatures_;
}

int PKICard::PINAttempts() const {
  std::lock_guard lock(mu_);
  return pin_attempts_;
}

base::Result<card::Bytes> PKICard::ATR(const base::Context& ctx) {
  if (backing_) return backing_->ATR(ctx);
  return card::Bytes{0x3B, 0x80, 0x80, 0x01, 0x01};
}

base::Result<void> PKICard::Connect(const base::Context& ctx) {
  if (backing_) return backing_->Connect(ctx);
  return base::Ok();
}

base::Result<void> PKICard::Disconnect(const base::Context& ctx, bool reset) {
  if (backing_) return backing_->Disconnect(ctx, reset);
  return base::Ok();
}

std::string PKICard::ReaderName() { return backing_ ? backing_->ReaderName() : "Mizo Test PKI Card"; }

std::string PKICard::Protocol() { return "T=1"; }

base::Result<card::Bytes> PKICard::Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block, so a slow backing transport does not hold up the counters or
    // commands from other threads.
    if (auto answer = Answer(apdu)) return std::move(*answer);
  }
  if (backing_) return backing_->Transmit(ctx, apdu);
  const bool select = apdu.size() >= 2 && apdu[0] == 0x00 && apdu[1] == 0xA4;
  return SW(select ? kSuccess : kInstructionUnsupported);
}

// No value means the command is not for this applet. The length check comes first, so a command
// under four bytes answers 6700 even while the applet is not selected.
std::optional<card::Bytes> PKICard::Answer(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 4) return SW(kWrongLength);
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];

  if (cla == 0x00 && ins == 0xA4) {
    const auto& aid = options_.aid;
    // The whole length must fit: the default 11-byte AID needs 5 + 11 = 16 bytes, and a trailing
    // Le byte would make it count as another applet. P1 and P2 are not compared. Selecting this
    // applet again keeps a verified PIN.
    const bool ours = apdu.size() == 5 + aid.size() && apdu[4] == aid.size() &&
                      std::equal(aid.begin(), aid.end(), apdu.begin() + 5);
    if (ours) {
      selected_ = true;
      return SW(kSuccess);
    }
    // Another applet: the PKI applet's security state goes with it.
    selected_ = false;
    verified_ = false;
    env_set_ = false;
    return std::nullopt;
  }
  if (!selected_) return std::nullopt;
  // Comes after the selection check, so other classes still reach the backing transport while the
  // applet is not selected.
  if (cla != 0x00) return SW(kClassUnsupported);

  switch (ins) {
    case 0xCB: {
      const card::Bytes request(apdu.begin(), apdu.end());
      const card::Bytes default_request = {0x00, 0xCB, 0xA0, 0x10, 0x07, 0x5C, 0x00, 0x02, 0xDF, 0x02, 0x04, 0x00, 0x00};
      // Requests are matched byte for byte; one that differs anywhere, even in its last byte,
      // answers 6A88.
      if (request == default_request) return WithSW(Container(), kSuccess);
      if (options_.file_id != 0 && options_.data_object_id != 0) {
        // The two ids go in high byte first: a file_id of 0x1234 gives 12 34 as P1 and P2.
        const card::Bytes located = {0x00,
                                     0xCB,
                                     static_cast<std::uint8_t>(options_.file_id >> 8),
                                     static_cast<std::uint8_t>(options_.file_id),
                                     0x04,
                                     0x5C,
                                     0x02,
                                     static_cast<std::uint8_t>(options_.data_object_id >> 8),
                                     static_cast<std::uint8_t>(options_.data_object_id),
                                     0x00};
        if (request == located) return WithSW(TLV(options_.data_object_id, CertificateDER()), kSuccess);
      }
      return SW(kDataNotFound);
    }
    case 0x20: {
      if (apdu[2] != 0x00 || apdu[3] != 0x80) return SW(kDataNotFound);
      // A query without a PIN costs no try and is not counted in pin_attempts_.
      if (apdu.size() == 4) {
        if (tries_ == 0) return SW(kBlocked);
        if (verified_) return SW(kSuccess);
        // The tries fill the low four bits: 3 left gives 63C3. pin_tries must therefore be at most
        // 15.
        return SW(static_cast<std::uint16_t>(0x63C0 | tries_));
      }
      if (apdu.size() != 9 || apdu[4] != 0x04) return SW(kWrongLength);
      // Counted before the blocked check, so attempts on a blocked card count too, while commands
      // of the wrong length do not.
      ++pin_attempts_;
      // Also keeps the unsigned tries_ from wrapping below zero further down.
      if (tries_ == 0) return SW(kBlocked);
      // Compares lengths as well, so a configured PIN that is not four characters long can never
      // match.
      if (std::equal(apdu.begin() + 5, apdu.end(), options_.pin.begin(), options_.pin.end())) {
        verified_ = true;
        tries_ = options_.pin_tries;
        return SW(kSuccess);
      }
      // A wrong PIN also takes away an earlier verification. Starting from 3 tries, wrong PINs
      // answer 63C2, 63C1 and then 6983.
      verified_ = false;
      --tries_;
      if (tries_ == 0) return SW(kBlocked);
      return SW(static_cast<std::uint16_t>(0x63C0 | tries_));
    }
    case 0x22: {
      const std::uint8_t alg = AlgorithmFor(EVP_PKEY_get_bits(key_.get()));
      const card::Bytes want = {0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, alg, 0x84, 0x01, options_.key_ref};
      if (!std::equal(apdu.begin(), apdu.end(), want.begin(), want.end())) {
        // A failed MSE SET drops the earlier environment, so a signature after it answers 6985.
        env_set_ = false;
        return SW(kIncorrectData);
      }
      env_set_ = true;
      return SW(kSuccess);
    }
    case 0x2A: {
      if (apdu[2] != 0x9E || apdu[3] != 0x9A) return SW(kDataNotFound);
      // Five header bytes, Lc bytes of input and one Le byte: a 51-byte SHA-256 DigestInfo makes
      // 57. The first test makes sure apdu[4] exists.
      if (apdu.size() < 6 || apdu.size() != 5u + apdu[4] + 1u) return SW(kWrongLength);
      // The PIN is checked first, so 6982 is the answer when both steps are missing. Neither flag
      // is cleared by signing, so one VERIFY serves many signatures.
      if (!verified_) return SW(kSecurityStatus);
      if (!env_set_) return SW(kConditions);
      card::Bytes sig = Sign(apdu.subspan(5, apdu[4]));
      // Happens for instance when the input is longer than the key size less the 11 bytes PKCS#1
      // padding needs, 117 bytes for a 1024-bit key. Such a command is not counted.
      if (sig.empty()) return SW(kIncorrectData);
      ++signatures_;
      return WithSW(std::move(sig), kSuccess);
    }
    default:
      return SW(kInstructionUnsupported);
  }
}

card::Bytes PKICard::Container() const {
  const card::Bytes der = CertificateDER();
  if (!options_.compressed) return TLV(0xDF24, der);
  // The length is that of the uncompressed certificate, low byte first: 1234 bytes (0x04D2) gives
  // D2 04. Two bytes hold at most 65535.
  card::Bytes value = {0x01, 0x00, static_cast<std::uint8_t>(der.size()), static_cast<std::uint8_t>(der.size() >> 8)};
  const card::Bytes z = Deflate(der);
  value.insert(value.end(), z.begin(), z.end());
  return TLV(0xDF24, value);
}

// No digest is set on the context, so OpenSSL pads the input as it stands and adds no DigestInfo;
// the sender must supply it. The first EVP_PKEY_sign only asks for the largest size, the second
// signs and sets the real one.
card::Bytes PKICard::Sign(std::span<const std::uint8_t> input) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1) {
    // Keeps this failure out of the thread's OpenSSL error queue, where a later call could take it
    // for its own.
    ERR_clear_error();
    return {};
  }
  card::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, input.data(), input.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  sig.resize(len);
  return sig;
}

}  // namespace mizo::testing
