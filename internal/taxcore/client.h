// The one HTTPS client through which the system talks to TaxCore.
//
// Mutual TLS 1.2: the client key is the PKI applet of the taxpayer's card,
// reached through a pki::CardSigner, so every new connection costs one card
// signature. Connections are therefore kept alive and reused (HTTP/1.1 only),
// and TaxCore's authentication tokens are cached per card session (TaxCore
// URL, card UID, card session number) until TokenSkew before they expire.
//
// Every SDC operation goes through Do, which adds the token header and, when
// TaxCore answers 401, forgets the token and sends the request once more
// with a fresh one. A card signature that fails inside the handshake reaches
// the caller as its pki::Error (PKI_PIN_REQUIRED when the operator's PIN is
// missing), not as a TLS failure.
//
// Thread safety: a Client is shared by all users of one card runtime and
// may be called from several threads at once. Its lock guards the token
// cache only and is never held during network traffic; two callers that
// miss the cache together both fetch, and the later store wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/pki/signer.h"
#include "internal/taxcore/roots.h"

namespace mizo::taxcore {

class Transport;

// TLS code of RSA PKCS#1 v1.5 with SHA-256, the one scheme the card signs.
inline constexpr std::uint16_t PKCS1WithSHA256 = 0x0401;

// A TLS client certificate whose key is the card.
struct ClientCertificate {
  std::vector<std::vector<std::uint8_t>> Chain{};  // DER, leaf first; empty: no certificate
  std::shared_ptr<pki::CardSigner> PrivateKey{};   // makes the handshake signature
  std::vector<std::uint16_t> SupportedSignatureAlgorithms{};
  pki::X509Certificate Leaf{};                     // parsed Chain[0]
};

enum class TLSVersion { TLS12, TLS13 };

// The part of a TLS client configuration a caller may start from.
struct TLSConfig {
  // Trust anchors; none: RootPool's.
  std::optional<CertPool> RootCAs{};
  // Refused by New: TaxCore's certificate is always verified.
  bool InsecureSkipVerify{false};
  TLSVersion MinVersion{TLSVersion::TLS12};
  TLSVersion MaxVersion{TLSVersion::TLS12};
  std::vector<ClientCertificate> Certificates{};
};

struct ClientOptions {
  std::string BaseURL{};          // TaxCore API base URL, https only
  std::optional<TLSConfig> TLS{};  // none: TLS 1.2 with RootPool's anchors
  ClientCertificate Certificate{};
  base::Duration DialTimeout{};            // TCP connect; 5 s when not positive
  base::Duration TLSHandshakeTimeout{};    // 10 s when not positive
  base::Duration ResponseHeaderTimeout{};  // request sent → answer's head; 15 s when not positive
  base::Duration Timeout{};                // one whole exchange; 30 s when not positive
  base::Duration TokenSkew{};              // 5 min when not positive
  std::shared_ptr<base::Logger> Log{};     // the default logger when null
};

struct Header {
  std::string Name;
  std::string Value;
};

// An HTTP request. The body is held whole, so it can always be sent again.
struct Request {
  std::string Method{"GET"};
  std::string URL{};
  std::vector<Header> Headers{};
  std::optional<std::string> Body{};
  // Bytes of the answer's body kept; a longer body is cut here and the
  // connection closed instead of drained (the answer is still returned,
  // with BodyCut set).
  std::size_t BodyLimit{64 * 1024};
};

struct Response {
  int StatusCode{0};
  std::vector<Header> Headers{};
  std::string Body{};
  bool BodyCut{false};

  // The first value of a header, matched in any letter case; "" when absent.
  std::string Get(std::string_view name) const;
};

struct AuthToken {
  std::string Value{};  // as TaxCore sent it
  base::Time ExpiresAt{};
};

struct TokenStatus {
  bool Valid{false};
  base::Time ExpiresAt{};
};

class Client {
 public:
  // Checks the options and builds the TLS set-up; no network traffic.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A usable token for the card session, from the cache or fetched.
  base::Result<AuthToken> Token(const base::Context& ctx, std::string_view uid, std::uint64_t session_id);
  // Sends req with the token header; one more time, with a fresh token,
  // after a 401. Any answer is returned, a second 401 included.
  base::Result<Response> Do(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                            const Request& req);
  // The cached token's state, without network traffic.
  TokenStatus Status(std::string_view uid, std::uint64_t session_id) const;
  // Forgets the card session's token (the card was removed).
  void Invalidate(std::string_view uid, std::uint64_t session_id);

  // The base URL's text form.
  const std::string& BaseURL() const { return base_; }

  // Test seam: the clock that token validity is judged by.
  void SetClockForTest(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  using CacheKey = std::tuple<std::string, std::string, std::uint64_t>;  // base URL, UID, session

  Client(std::string base, std::string token_url, std::unique_ptr<Transport> http, base::Duration skew,
         std::shared_ptr<base::Logger> log);

  base::Result<CacheKey> key(std::string_view uid, std::uint64_t session_id) const;
  bool valid(const AuthToken& t, const base::Time& now) const;
  base::Result<AuthToken> fetch(const base::Context& ctx);
  base::Result<Response> doOnce(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                const Request& req);

  const std::string base_;
  const std::string token_url_;
  const std::unique_ptr<Transport> http_;
  const base::Duration skew_;
  const std::shared_ptr<base::Logger> log_;  // null: the default logger at each line
  std::function<base::Time()> now_;

  mutable std::mutex mu_;
  std::map<CacheKey, AuthToken> cache_;  // guarded by mu_
};

// The body of a token answer, {"token","expiresAt"}: at most 64 KiB read,
// the first value decoded with names in any letter case, unknown members
// refused. *expires_text, when given, gets "expiresAt" as received.
base::Result<AuthToken> DecodeTokenAnswer(std::string_view body, std::string* expires_text = nullptr);
// expiresAt as RFC 3339 with or without a fraction, or with a blank for
// the "T"; "TaxCore token response invalid expiresAt" otherwise.
base::Result<base::Time> ParseExpiry(std::string_view text);

}  // namespace mizo::taxcore
