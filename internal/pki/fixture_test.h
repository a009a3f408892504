// A card with a PKI applet behind a scripted wire, a session on it and a
// PIN guard in a temporary folder, for the PKI package's tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/pin/policy.h"
#include "internal/pki/apdu/apdu.h"
#include "internal/pki/service.h"
#include "internal/secureelement/apdu/apdu.h"
#include "testing/pki_card.h"
#include "testing/scripted_transport.h"

namespace mizo::pki {

inline const Bytes kAID = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59, 0x00, 0x09};
inline constexpr std::string_view kUID = "TEST0001";
inline constexpr std::string_view kPIN = "4321";

inline Bytes SelectPKICommand() { return *apdu::Select(kAID); }
inline Bytes SelectSECommand() { return secureelement::apdu::SelectSecureElement(); }
inline Bytes VerifyCommand(std::string_view pin) { return *apdu::VerifyPIN(pin); }
inline Bytes MSECommand() { return *apdu::ManageSecurityEnvironmentRSA(0x81, 2048); }

// PKCS#1 v1.5 SHA-256 verification of sig over digest with key.
inline bool VerifySignature(EVP_PKEY* key, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

class PKIFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-pki-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    policy_ = std::make_shared<pin::Policy>(pin::Policy{.Store = {.Dir = dir_}, .MinimumTries = 2});
    previous_logger_ = base::SetDefaultLogger(std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    }));
    gate_ = card::NewGate();
  }

  void TearDown() override {
    base::SetDefaultLogger(previous_logger_);
    std::filesystem::remove_all(dir_);
  }

  // A card (options as given, the key shared by the test), a wire in front
  // of it and session 1 on the wire with the card UID set as the secure
  // element's identity would set it.
  void Open(testing::PKICardOptions options = {}, std::string session_uid = std::string(kUID)) {
    if (!key_) {
      auto key = testing::NewRSAKey(2048);
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      key_ = *key;
    }
    if (!options.key) options.key = key_;
    auto made = testing::PKICard::New(std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    card_ = *made;
    wire_ = std::make_shared<testing::ScriptedTransport>();
    seen_ = 0;
    wire_->SetBacking(card_);
    auto session = card::NewSession(base::Background(), 1, wire_);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    session_ = *session;
    if (!session_uid.empty()) session_->SetCertificate({.UID = session_uid});
    session_->SetPinTriesLeft(5);
  }

  // The configuration of the service program's card runtime.
  Config RuntimeConfig() const {
    Config cfg;
    cfg.Profile.PKIAppletAID = kAID;
    cfg.SigningKeyRef = 0x81;
    cfg.SigningKeyBits = 2048;
    cfg.PinPolicy = policy_;
    cfg.RestoreSEAfter = true;
    cfg.Gate = gate_;
    return cfg;
  }

  // Commands sent since the last call.
  std::vector<Bytes> TakeSent() {
    std::vector<Bytes> all = wire_->Sent();
    std::vector<Bytes> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Forward the next n commands to the card, then answer one with sw.
  void ThenAnswer(int n, std::uint16_t sw, Bytes data = {}) {
    for (int i = 0; i < n; ++i) wire_->Push({.forward = true});
    wire_->Answer(std::move(data), sw);
  }
  // Forward the next n commands, then fail the next in the transport.
  void ThenFail(int n, base::Error err) {
    for (int i = 0; i < n; ++i) wire_->Push({.forward = true});
    wire_->Fail(std::move(err));
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Log lines whose message is msg.
  std::vector<std::string> LogOf(std::string_view msg) {
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) {
      if (line.find(std::string(" ") + std::string(msg) + " ") != std::string::npos ||
          line.find(std::string(" ") + std::string(msg) + "\n") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  bool GuardFileExists() const { return std::filesystem::exists(policy_->Store.Path(kUID)); }

  std::string dir_;
  std::shared_ptr<const pin::Policy> policy_;
  std::shared_ptr<card::Gate> gate_;
  testing::Key key_;
  std::shared_ptr<testing::PKICard> card_;
  std::shared_ptr<testing::ScriptedTransport> wire_;
  std::shared_ptr<card::Session> session_;
  std::size_t seen_ = 0;

 private:
  std::shared_ptr<base::Logger> previous_logger_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace mizo::pki
