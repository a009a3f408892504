// `pki qualify` as an operator runs it, through the real PC/SC stack and,
// with `--taxcore`, against the loopback TaxCore peer. The case without any
// reader is with the other card tools'.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/mizo/tools/card_tools_fixture_test.h"
#include "internal/pin/store.h"
#include "testing/golden.h"
#include "testing/pki_card.h"
#include "testing/tls_peer.h"

namespace mizo::cmd {
namespace {

using namespace std::chrono_literals;
using mizo::testing::PKICard;

using e2e::kFirstReader;
using e2e::FatalLine;
using e2e::Mask;

const std::string kPIN = "4321";

// Times and the peer's port, which change from run to run.
std::string Stable(const std::string& out) {
  std::string s = Mask(out, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", "{RFC3339}");
  s = Mask(s, "https://127\\.0\\.0\\.1:[0-9]+", "https://127.0.0.1:{PORT}");
  return Mask(s, "(trust anchor   : ).*/([^/]+ \\(override\\))", "$1{DIR}/$2");
}

class PKIQualify : public e2e::CardToolsSandbox {
 protected:
  void Insert(mizo::testing::PKICardOptions options = {}) {
    vpcd_ = CardToolsSandbox::Insert(env_.port, kFirstReader, std::move(options), &card_);
    ASSERT_TRUE(card_ && vpcd_->Connected());
  }

  // The PIN-guard folders left in the child's TMPDIR.
  int GuardFolders() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp")) {
      n += e.path().filename().string().starts_with("mizo-qual-pin-");
    }
    return n;
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::shared_ptr<PKICard> card_;
  std::unique_ptr<mizo::testing::VpcdCard> vpcd_;
};

TEST_F(PKIQualify, WithoutPINOnANonTerminal) {
  Insert();
  // A file, not /dev/null: a character device counts as a terminal.
  Run r = Mizo({"pki", "qualify"}, "");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "pki_qualify_pin_required.txt", Stable(r.Out));
  EXPECT_EQ(card_->PINAttempts(), 0);
  EXPECT_EQ(GuardFolders(), 0);
}

TEST_F(PKIQualify, PipedPINSignsVerifiesAndSignsAgainAfterTheSwitch) {
  Insert();
  // --suf-root means nothing without --taxcore.
  Run r = Mizo({"pki", "qualify", "--suf-root", "/nonexistent", "--pin-stdin"}, "  " + kPIN + "  \n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "pki_qualify_local.txt", Stable(r.Out));
  // The first signature and the re-sign; the probes never reach the card.
  EXPECT_EQ(card_->Signatures(), 2);
  EXPECT_EQ(GuardFolders(), 0);
}

TEST_F(PKIQualify, EmptyOrWrongPINStops) {
  struct Case {
    const char* name;
    std::string input;
    std::string err;
  } cases[] = {
      {"empty PIN line", "\n", "mizo: no PIN entered\n"},
      {"wrong PIN", "1111\n", "mizo: PKI VERIFY failed (not retried): "},
  };
  Insert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int attempts = card_->PINAttempts();
    Run r = Mizo({"pki", "qualify", "--pin-stdin"}, c.input);
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(FatalLine(r.Err).starts_with(c.err)) << r.Err;
    EXPECT_EQ(card_->PINAttempts() - attempts, c.input == "\n" ? 0 : 1);
    EXPECT_EQ(card_->Signatures(), 0);
    // The fatal exit cleans nothing up: neither a guard folder nor the
    // refused PIN's hash may be left to it.
    EXPECT_EQ(GuardFolders(), 0);
    const std::string pin(base::TrimSpace(c.input));
    EXPECT_EQ(FilesHolding(pin::CandidateHash(mizo::testing::PKICardOptions{}.uid, pin)), std::vector<std::string>{});
  }
}

TEST_F(PKIQualify, ProductionCertificateStopsAfterTheCertificate) {
  auto ca = mizo::testing::TestCA::New("Poreska uprava Root");
  ASSERT_TRUE(ca) << ca.error().Message();
  Insert({.taxcore_url = "https://vsdc.purs.gov.rs/", .issuer = &*ca});
  Run r = Mizo({"pki", "qualify", "--pin-stdin", "--taxcore"}, kPIN + "\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "mizo: certificate indicates PRODUCTION — STOP (sandbox-only qualification)\n");
  EXPECT_TRUE(r.Out.ends_with("environment    : PRODUCTION (STOP before network)\n")) << r.Out;
  EXPECT_EQ(card_->PINAttempts(), 0);
}

TEST_F(PKIQualify, CertificateWithoutTaxCoreURL) {
  Insert({.taxcore_url = ""});
  // Qualified locally; the TaxCore step passes its self-test, then has no URL.
  Run r = Mizo({"pki", "qualify", "--pin-stdin", "--taxcore"}, kPIN + "\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(FatalLine(r.Err), "mizo: taxcore client: TaxCore base URL is required\n");
  EXPECT_NE(r.Out.find("local mTLS     : OK (card produced a valid TLS CertificateVerify)\n"), std::string::npos)
      << r.Out;
  EXPECT_EQ(card_->Signatures(), 3);
}

// The loopback TaxCore: its own server CA, and a card issued by a sandbox
// card CA that the peer requires.
class PKIQualifyTaxCore : public PKIQualify {
 protected:
  void SetUp() override {
    PKIQualify::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartTaxCore([](const mizo::testing::PeerRequest&) { return mizo::testing::PeerAnswer{.Status = 404}; });
    if (HasFatalFailure()) return;
    Insert({.taxcore_url = peer_->URL() + "/", .issuer = &*card_ca_});
  }
};

TEST_F(PKIQualifyTaxCore, LocalMTLSThenTokenAndCache) {
  const std::string root = WriteFile("ca.pem", mizo::testing::PEM(*server_ca_->Cert()));
  Run r = Mizo({"pki", "qualify", "--taxcore", "--pin-stdin", "--suf-root", root}, kPIN + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("mizo:"), std::string::npos) << r.Err;
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, "pki_qualify_taxcore.txt", Stable(r.Out));
  EXPECT_EQ(peer_->TokenFetches(), 1);
  EXPECT_EQ(peer_->Handshakes(), 1);
  // Two local signatures, the self-test's handshake and TaxCore's.
  EXPECT_EQ(card_->Signatures(), 4);
}

TEST_F(PKIQualifyTaxCore, TrustAnchorFiles) {
  auto other = mizo::testing::TestCA::New("Some Other Root");
  ASSERT_TRUE(other);
  const std::vector<std::uint8_t> der = mizo::testing::DER(*server_ca_->Cert());
  struct Case {
    std::string name;
    std::string content;
    int status;
    std::string err;  // its beginning
  } cases[] = {
      {"der.cer", std::string(der.begin(), der.end()), 0, ""},
      {"empty.pem", "", 1, "mizo: load SUF root: "},
      {"other.pem", mizo::testing::PEM(*other->Cert()), 1, "mizo: GET /api/v3/sdc/token FAILED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.name, c.content);
    Run r = Mizo({"pki", "qualify", "--pin-stdin", "--taxcore", "--suf-root", path}, kPIN + "\n");
    EXPECT_EQ(r.Status, c.status) << r.Err;
    if (c.status == 0) {
      EXPECT_NE(r.Out.find("trust anchor   : " + path + " (override)\n"), std::string::npos) << r.Out;
      EXPECT_TRUE(r.Out.ends_with("NO fiscal invoice, NO audit.\n")) << r.Out;
    } else {
      EXPECT_TRUE(FatalLine(r.Err).starts_with(c.err)) << r.Err;
      EXPECT_GT(FatalLine(r.Err).size(), c.err.size() + 1) << r.Err;
    }
  }
  EXPECT_EQ(peer_->TokenFetches(), 1);
}

}  // namespace
}  // namespace mizo::cmd
