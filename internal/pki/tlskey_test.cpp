/*
 * Runs the card-backed TLS key through real handshakes over loopback and through direct EVP calls.
 * PKITLS::SetUp builds a CA, a card whose certificate it issues, a service and a signer;
 * ClientContext plugs that signer into a client, while TLSServer accepts one connection on its own
 * thread. Tests set the session PIN or leave it out, connect, and then compare what the server saw
 * with the counters of the signer and the card. The server's results are plain fields, so a test
 * closes its end and joins the server thread before reading them.
 */
#include "internal/pki/tlskey.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pki/fixture_test.h"
#include "testing/test_ca.h"

namespace mizo::pki {
namespace {

using SSLCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SSLConn = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Bounds each blocking read and write at ten seconds, so a peer that stalls makes the call fail
// instead of hanging the test run.
void SetTimeouts(int fd) {
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to and including a line feed; "" at the end of the stream.
std::string ReadLine(SSL* ssl) {
  std::string line;
  char c = 0;
  // Any result other than 1 ends the loop, so a clean shutdown, a timeout and an error look alike
  // to the caller. Text received before such an end is still returned, without its line feed.
  while (SSL_read(ssl, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Every error on this thread's OpenSSL queue: reason strings and data.
std::string DrainOpenSSLErrors() {
  std::string all;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes the entry it returns and yields 0 once the queue is empty. A test that wants
  // to peek at the first error must therefore do so before draining.
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    all += buf;
    // The flag marks the data as printable text. The brackets let a test match an error's whole
    // data, not just a part of it.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
      all += " [";
      all += data;
      all += "]";
    }
    all += "\n";
  }
  return all;
}

// A loopback TLS 1.2 server that requires a client certificate issued by
// the test CA, serves one connection and answers each line with "pong N".
class TLSServer {
 public:
  explicit TLSServer(const testing::TestCA& ca) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    auto key = testing::NewECKey();
    EXPECT_TRUE(key.has_value());
    auto cert = ca.Issue(key->get(), {.subject = {{"CN", "127.0.0.1"}},
                                      .ext_key_usage = {"serverAuth"},
                                      .extensions = {},
                                      .ip_addresses = {"127.0.0.1"}});
    EXPECT_TRUE(cert.has_value());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), cert->get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key->get()), 1);
    // The store decides whether a client certificate verifies; the client CA list set next is
    // merely sent to the client as a hint about acceptable issuers.
    EXPECT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca.Cert().get()), 1);
    EXPECT_EQ(SSL_CTX_add_client_CA(ctx_.get(), ca.Cert().get()), 1);
    // Without the second flag a client that sends no certificate would still complete the
    // handshake, and handshake_ok would prove nothing about the card.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // test runs do not collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the context and the listener from its first steps.
    thread_ = std::thread([this] { Serve(); });
  }

  ~TLSServer() {
    // Covers tests that leave early on a failed ASSERT: destroying a std::thread that is still
    // joinable terminates the process. After Join the thread is no longer joinable and this does
    // nothing.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int Port() const { return port_; }

  // After Join: whether the handshake succeeded, and the client's certificate.
  void Join() { thread_.join(); }
  // Written by the server thread without a lock; the join is what makes reading them from the test
  // thread well defined.
  bool handshake_ok = false;
  std::vector<std::uint8_t> client_certificate;
  int requests = 0;

 private:
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SetTimeouts(fd);
    SSLConn ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      handshake_ok = true;
      // The get1 form hands over a reference of its own, hence the X509_free after the DER bytes
      // are taken.
      if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        client_certificate = testing::DER(*peer);
        X509_free(peer);
      }
      // An empty line means that the client shut down, disconnected or timed out; a blank line
      // would still contain its line feed.
      while (!ReadLine(ssl.get()).empty()) {
        const std::string answer = fmt::format("pong {}\n", ++requests);
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl.get());
    }
    // OpenSSL's error queue is per thread, so this drops what a failed accept left here and cannot
    // touch the errors the client side checks.
    ERR_clear_error();
    ::close(fd);
  }

  SSLCtx ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class PKITLS : public PKIFixture {
 public:
  void SetUp() override {
    PKIFixture::SetUp();
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default kills the process;
    // ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    auto ca = testing::TestCA::New();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_.emplace(std::move(*ca));

    // The CA has to exist first: the server trusts no other issuer, so the card's certificate must
    // come from it.
    Open({.issuer = &*ca_});
    service_ = New(session_, RuntimeConfig());
    // No PIN has been set at this point, so reading the certificate must work without one; each
    // test then decides whether to set it.
    auto info = service_->CertificateInfo(base::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    auto signer = NewCardSigner(service_, info->Certificate, std::chrono::seconds(8));
    ASSERT_TRUE(signer.has_value()) << signer.error().Message();
    signer_ = *signer;
  }

  // A TLS 1.2 client that trusts the test CA and authenticates with the card.
  SSLCtx ClientContext() {
    SSLCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    EXPECT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca_->Cert().get()), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    auto used = UseCardSigner(ctx.get(), signer_);
    EXPECT_TRUE(used.has_value()) << used.error().Message();
    return ctx;
  }

  static int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetTimeouts(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Succeeds even before the server thread reaches accept4, since the kernel completes
    // connections into the listen backlog.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  std::optional<testing::TestCA> ca_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<CardSigner> signer_;
};

TEST_F(PKITLS, MutualHandshakeWithTheCardKey) {
  service_->SetSessionPIN(kPIN);
  TLSServer server(*ca_);
  SSLCtx ctx = ClientContext();
  const int fd = Dial(server.Port());
  SSLConn ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << DrainOpenSSLErrors();
  EXPECT_STREQ(SSL_get_version(ssl.get()), "TLSv1.2");
  // The one signature is the client's CertificateVerify; application data afterwards uses the
  // session keys and leaves the count at 1.
  EXPECT_EQ(signer_->SignCalls(), 1u);

  // Two requests on the connection; the second costs no signature.
  for (int i = 1; i <= 2; ++i) {
    const std::string ping = "ping\n";
    ASSERT_EQ(SSL_write(ssl.get(), ping.data(), static_cast<int>(ping.size())), static_cast<int>(ping.size()));
    EXPECT_EQ(ReadLine(ssl.get()), fmt::format("pong {}\n", i));
  }
  EXPECT_EQ(signer_->SignCalls(), 1u);
  EXPECT_EQ(card_->Signatures(), 1);
  // The close_notify sent here makes the server's ReadLine return empty, which ends Serve and lets
  // Join return.
  SSL_shutdown(ssl.get());
  // SSL_set_fd does not give the descriptor to the SSL object, so it is closed separately, after
  // the object that uses it.
  ssl.reset();
  ::close(fd);
  server.Join();

  EXPECT_TRUE(server.handshake_ok);
  EXPECT_EQ(server.client_certificate, card_->CertificateDER());
  EXPECT_EQ(server.requests, 2);
  EXPECT_EQ(LogOf("PKI_CARD_SIGN_OK").size(), 1u);
}

TEST_F(PKITLS, HandshakeWithoutPINCarriesTheKind) {
  TLSServer server(*ca_);
  SSLCtx ctx = ClientContext();
  const int fd = Dial(server.Port());
  SSLConn ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // An older entry on this thread's queue would otherwise be taken for the first error of this
  // handshake.
  ERR_clear_error();
  EXPECT_NE(SSL_connect(ssl.get()), 1);
  // The first error of the failed handshake names the kind; its data the
  // whole text.
  const unsigned long first = ERR_peek_error();
  char reason[256];
  ERR_error_string_n(first, reason, sizeof reason);
  EXPECT_NE(std::string(reason).find("PKI_PIN_REQUIRED"), std::string::npos) << reason;
  const std::string all = DrainOpenSSLErrors();
  EXPECT_NE(all.find("[PKI_PIN_REQUIRED: PKI PIN not established for the active CardSession]"), std::string::npos)
      << all;
  // Freeing and closing before Join ends a server still waiting in SSL_accept, instead of letting
  // it run into its receive timeout.
  ssl.reset();
  ::close(fd);
  server.Join();
  EXPECT_FALSE(server.handshake_ok);
  EXPECT_EQ(card_->Signatures(), 0);
  EXPECT_EQ(LogOf("PKI_PIN_NOT_ESTABLISHED").size(), 1u);
}

TEST_F(PKITLS, KeyRefusesOtherPrivateOperations) {
  auto key = NewTLSKey(signer_);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // Compares public parts, so it holds although the private half is not in the handle.
  EXPECT_EQ(EVP_PKEY_eq(key->get(), card_->KeyPair().get()), 1);

  // RSA-PSS and decryption need the raw private key, which stays on the card.
  const Bytes digest(32, 7);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pss(EVP_PKEY_CTX_new(key->get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // This and the next two calls succeed because they just record settings; the refusal comes at
  // EVP_PKEY_sign.
  ASSERT_EQ(EVP_PKEY_sign_init(pss.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pss.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(pss.get(), EVP_sha256()), 1);
  Bytes sig(256);
  std::size_t len = sig.size();
  EXPECT_NE(EVP_PKEY_sign(pss.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  const std::string errors = DrainOpenSSLErrors();
  EXPECT_NE(errors.find("PKI_UNSUPPORTED_ALGORITHM"), std::string::npos) << errors;
  // Zero calls show that the refusal came from the key's own method, before the signer was asked.
  EXPECT_EQ(signer_->SignCalls(), 0u);
  EXPECT_EQ(card_->Signatures(), 0);
}

TEST_F(PKITLS, KeySignsThroughTheCard) {
  service_->SetSessionPIN(kPIN);
  auto key = NewTLSKey(signer_);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const Bytes digest(32, 9);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key->get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
  Bytes sig(256);
  // Goes in as the buffer's capacity and comes back as the signature's length, to which sig is
  // then cut.
  std::size_t len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1) << DrainOpenSSLErrors();
  sig.resize(len);
  EXPECT_TRUE(VerifySignature(card_->KeyPair().get(), digest, sig));
  EXPECT_EQ(signer_->SignCalls(), 1u);

  // The key keeps its signer alive.
  std::weak_ptr<CardSigner> weak = signer_;
  signer_.reset();
  EXPECT_FALSE(weak.expired());
  // The context holds its own reference to the key, so both must go before the key, and with it
  // the last reference to the signer, is released.
  ctx.reset();
  key->reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace mizo::pki
