// A loopback TLS 1.2 server standing in for TaxCore in tests.
//
// It presents a server certificate for 127.0.0.1 issued by a test CA,
// requires a client certificate that the same CA (or the anchors given)
// verifies, and serves HTTP/1.1 with keep-alive. GET /api/v3/sdc/token is
// answered by the peer itself with a fresh token "tok-N" that expires
// TokenLifetime from now; every other request goes to the test's handler,
// whose answer may also ask for a slow head, server-initiated
// renegotiations before the answer, closing the connection after it, or
// closing it without any answer.
//
// The peer counts connections, handshakes (ClientHellos, renegotiations
// included), token fetches and requests, and keeps every request it read.
//
// Thread safety: one thread accepts and one thread serves each connection;
// every accessor may be called from any thread. Stop (or the destructor)
// ends and joins them all.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "testing/test_ca.h"

namespace mizo::testing {

struct PeerRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body{};

  // The first value of a header, matched in any letter case; "" when absent.
  std::string Header(std::string_view name) const;
  // The header names exactly as they were sent.
  std::vector<std::string> HeaderNames() const;
};

struct PeerAnswer {
  int Status = 200;
  std::string Body{};
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers{};  // further head lines
  std::chrono::milliseconds HeadDelay{0};  // wait before sending anything
  int Renegotiations = 0;                  // server-initiated, before the answer
  bool Close = false;                      // close the connection after the answer
  bool Drop = false;                       // close the connection instead of answering
};

class TLSPeer {
 public:
  using Handler = std::function<PeerAnswer(const PeerRequest&)>;

  // A peer on a free loopback port; handler answers everything but the
  // token. The client certificate must chain to client_ca.
  static base::Result<std::unique_ptr<TLSPeer>> Start(const TestCA& server_ca, const Certificate& client_ca,
                                                      Handler handler);
  ~TLSPeer();
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;

  // "https://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const { return port_; }

  // The lifetime of the tokens handed out from now on (default 1 h).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // The status of token answers from now on (default 200); any other comes
  // without a token.
  void SetTokenStatus(int status);

  int Connections() const { return connections_.load(); }
  int Handshakes() const { return handshakes_.load(); }
  int TokenFetches() const { return token_fetches_.load(); }
  // Requests other than the token's.
  int Requests() const { return requests_.load(); }
  // Every request read, the token's included, in order.
  std::vector<PeerRequest> Received() const;

  void Stop();

 private:
  TLSPeer() = default;
  void AcceptLoop();
  void Serve(int fd);
  // Waits d, or less when the peer stops; false when stopped.
  bool Delay(std::chrono::milliseconds d);

  std::shared_ptr<SSL_CTX> ctx_;
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> token_fetches_{0};
  std::atomic<int> requests_{0};

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;                // guarded by mu_
  std::chrono::seconds token_lifetime_{3600};  // guarded by mu_
  int token_status_ = 200;                     // guarded by mu_
  std::vector<PeerRequest> received_;    // guarded by mu_
  std::vector<int> open_fds_;            // guarded by mu_
  std::vector<std::thread> servers_;     // guarded by mu_
};

}  // namespace mizo::testing
