// A card whose PKI applet holds a certificate issued by a test CA, the card
// signer on it, and a loopback TLS peer that trusts the same CA: every
// handshake of a Client built here is a real card signature.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/card/session.h"
#include "internal/pki/service.h"
#include "internal/pki/signer.h"
#include "internal/taxcore/client.h"
#include "testing/pki_card.h"
#include "testing/test_ca.h"
#include "testing/tls_peer.h"

namespace mizo::taxcore {

inline constexpr std::string_view kCardUID = "TEST0001";
inline constexpr std::uint64_t kSession = 1;

class TaxCoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    previous_logger_ = base::SetDefaultLogger(std::make_shared<base::Logger>([](std::string_view) {}));
    auto ca = testing::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_.emplace(std::move(*ca));
    auto card = testing::PKICard::New({.issuer = &*ca_});
    ASSERT_TRUE(card) << card.error().Message();
    card_ = *card;
    auto session = card::NewSession(base::Background(), kSession, card_);
    ASSERT_TRUE(session) << session.error().Message();
    session_ = *session;
    session_->SetCertificate({.UID = std::string(kCardUID)});
    pki::Config cfg;
    cfg.Profile.PKIAppletAID = testing::PKICardOptions{}.aid;
    cfg.SigningKeyRef = 0x81;
    cfg.SigningKeyBits = 2048;
    service_ = pki::New(session_, cfg);
    auto info = service_->CertificateInfo(base::Background());
    ASSERT_TRUE(info) << info.error().Message();
    cert_der_ = info->DER;
    auto signer = pki::NewCardSigner(service_, info->Certificate, std::chrono::seconds(8));
    ASSERT_TRUE(signer) << signer.error().Message();
    signer_ = *signer;
    service_->SetSessionPIN(testing::PKICardOptions{}.pin);
  }

  void TearDown() override {
    client_.reset();
    if (peer_) peer_->Stop();
    base::SetDefaultLogger(previous_logger_);
  }

  void StartPeer(testing::TLSPeer::Handler handler) {
    auto peer = testing::TLSPeer::Start(*ca_, ca_->Cert(), std::move(handler));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }

  // Options for a client of base_url that trusts the test CA only.
  ClientOptions Options(std::string base_url) const {
    ClientOptions o;
    o.BaseURL = std::move(base_url);
    o.TLS = TLSConfig{.RootCAs = CertPool{.System = false, .Certs = {ca_->Cert()}}};
    o.Certificate = {.Chain = {cert_der_}, .PrivateKey = signer_, .SupportedSignatureAlgorithms = {},
                     .Leaf = signer_->Certificate()};
    return o;
  }

  std::shared_ptr<Client> NewClient(ClientOptions o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  std::optional<testing::TestCA> ca_;
  std::shared_ptr<testing::PKICard> card_;
  std::shared_ptr<card::Session> session_;
  std::shared_ptr<pki::Service> service_;
  std::shared_ptr<pki::CardSigner> signer_;
  std::vector<std::uint8_t> cert_der_;
  std::unique_ptr<testing::TLSPeer> peer_;
  std::shared_ptr<Client> client_;

 private:
  std::shared_ptr<base::Logger> previous_logger_;
};

}  // namespace mizo::taxcore
