#include "internal/taxcore/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/curlsocket.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/pki/errors.h"
#include "internal/pki/tlskey.h"

namespace mizo::taxcore {

using Clock = std::chrono::steady_clock;

struct Exchange {
  std::size_t body_limit = 0;
  Response resp;
  bool head_done = false;      // the final (non-1xx) head has been read
  std::size_t head_bytes = 0;  // of every head of the answer, 1xx ones included
  bool head_too_large = false;
  bool body_cut = false;
  base::Error card_error;  // a card signature that failed a handshake
  bool renegotiated_twice = false;
  // When this exchange's TLS handshake began; none on a reused connection.
  std::optional<Clock::time_point> tls_started;
};

namespace {

// A bound on the answer's head, below the one of newer curl releases;
// TaxCore's heads are a few hundred bytes.
constexpr std::size_t kMaxHeadBytes = 256 << 10;

// Go's rule for a header value: no control character but the tab, so
// that no value can end its line early.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The exchange running on this thread. curl runs every callback of a
// transfer, OpenSSL's included, on the thread that drives it, so the
// handshake callbacks find their exchange here.
thread_local Exchange* current_exchange = nullptr;

class CurrentExchange {
 public:
  explicit CurrentExchange(Exchange* ex) : previous_(current_exchange) { current_exchange = ex; }
  ~CurrentExchange() { current_exchange = previous_; }
  CurrentExchange(const CurrentExchange&) = delete;
  CurrentExchange& operator=(const CurrentExchange&) = delete;

 private:
  Exchange* previous_;
};

// Handshakes started on a connection, kept in its SSL object.
int HandshakeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::intptr_t Handshakes(const SSL* ssl) {
  return reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, HandshakeIndex()));
}

void OnTLSState(const SSL* ssl, int where, int ret) {
  Exchange* ex = current_exchange;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    const std::intptr_t n = Handshakes(ssl) + 1;
    SSL_set_ex_data(const_cast<SSL*>(ssl), HandshakeIndex(), reinterpret_cast<void*>(n));
    if (n == 1 && ex != nullptr) ex->tls_started = Clock::now();
    if (n > 2 && ex != nullptr) ex->renegotiated_twice = true;
  }
  if ((where & SSL_CB_EXIT) != 0 && ret <= 0 && ex != nullptr && !ex->card_error) {
    ex->card_error = pki::CardSignError();
  }
}

// The normal verification, except that the handshake of a second
// renegotiation fails here, before the client's certificate (and so the
// card) is asked for.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && Handshakes(ssl) > 2) return 0;
  return preverify_ok;
}

std::size_t HeaderLine(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  ex->head_bytes += line.size();
  if (ex->head_bytes > kMaxHeadBytes) {
    ex->head_too_large = true;
    return 0;  // ends the transfer
  }
  if (line.starts_with("HTTP/")) {
    // A new head: after a 100 Continue the final one follows.
    ex->resp.Headers.clear();
    ex->head_done = false;
    return size * n;
  }
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    ex->head_done = true;
    return size * n;
  }
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    ex->resp.Headers.push_back({std::string(base::TrimSpace(trimmed.substr(0, colon))),
                                std::string(base::TrimSpace(trimmed.substr(colon + 1)))});
  }
  return size * n;
}

std::size_t BodyBytes(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  const std::size_t room = ex->body_limit - ex->resp.Body.size();
  if (len > room) {
    ex->resp.Body.append(data, room);
    ex->body_cut = true;
    return 0;  // ends the transfer; the connection is closed, not drained
  }
  ex->resp.Body.append(data, len);
  return len;
}

// The callbacks below run inside curl and OpenSSL, which are C: nothing
// may be thrown through them. A failure ends the transfer instead.
void InfoCallback(const SSL* ssl, int where, int ret) {
  try {
    OnTLSState(ssl, where, ret);
  } catch (...) {
  }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  try {
    return HeaderLine(data, size, n, user);
  } catch (...) {
    return 0;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  try {
    return BodyBytes(data, size, n, user);
  } catch (...) {
    return 0;
  }
}

// Go's url.Error operation: "Get", "Post", "Put".
std::string Op(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

base::Error URLError(const Request& req, const base::Error& cause) {
  return base::Wrapf("{} \"{}\": {}", Op(req.Method), req.URL, cause);
}

bool IsLoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    loopback = h == "localhost" || base::IsLoopbackAddress(h);
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

long Millis(base::Duration d) { return static_cast<long>(std::max<std::int64_t>(d.Milliseconds(), 1)); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Transport::Transport(TransportOptions options) : options_(std::move(options)) {}
Transport::~Transport() = default;

base::Result<std::unique_ptr<Transport>> Transport::New(TransportOptions options) {
  GlobalInit();
  return std::unique_ptr<Transport>(new Transport(std::move(options)));
}

std::unique_ptr<Transport::Handle> Transport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void Transport::put(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.MaxIdleHandles) idle_.push_back(std::move(h));
}

CURLcode Transport::ConfigureTLS(CURL*, void* ssl_ctx, void* self) {
  try {
    return static_cast<Transport*>(self)->configureTLS(static_cast<SSL_CTX*>(ssl_ctx));
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;  // nothing may be thrown through curl
  }
}

CURLcode Transport::configureTLS(SSL_CTX* ctx) const {
  const TLSConfig& tls = options_.TLS;
  const auto version = [](TLSVersion v) { return v == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; };
  if (SSL_CTX_set_min_proto_version(ctx, version(tls.MinVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, version(tls.MaxVersion)) != 1) {
    return CURLE_SSL_CIPHER;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (tls.RootCAs) {
    if (tls.RootCAs->System) X509_STORE_set_default_paths(store);
    for (const pki::X509Certificate& cert : tls.RootCAs->Certs) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();  // a missing default path or a duplicate anchor is no failure
  for (const ClientCertificate& cert : tls.Certificates) {
    if (!cert.PrivateKey) continue;
    if (!pki::UseCardSigner(ctx, cert.PrivateKey)) return CURLE_SSL_CERTPROBLEM;
    for (std::size_t i = 1; i < cert.Chain.size(); ++i) {
      const unsigned char* p = cert.Chain[i].data();
      X509* extra = d2i_X509(nullptr, &p, static_cast<long>(cert.Chain[i].size()));
      if (extra == nullptr || SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    break;  // the card holds one key: the first certificate is the client's
  }
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  return CURLE_OK;
}

// The options of one exchange. req, ex, headers and errbuf must outlive the
// transfer: curl reads and writes them in place.
void Transport::setOptions(CURL* easy, const Request& req, Exchange& ex, curl_slist* headers, char* errbuf) const {
  const TransportOptions& o = options_;
  curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as built, as Go sends it
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &base::CloexecCurlSocket);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string_view body = req.Body ? std::string_view(*req.Body) : std::string_view();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (IsLoopbackHost(req.URL)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  // TLS: our own trust anchors only, verified; versions and the card key
  // are set on each connection's context; no session resumption, so each
  // new connection is one full handshake with one card signature.
  const long max_version =
      o.TLS.MaxVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_MAX_TLSv1_3 : CURL_SSLVERSION_MAX_TLSv1_2;
  const long min_version = o.TLS.MinVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, min_version | max_version);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, ConfigureTLS);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);

  // Time limits: curl's own as the outer bounds, each phase checked by drive.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(o.DialTimeout + o.TLSHandshakeTimeout + std::chrono::seconds(1)));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(o.Timeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.ConnMaxAge.Milliseconds() / 1000));
}

// The limit of the phase the transfer is in, when it has passed: TCP
// connect (with name lookup), TLS handshake (from its first message), or
// the wait for the head once the request is out. start: the exchange's.
base::Error Transport::phaseTimeout(CURL* easy, Clock::time_point start, const Exchange& ex) const {
  const Clock::time_point now = Clock::now();
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  if (pretransfer_us > 0) {
    const base::Duration waiting = (now - start) - base::Duration(std::chrono::microseconds(pretransfer_us));
    if (!ex.head_done && waiting > options_.ResponseHeaderTimeout) {
      return base::New("net/http: timeout awaiting response headers");
    }
    return {};
  }
  if (ex.tls_started) {
    if (now - *ex.tls_started > options_.TLSHandshakeTimeout.ToChrono()) {
      return base::New("net/http: TLS handshake timeout");
    }
    return {};
  }
  if (now - start > options_.DialTimeout.ToChrono()) {
    return base::Errorf("dial tcp: i/o timeout after {}", options_.DialTimeout.String());
  }
  return {};
}

// Runs the transfer on this thread until it ends, the context ends (which
// wakes the wait at once) or a phase's limit passes; the reason for
// stopping early, or nil.
base::Error Transport::drive(const base::Context& ctx, CURLM* multi, CURL* easy, Exchange& ex) const {
  CurrentExchange running_here(&ex);
  base::DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  const Clock::time_point start = Clock::now();
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return base::New("curl: transfer failed");
    if (running == 0 || ex.renegotiated_twice) return {};
    if (auto err = ctx.Err()) return err;
    if (auto err = phaseTimeout(easy, start, ex)) return err;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
}

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) {
  if (auto err = ctx.Err()) return base::Fail(URLError(req, err));
  for (const Header& hd : req.Headers) {
    if (!ValidHeaderValue(hd.Value)) {
      return base::Fail(
          URLError(req, base::Errorf("net/http: invalid header field value for {}", base::Quote(hd.Name))));
    }
  }
  std::unique_ptr<Handle> h = take();
  if (!h) return base::Fail(URLError(req, base::New("curl: out of memory")));
  CURL* easy = h->easy;
  CURLM* multi = h->multi;
  curl_easy_reset(easy);

  Exchange ex;
  ex.body_limit = req.BodyLimit;
  char errbuf[CURL_ERROR_SIZE] = "";
  struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
  } headers;
  for (const Header& hd : req.Headers) {
    const std::string line = hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value;
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  headers.list = curl_slist_append(headers.list, "Expect:");  // never wait for a 100 Continue
  setOptions(easy, req, ex, headers.list, errbuf);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return base::Fail(URLError(req, base::New("curl: cannot start the transfer")));
  }
  const base::Error abort = drive(ctx, multi, easy, ex);
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A transfer removed before its end has its connection closed.
  curl_multi_remove_handle(multi, easy);
  put(std::move(h));

  if (ex.card_error) return base::Fail(URLError(req, ex.card_error));
  if (ex.head_too_large) {
    return base::Fail(
        URLError(req, base::Errorf("net/http: server response headers exceeded {} bytes; aborted", kMaxHeadBytes)));
  }
  if (ex.renegotiated_twice) return base::Fail(URLError(req, base::New("tls: server renegotiated more than once")));
  if (abort) return base::Fail(URLError(req, abort));
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.body_cut)) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return base::Fail(URLError(req, base::Errorf("{} ({})", detail, static_cast<int>(code))));
  }
  ex.resp.StatusCode = static_cast<int>(status);
  ex.resp.BodyCut = ex.body_cut;
  return std::move(ex.resp);
}

}  // namespace mizo::taxcore
