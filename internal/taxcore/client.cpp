/*
 * Obtains TaxCore authentication tokens, keeps them by card session and puts them on outgoing
 * requests. Client::New checks the options, derives the token address from the base URL and hands
 * the TLS settings and timeouts to a Transport. Do runs doOnce, which gets its token from Token;
 * that answers from cache_ or calls fetch, and both kinds of request leave through the same
 * transport. Validity is worked out at each reading from now_ and skew_, so a token past its use
 * stays in the map until it is overwritten or erased.
 */
#include "internal/taxcore/client.h"

#include <curl/curl.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/taxcore/transport.h"

namespace mizo::taxcore {

namespace {

constexpr std::size_t kTokenAnswerLimit = 64 * 1024;
constexpr std::string_view kTokenPath = "/api/v3/sdc/token";
// Go's canonical form of "TaxCoreAuthenticationToken".
constexpr std::string_view kTokenHeader = "Taxcoreauthenticationtoken";

// Zero and negative values both give the fallback, so a caller cannot switch a timeout off.
base::Duration Or(base::Duration d, base::Duration fallback) { return d > base::Duration() ? d : fallback; }

struct ParsedURL {
  std::string text;       // the base URL's text form
  std::string token_url;  // scheme and host of the base, the token path
};

// Go's url.Parse followed by the checks on scheme and host. curl's parser
// lower-cases the scheme and gives the normalised text form.
base::Result<ParsedURL> ParseBaseURL(const std::string& raw) {
  const base::Error invalid = base::New("invalid TaxCore HTTPS URL");
  // curl reads "https:///path" as the host "path"; Go (and we) see no host.
  const std::size_t authority = raw.find("://");
  if (authority == std::string::npos || raw.find_first_of("/?#", authority + 3) == authority + 3) {
    return base::Fail(invalid);
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag lets curl accept schemes it does not support, which leaves the decision to the scheme
  // check below.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(invalid);
  }
  // curl allocates the returned text, so it is copied and released here. A part that is absent
  // reads as "", which is how a missing host is noticed.
  const auto get = [&](CURLUPart part) -> std::string {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, 0) != CURLUE_OK) return {};
    std::string out(s);
    curl_free(s);
    return out;
  };
  std::string scheme = get(CURLUPART_SCHEME);
  // The parameter is unsigned char because std::tolower is undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" || get(CURLUPART_HOST).empty()) return base::Fail(invalid);
  // The text form must be read before the handle is changed below, or it would give the token URL.
  ParsedURL out{.text = get(CURLUPART_URL), .token_url = {}};
  // A base path of /tenant/base/ with the query q=1 becomes plain /api/v3/sdc/token, while host
  // and port stay.
  if (curl_url_set(u.get(), CURLUPART_PATH, std::string(kTokenPath).c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return base::Fail(invalid);
  }
  out.token_url = get(CURLUPART_URL);
  return out;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const Header& h : Headers) {
    if (base::EqualFoldASCII(h.Name, name)) return h.Value;
  }
  return {};
}

base::Result<base::Time> ParseExpiry(std::string_view text) {
  // Tried in this order until one fits. The last layout has a blank for the "T" but still demands
  // a zone, so a time without one is refused.
  static constexpr std::string_view kLayouts[] = {base::RFC3339Nano, base::RFC3339, "2006-01-02 15:04:05Z07:00"};
  for (std::string_view layout : kLayouts) {
    if (auto t = base::Parse(layout, text)) return *t;
  }
  return base::Fail(base::New("TaxCore token response invalid expiresAt"));
}

base::Result<AuthToken> DecodeTokenAnswer(std::string_view body, std::string* expires_text) {
  std::string token;
  std::string expires_at;
  // Parsing and reading share this lambda so that errors from either get the same prefix below.
  auto decoded = [&]() -> base::Result<void> {
    const base::json::Value v =
        MIZO_TRY(base::json::Parse(body, {.first_value = true, .limit = kTokenAnswerLimit}));
    return base::json::ObjectReader("tokenResponse")
        .DisallowUnknownFields()
        .Field("token", &token)
        .Field("expiresAt", &expires_at)
        .Read(v);
  }();
  if (!decoded) return base::Fail(base::Wrapf("TaxCore token response: {}", decoded.error()));
  // Blanks alone count as no token, but a token with blanks around it is returned untrimmed.
  if (base::TrimSpace(token).empty()) return base::Fail(base::New("TaxCore token response missing token"));
  const base::Time expiry = MIZO_TRY(ParseExpiry(expires_at));
  // Set only after both token and time were accepted, so a failure leaves the caller's string
  // unchanged.
  if (expires_text != nullptr) *expires_text = expires_at;
  return AuthToken{.Value = std::move(token), .ExpiresAt = expiry};
}

Client::Client(std::string base, std::string token_url, std::unique_ptr<Transport> http, base::Duration skew,
               std::shared_ptr<base::Logger> log)
    : base_(std::move(base)),
      token_url_(std::move(token_url)),
      http_(std::move(http)),
      skew_(skew),
      log_(std::move(log)),
      now_([] { return base::NowUTC(); }) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete
// Transport type.
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (options.BaseURL.empty()) return base::Fail(base::New("TaxCore base URL is required"));
  const ParsedURL url = MIZO_TRY(ParseBaseURL(options.BaseURL));
  if (options.TLS && options.TLS->InsecureSkipVerify) {
    return base::Fail(base::New("TaxCore forbids InsecureSkipVerify"));
  }
  TLSConfig tls = options.TLS ? *options.TLS : TLSConfig{};
  if (!options.Certificate.Chain.empty()) {
    ClientCertificate cert = options.Certificate;
    // Replaces whatever list the caller set, though only on this certificate; those already in
    // tls.Certificates keep theirs.
    cert.SupportedSignatureAlgorithms = {PKCS1WithSHA256};
    tls.Certificates.push_back(std::move(cert));
  }
  // Looks at the merged list, so a certificate from either option will do, but it must have both a
  // chain and a key.
  const bool has_certificate = std::any_of(tls.Certificates.begin(), tls.Certificates.end(),
                                           [](const ClientCertificate& c) { return !c.Chain.empty() && c.PrivateKey; });
  if (!has_certificate) return base::Fail(base::New("TaxCore client certificate is required"));
  if (!tls.RootCAs) {
    auto pool = RootPool();
    if (!pool) return base::Fail(base::Wrapf("taxcore trust roots: {}", pool.error()));
    tls.RootCAs = std::move(*pool);
  }
  auto transport = MIZO_TRY(Transport::New({
      .TLS = std::move(tls),
      .DialTimeout = Or(options.DialTimeout, std::chrono::seconds(5)),
      .TLSHandshakeTimeout = Or(options.TLSHandshakeTimeout, std::chrono::seconds(10)),
      .ResponseHeaderTimeout = Or(options.ResponseHeaderTimeout, std::chrono::seconds(15)),
      .Timeout = Or(options.Timeout, std::chrono::seconds(30)),
  }));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Client>(new Client(url.text, url.token_url, std::move(transport),
                                            Or(options.TokenSkew, std::chrono::minutes(5)),
                                            std::move(options.Log)));
}

// Holds the one rule for a usable card session. Token passes the error on, while Status and
// Invalidate take it as nothing cached. A new session number makes a new key, so an earlier
// session's token is not found.
base::Result<Client::CacheKey> Client::key(std::string_view uid, std::uint64_t session_id) const {
  if (uid.empty() || session_id == 0) {
    return base::Fail(base::New("TaxCore token requires resolved card UID and active session"));
  }
  return CacheKey{base_, std::string(uid), session_id};
}

// The comparison is strict: with a skew of 5 minutes, at 12:00 a token expiring at 12:05 is
// already refused and one expiring a second later is accepted.
bool Client::valid(const AuthToken& t, const base::Time& now) const {
  return !t.Value.empty() && now.Add(skew_).Before(t.ExpiresAt);
}

base::Result<AuthToken> Client::Token(const base::Context& ctx, std::string_view uid, std::uint64_t session_id) {
  const CacheKey k = MIZO_TRY(key(uid, session_id));
  std::optional<AuthToken> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(k); it != cache_.end()) cached = it->second;
  }
  if (cached && valid(*cached, now_())) return *cached;
  // A failure returns here with the old entry still in place, so Status can go on reporting its
  // expiry.
  AuthToken fresh = MIZO_TRY(fetch(ctx));
  std::lock_guard lock(mu_);
  cache_[k] = fresh;
  return fresh;
}

base::Result<AuthToken> Client::fetch(const base::Context& ctx) {
  const std::shared_ptr<base::Logger> log = base::OrDefault(log_);
  log->Info("TAXCORE_TOKEN_FETCH", {{"endpoint", "GET /api/v3/sdc/token"}, {"url", token_url_}});
  // One byte more than DecodeTokenAnswer reads, so the decoder's limit of 65536 bytes is the one
  // that decides.
  Request req{.Method = "GET",
              .URL = token_url_,
              .Headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
              .Body = std::nullopt,
              .BodyLimit = kTokenAnswerLimit + 1};
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) {
    log->Warn("TAXCORE_TOKEN_FAILED", {{"stage", "http/tls (card PKI handshake?)"}, {"error", resp.error()}});
    return base::Fail(base::Wrapf("TaxCore token request: {}", resp.error()));
  }
  // Only 200 will do; even another success status such as 204 is refused.
  if (resp->StatusCode != 200) {
    log->Warn("TAXCORE_TOKEN_FAILED", {{"stage", "http-status"}, {"status", resp->StatusCode}});
    return base::Fail(base::Errorf("TaxCore token response: HTTP {}", resp->StatusCode));
  }
  std::string expires_text;
  AuthToken token = MIZO_TRY(DecodeTokenAnswer(resp->Body, &expires_text));
  log->Info("TAXCORE_TOKEN_OK", {{"expiresAt", expires_text}});
  return token;
}

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                  const Request& req) {
  Response first = MIZO_TRY(doOnce(ctx, uid, session_id, req));
  if (first.StatusCode != 401) return first;
  if (auto k = key(uid, session_id)) {
    std::lock_guard lock(mu_);
    // Without this, Token would find the refused token still within its lifetime and the second
    // attempt would send it again.
    cache_.erase(*k);
  }
  return doOnce(ctx, uid, session_id, req);
}

base::Result<Response> Client::doOnce(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                                      const Request& req) {
  const AuthToken token = MIZO_TRY(Token(ctx, uid, session_id));
  Request copy = req;
  // Removes any token header the caller set, in any letter case, so that exactly one goes out. The
  // work is done on a copy, which leaves req unchanged for a second attempt.
  std::erase_if(copy.Headers, [](const Header& h) { return base::EqualFoldASCII(h.Name, kTokenHeader); });
  copy.Headers.push_back({std::string(kTokenHeader), token.Value});
  return http_->RoundTrip(ctx, copy);
}

TokenStatus Client::Status(std::string_view uid, std::uint64_t session_id) const {
  auto k = key(uid, session_id);
  if (!k) return {};
  std::optional<AuthToken> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(*k); it != cache_.end()) cached = it->second;
  }
  if (!cached) return {};
  // A token past its use gives Valid false with its real expiry, unlike the zero time returned
  // when nothing is cached.
  return {.Valid = valid(*cached, now_()), .ExpiresAt = cached->ExpiresAt};
}

void Client::Invalidate(std::string_view uid, std::uint64_t session_id) {
  auto k = key(uid, session_id);
  if (!k) return;
  std::lock_guard lock(mu_);
  cache_.erase(*k);
}

}  // namespace mizo::taxcore
