// The HTTP/1.1-over-TLS transport of Client, on libcurl with OpenSSL.
//
// Each exchange runs on a curl handle taken from a small pool; a handle
// keeps its connections alive between exchanges (up to ConnMaxAge idle),
// so a later exchange on the same handle costs no TLS handshake and so no
// card signature. Two exchanges at the same time use two handles, hence two
// connections.
//
// The exchange runs on the caller's thread and is driven by our own loop,
// which wakes when the caller's context ends and enforces each time limit
// on its phase: TCP connect, TLS handshake, the wait for the answer's head
// after the request went out, and the whole exchange. A card signature made
// inside the handshake is the one step that cannot be interrupted; the
// card signer bounds it.
//
// Per connection: TLS within the configured versions, ALPN "http/1.1", the
// card's certificate with "RSA+SHA256" as the only client signature
// algorithm, the configured trust anchors, and at most one renegotiation
// initiated by the server (the second fails the exchange). Proxies come from
// the environment as curl reads them; a loopback host is never proxied.
//
// Thread safety: RoundTrip may be called from several threads at once.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/taxcore/client.h"

namespace mizo::taxcore {

struct TransportOptions {
  TLSConfig TLS{};  // RootCAs set; Certificates hold the client certificate
  base::Duration DialTimeout{};
  base::Duration TLSHandshakeTimeout{};
  base::Duration ResponseHeaderTimeout{};
  base::Duration Timeout{};
  // Idle connections older than this are not reused; above the
  // synchronisation worker's 120 s cycle so a connection survives it.
  base::Duration ConnMaxAge{std::chrono::minutes(5)};
  std::size_t MaxIdleHandles{4};
};

// What one exchange learns from curl's and OpenSSL's callbacks.
struct Exchange;

class Transport {
 public:
  static base::Result<std::unique_ptr<Transport>> New(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req);

 private:
  struct Handle;
  explicit Transport(TransportOptions options);

  void setOptions(CURL* easy, const Request& req, Exchange& ex, curl_slist* headers, char* errbuf) const;
  base::Error phaseTimeout(CURL* easy, std::chrono::steady_clock::time_point start, const Exchange& ex) const;
  base::Error drive(const base::Context& ctx, CURLM* multi, CURL* easy, Exchange& ex) const;

  std::unique_ptr<Handle> take();
  void put(std::unique_ptr<Handle> h);
  // Called by curl for each new connection's OpenSSL context.
  static CURLcode ConfigureTLS(CURL* easy, void* ssl_ctx, void* self);
  CURLcode configureTLS(SSL_CTX* ctx) const;

  const TransportOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

}  // namespace mizo::taxcore
