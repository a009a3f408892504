/*
 * Qualifies a card-backed TLS client identity in two stages. The first is a handshake inside the
 * process: a server thread with a throw-away certificate asks for a client certificate, a client
 * signs with the card, and the common name the server recorded is compared with the card's. Only
 * when that succeeds does the production TaxCore client, given the same identity, ask for a token
 * twice while the signer's call counter shows whether the second request needed the card. Server
 * thread and caller share the recorded name, the open connection and the stop flag under one
 * mutex; the name is meaningful only once the answer has arrived.
 */
#include "cmd/mizo/tools/taxcore_qualify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/pki_cmds.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/pki/tlskey.h"
#include "internal/secureelement/certificate.h"

namespace mizo::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// Each socket operation of the self-test; a card signature takes at most 8 s.
constexpr int kSocketSeconds = 30;
// The most of a request or answer head either side reads.
constexpr std::size_t kMaxHead = 16 * 1024;

struct FreeSSLCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct FreeSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, FreeSSLCtx>;
using SSLPtr = std::unique_ptr<SSL, FreeSSL>;

// The first error of this thread's OpenSSL queue as text; the queue is
// emptied.
std::string OpenSSLText(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, and the rest are dropped so that a later failure is not
  // explained by a stale one. The queue can be empty, for instance when the peer just closed the
  // connection; then the fallback is the text.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256] = "";
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Error OpenSSLError(std::string_view what) { return base::Errorf("{}: {}", what, OpenSSLText("failed")); }

void SetSocketTimeouts(int fd) {
  // The limit holds for each single receive or send, not for the exchange as a whole.
  const timeval tv{.tv_sec = kSocketSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads through ssl until the end of an HTTP head or of the stream; false
// on an error before any end.
bool ReadHead(SSL* ssl, std::string& head) {
  char buf[2048];
  // The size is tested before each read, so head can pass the cap by up to 2047 bytes. Reaching
  // the cap without a blank line also ends in true, so a caller that needs a complete head must
  // look for the blank line itself.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // An orderly TLS close counts as the end of the stream, but only if something was received; a
    // close before the first byte, a timeout or a reset gives false.
    if (n <= 0) return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN && !head.empty();
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Continues after a partial write from the first unsent byte. Empty data succeeds without calling
// SSL_write, whose result for zero bytes is not defined.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The throw-away server identity.
struct ServerIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

base::Result<ServerIdentity> NewServerIdentity() {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return base::Fail(OpenSSLError("generate server key"));
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return base::Fail(OpenSSLError("create server certificate"));
  X509* c = cert.get();
  X509_NAME* name = X509_get_subject_name(c);
  // The chain stops at the first failing call and leaves ok false. Subject and issuer are the same
  // name, which makes the certificate self-signed, so GetOnce can use it directly as its trust
  // anchor. It is valid from one hour before now to one hour after.
  bool ok = X509_set_version(c, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1 &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("mizo-local-mtls"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(c, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(c), 3600) != nullptr && X509_set_pubkey(c, key.get()) == 1;
  X509V3_CTX v3;
  // There is no configuration database behind the context, so the extension values below must be
  // complete in their strings.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  // Both loopback addresses are named because ListenLoopback may end up on either, and GetOnce
  // checks the certificate against the one it dials.
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                   std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1"}}) {
    if (!ok) break;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so ext is still owned here and is freed on both outcomes;
    // freeing null does nothing.
    ok = ext != nullptr && X509_add_ext(c, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(c, key.get(), EVP_sha256()) == 0) return base::Fail(OpenSSLError("create server certificate"));
  return ServerIdentity{std::move(key), std::move(cert)};
}

// A listener on the loopback interface, IPv4 when it can be had.
struct Listener {
  // A plain descriptor without ownership: copies of a Listener share it, and MTLSServer closes it
  // once in its destructor.
  int fd = -1;
  std::string host;  // as it goes into a URL
  int port = 0;
};

base::Result<Listener> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in v4{};
  // The port stays 0, so the kernel picks a free one and getsockname has to read it back after the
  // bind.
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 && ::listen(fd, 4) == 0) {
    socklen_t len = sizeof v4;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&v4), &len);
    return Listener{fd, "127.0.0.1", ntohs(v4.sin_port)};
  }
  // A failure of socket, bind or listen leads here alike, so a host without IPv4 loopback still
  // gets its server over IPv6.
  if (fd >= 0) ::close(fd);
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 && ::listen(fd, 4) == 0) {
    socklen_t len = sizeof v6;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&v6), &len);
    return Listener{fd, "::1", ntohs(v6.sin6_port)};
  }
  // Saved before close, which may overwrite errno. The text therefore describes the IPv6 attempt,
  // the last one made.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  return base::Fail(base::Errorf("listen on loopback: {}", std::strerror(err)));
}

// Client authentication is required, but the self-test asks only which
// certificate came: no anchor is consulted. OpenSSL still checks the
// client's CertificateVerify against that certificate's key.
int AcceptAnyClient(int, X509_STORE_CTX*) { return 1; }

// The self-test's server: one thread that serves one connection at a time,
// answering every request 200 with an empty body after recording the
// common name of the client's certificate. The destructor stops and joins
// it, also while it waits inside a connection.
class MTLSServer {
 public:
  static base::Result<std::unique_ptr<MTLSServer>> Start(const ServerIdentity& id) {
    SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return base::Fail(OpenSSLError("server TLS context"));
    // Both ends are fixed to TLS 1.2. There the server checks the client's CertificateVerify
    // before it sends its own Finished, so a bad card signature already fails the client's
    // SSL_connect.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx.get(), id.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1) {
      return base::Fail(OpenSSLError("server certificate"));
    }
    // Without the second flag a client that sends no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyClient);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return base::Fail(base::PathErr("eventfd", ""));
    auto listener = ListenLoopback();
    // No object owns the eventfd yet, so this path closes it by hand; from the constructor on, the
    // destructor does.
    if (!listener) {
      ::close(stop);
      return base::Fail(listener.error());
    }
    std::unique_ptr<MTLSServer> s(new MTLSServer(std::move(ctx), *listener, stop));
    // Started only after construction, so Run finds every member initialised. The raw pointer
    // stays good because the destructor joins the thread before the object goes away.
    s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
    return s;
  }

  // The order matters: wake the poll, mark the stop and break off an open connection, join, and
  // only then close the descriptors. Closing them earlier would leave the thread working on
  // numbers that may already belong to something else.
  ~MTLSServer() {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and a poll that begins only after this write
    // returns at once.
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // shutdown makes a blocked read or write in Serve return, while the descriptor stays open:
      // closing it is left to Run.
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_.fd);
    ::close(stop_);
  }
  MTLSServer(const MTLSServer&) = delete;
  MTLSServer& operator=(const MTLSServer&) = delete;

  std::string URL() const {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    return listener_.host == "::1" ? fmt::format("https://[::1]:{}", listener_.port)
                                   : fmt::format("https://{}:{}", listener_.host, listener_.port);
  }
  const Listener& Address() const { return listener_; }
  // Read only after the answer arrived: the handler records before answering.
  std::optional<std::string> ClientCommonName() const {
    std::lock_guard lock(mu_);
    return client_cn_;
  }

 private:
  MTLSServer(SSLCtxPtr ctx, Listener listener, int stop)
      : ctx_(std::move(ctx)), listener_(listener), stop_(stop) {}

  void Run() {
    try {
      for (;;) {
        pollfd fds[2] = {{listener_.fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting at the
        // same time.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
          std::lock_guard lock(mu_);
          // Closes the gap between accept and the destructor. Under the shared lock either this
          // thread sees stopping_, or the destructor sees conn_ and shuts it down; in neither case
          // does the join wait for an idle client.
          if (stopping_) {
            ::close(fd);
            return;
          }
          conn_ = fd;
        }
        Serve(fd);
        // conn_ is reset and the descriptor closed under one lock, so the destructor cannot shut
        // down a number that was closed and given out again.
        std::lock_guard lock(mu_);
        conn_ = -1;
        ::close(fd);
      }
    } catch (const std::exception& e) {
      base::DefaultLogger()->Error("LOCAL_MTLS_SERVER_FAILED", {{"error", e.what()}});
    } catch (...) {
      base::DefaultLogger()->Error("LOCAL_MTLS_SERVER_FAILED", {{"error", "unknown exception"}});
    }
  }

  void Serve(int fd) {
    SetSocketTimeouts(fd);
    SSLPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      // The OpenSSL queue belongs to the thread, which goes on to serve other connections;
      // leftovers would mislead SSL_get_error there. The failed handshake itself is reported by
      // the client side.
      ERR_clear_error();
      return;
    }
    std::string head;
    // ReadHead is also true after an orderly close or at the size cap, hence the second test for
    // the blank line.
    while (ReadHead(ssl.get(), head) && head.find("\r\n\r\n") != std::string::npos) {
      // The certificate is borrowed from the connection and must not be freed. The lock ends with
      // this block, so it is not held during the network write, and the name is stored before the
      // answer leaves.
      if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
        std::lock_guard lock(mu_);
        client_cn_ = CommonName(X509_get_subject_name(peer));
      }
      if (!WriteAll(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
      // Cuts off just the head that was answered; bytes already read behind it stay as the start
      // of the next request. Request bodies are not expected.
      head.erase(0, head.find("\r\n\r\n") + 4);
    }
    ERR_clear_error();
    SSL_shutdown(ssl.get());
  }

  const SSLCtxPtr ctx_;
  const Listener listener_;
  const int stop_;  // eventfd: the acceptor ends
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopping_ = false;                 // guarded by mu_
  int conn_ = -1;                         // guarded by mu_; the connection being served
  std::optional<std::string> client_cn_;  // guarded by mu_
};

// The self-test's client exchange: GET / with client presenting the card,
// trusting only anchor. Returns the negotiated protocol version.
base::Result<int> GetOnce(const MTLSServer& server, const X509& anchor, const taxcore::ClientCertificate& client) {
  const std::string url = server.URL();
  auto fail = [&](const base::Error& err) { return base::Fail(base::Wrapf("Get {}: {}", base::Quote(url), err)); };
  // Tested first, so a client certificate built without a signer ends with a plain message before
  // any connection is made.
  if (!client.PrivateKey) return fail(base::New("no client certificate"));
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(OpenSSLError("client TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  // The store takes its own reference, so anchor remains the caller's; the cast only satisfies a
  // parameter that is not const.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), const_cast<X509*>(&anchor)) != 1) {
    return fail(OpenSSLError("trust anchor"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // From here on the handshake's client signature is requested from the card through PrivateKey;
  // no key material is loaded into the context.
  if (auto used = pki::UseCardSigner(ctx.get(), client.PrivateKey); !used) return fail(used.error());

  const Listener& at = server.Address();
  const int family = at.host == "::1" ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Errorf("socket: {}", std::strerror(errno)));
  // Declared before ssl and so destroyed after it: the TLS object is freed while its descriptor is
  // still open. SSL_set_fd does not take the descriptor over, so this is its only close.
  struct CloseFD {
    int fd;
    ~CloseFD() { ::close(fd); }
  } close_fd{fd};
  SetSocketTimeouts(fd);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(at.port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(at.port));
    v6->sin6_addr = in6addr_loopback;
    addr_len = sizeof *v6;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    return fail(base::Errorf("dial tcp: {}", std::strerror(errno)));
  }
  SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail(OpenSSLError("TLS connection"));
  // Besides the chain, the certificate must name the dialled address, which it does through its IP
  // entries.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), at.host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // The most specific cause comes first. OpenSSL sees a card failure only as a failed handshake,
    // so the card's own error is asked for before the verification result, and the general queue
    // text comes last.
    base::Error card = pki::CardSignError();
    if (card) return fail(card);
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return fail(base::Errorf("tls: certificate verification failed: {}", X509_verify_cert_error_string(verify)));
    }
    return fail(base::Errorf("tls handshake: {}", OpenSSLText("connection closed")));
  }
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                          url.substr(std::string_view("https://").size()));
  std::string head;
  if (!WriteAll(ssl.get(), request) || !ReadHead(ssl.get(), head) || !head.starts_with("HTTP/1.")) {
    return fail(base::Errorf("read answer: {}", OpenSSLText("connection closed before the answer")));
  }
  const int version = SSL_version(ssl.get());
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return version;
}

std::string VersionName(int version) {
  switch (version) {
    // These are the protocol's version numbers as SSL_version returns them. Other values are
    // printed in hex, 0x0302 as 0x302.
    case 0x0303: return "TLS1.2";
    case 0x0304: return "TLS1.3";
    default: return fmt::format("0x{:x}", version);
  }
}

}  // namespace

base::Result<taxcore::CertPool> LoadRootPool(const std::string& path) {
  const std::string content = MIZO_TRY(base::ReadFile(path));
  taxcore::CertPool pool;
  // The BIO reads straight from content without copying it, so content must stay unchanged for as
  // long as the BIO is used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                BIO_free);
  // Blocks that are not certificates are skipped, as Go's AppendCertsFromPEM
  // does; so are certificate blocks that do not parse.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Each successful read allocates three new buffers, which is why they are freed in every round,
  // also for skipped blocks. The loop ends at the first read that finds no further block.
  while (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    if (std::string_view(name) == "CERTIFICATE") {
      auto cert = secureelement::ParseCertificateDER(std::span(data, static_cast<std::size_t>(len)));
      if (cert) pool.Certs.push_back(std::move(*cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of PEM blocks is itself queued as an error, which must not show up in a later
  // message.
  ERR_clear_error();
  // One usable PEM certificate is enough. Otherwise the whole file is tried as a single DER
  // certificate, and the error returned is the one of that attempt, even if the file was PEM text.
  if (!pool.Certs.empty()) return pool;
  auto cert = secureelement::ParseCertificateDER(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (!cert) return base::Fail(cert.error());
  pool.Certs.push_back(std::move(*cert));
  return pool;
}

taxcore::ClientCertificate CardClientCertificate(std::shared_ptr<pki::CardSigner> signer) {
  taxcore::ClientCertificate out;
  // Without a signer the result is empty; its null PrivateKey is what GetOnce refuses.
  if (!signer) return out;
  const pki::X509Certificate& cert = signer->Certificate();
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself. It is copied into the chain and then
  // released; on failure the chain stays empty. The chain holds the card's certificate alone,
  // without intermediates.
  const int len = i2d_X509(cert.get(), &der);
  if (len > 0) out.Chain.emplace_back(der, der + len);
  OPENSSL_free(der);
  // cert remains usable below although signer is moved from: the signer object lives on in out.
  out.PrivateKey = std::move(signer);
  out.SupportedSignatureAlgorithms = {taxcore::PKCS1WithSHA256};
  out.Leaf = cert;
  return out;
}

base::Result<void> LocalMTLS(const X509& card_cert, const taxcore::ClientCertificate& client, std::FILE* out) {
  const ServerIdentity id = MIZO_TRY(NewServerIdentity());
  // The server has to outlive the exchange and the reading of the recorded name; its thread ends
  // when this function returns, on the error paths too.
  auto server = MIZO_TRY(MTLSServer::Start(id));
  const int version = MIZO_TRY(GetOnce(*server, *id.cert, client));
  const std::string seen = server->ClientCommonName().value_or("");
  // Printed before the comparison, so the operator sees the observed name even when the check
  // fails.
  fmt::print(out, "TLS handshake  : {}, client cert seen: {}\n", VersionName(version), base::Quote(seen));
  // A name that was never recorded is tested on its own, since it reads as empty above and would
  // otherwise equal an empty name on the card.
  if (!server->ClientCommonName() || seen != CommonName(X509_get_subject_name(&card_cert))) {
    return base::Fail(base::New("server did not observe the card client certificate"));
  }
  return {};
}

// Measures by differences of the counter, so earlier signatures do not matter. With 3 before, 4
// after the first request and 4 after the second, first_signs is 1 and second_signs 0: the second
// token came without the card.
base::Result<TokenCacheProof> ProveTokenCache(const base::Context& ctx, taxcore::Client& client, std::string_view uid,
                                              std::uint64_t session_id,
                                              const std::function<std::uint64_t()>& sign_count) {
  TokenCacheProof proof;
  const std::uint64_t before = sign_count();
  // An error here returns at once, so a proof exists only if a first token was obtained.
  proof.token = MIZO_TRY(client.Token(ctx, uid, session_id));
  const std::uint64_t after_first = sign_count();
  proof.first_signs = after_first - before;
  (void)client.Token(ctx, uid, session_id);
  proof.cached = client.Status(uid, session_id).Valid;
  proof.second_signs = sign_count() - after_first;
  return proof;
}

std::string TokenLines(const TokenCacheProof& proof, std::string_view signs_label) {
  // Shows whether there is a token and how long it is, not the token itself, because this output
  // goes to the operator's screen.
  return fmt::format(
      "token          : present={} length={}\n"
      "expiresAt      : {}\n"
      "{}: {} for first Token()\n",
      base::FormatValue(!proof.token.Value.empty()), proof.token.Value.size(), proof.token.ExpiresAt.FormatRFC3339(),
      signs_label, proof.first_signs);
}

std::string CacheLine(const TokenCacheProof& proof) {
  return fmt::format("cache          : authenticated={}; extra card signs on 2nd Token()={}\n",
                     base::FormatValue(proof.cached), proof.second_signs);
}

void QualifyTaxCore(const base::Context& ctx, const std::shared_ptr<pki::CardSigner>& signer,
                    std::string_view taxcore_url, const std::string& root_path,
                    const card::SessionSnapshot& snapshot) {
  const taxcore::ClientCertificate client_cert = CardClientCertificate(signer);
  const auto sign_calls = [&]() -> std::uint64_t { return signer ? signer->SignCalls() : 0; };
  fmt::print(stdout, "\n=== LOCAL CARD-BACKED mTLS (production signer) ===\n");
  // This check has to stay ahead of the next step, which dereferences signer; the two lines above
  // it cope with null. The code relies on fatal not returning.
  if (!signer) fatal("local mTLS FAILED: no card signer");
  // Runs before any request to TaxCore, so a card that cannot complete a TLS handshake is found
  // without involving the service.
  if (auto ok = LocalMTLS(*signer->Certificate(), client_cert); !ok) {
    fatal("local mTLS FAILED: " + ok.error().Message());
  }
  fmt::print(stdout, "local mTLS     : OK (card produced a valid TLS CertificateVerify)\n");

  fmt::print(stdout, "\n=== REAL TAXCORE TOKEN via production taxcore.Client ({}) ===\n", taxcore_url);
  taxcore::ClientOptions options{.BaseURL = std::string(taxcore_url), .Certificate = client_cert};
  // Without a path options.TLS stays unset and the client uses its own roots. With one, the file's
  // certificates become RootCAs and the version is fixed to TLS 1.2.
  if (!root_path.empty()) {
    auto pool = LoadRootPool(root_path);
    if (!pool) fatal("load SUF root: " + pool.error().Message());
    options.TLS = taxcore::TLSConfig{.RootCAs = std::move(*pool),
                                     .MinVersion = taxcore::TLSVersion::TLS12,
                                     .MaxVersion = taxcore::TLSVersion::TLS12};
    fmt::print(stdout, "trust anchor   : {} (override)\n", root_path);
  } else {
    fmt::print(stdout, "trust anchor   : bundled SUF roots (system + embedded)\n");
  }
  auto client = taxcore::Client::New(std::move(options));
  if (!client) fatal("taxcore client: " + client.error().Message());

  // The counter is first read inside this call, so the signature made for the local handshake is
  // not included in the printed numbers.
  auto proof = ProveTokenCache(ctx, **client, snapshot.UID, snapshot.ID, sign_calls);
  if (!proof) fatal("GET /api/v3/sdc/token FAILED: " + proof.error().Message());
  fmt::print(stdout, "{}{}", TokenLines(*proof, "card sign calls"), CacheLine(*proof));
  fmt::print(stdout, "\nTaxCore authentication qualified via production client. NO fiscal invoice, NO audit.\n");
}

}  // namespace mizo::cmd
