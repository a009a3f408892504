// The card tools' tests through the real PC/SC stack: the private pcscd of
// scripts/pcsc-env with its two vpcd readers, cards served by
// testing::VpcdCard, and the real `mizo` program in a sandbox. A test is
// skipped when that daemon is not running, unless MIZO_REQUIRE_TEST_ENVS=1
// (`make test`).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/fs.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/card/dev_transport.h"
#include "testing/pki_card.h"
#include "testing/test_ca.h"
#include "testing/tls_peer.h"
#include "testing/vpcd_card.h"

namespace mizo::cmd::e2e {

inline const std::string kFirstReader = "Mizo Test PCD 00 00";
inline const std::string kSecondReader = "Mizo Test PCD 00 01";

// s with every match of re replaced.
inline std::string Mask(const std::string& s, const std::string& re, const std::string& with) {
  return std::regex_replace(s, std::regex(re), with);
}

// The last line of standard error, where the fatal message goes after the
// diagnostic log's lines.
inline std::string FatalLine(const std::string& err) {
  const std::size_t start = err.rfind('\n', err.size() < 2 ? 0 : err.size() - 2);
  return start == std::string::npos ? err : err.substr(start + 1);
}

class CardToolsSandbox : public Sandbox {
 protected:
  void SetUp() override {
    auto env = mizo::testing::FindPcscTestEnv();
    if (!env) {
      if (mizo::testing::TestEnvsRequired()) GTEST_FAIL() << env.error().Message();
      GTEST_SKIP() << env.error().Message();
    }
    env_ = *env;
    Sandbox::SetUp();
    extra_env_["PCSCLITE_CSOCK_NAME"] = env_.socket;
    ::setenv("PCSCLITE_CSOCK_NAME", env_.socket.c_str(), 1);  // for the waits below
    // The card of an earlier test may still look present until pcscd's next poll.
    ASSERT_TRUE(mizo::testing::WaitCardPresent(kFirstReader, false));
    ASSERT_TRUE(mizo::testing::WaitCardPresent(kSecondReader, false));
  }

  // Runs `script cmd dir` (the pcsc-env script) and waits for it.
  bool RunScript(const std::string& cmd, const std::string& dir) const {
    const std::string script(base::TrimSpace(base::ReadFile(env_.dir + "/script").value_or("")));
    if (script.empty()) return false;
    mizo::testing::Child c({script, cmd, dir}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    return c.started() && c.Wait(30s) == 0;
  }

  // A card with the test PKI applet in front of the simulated secure
  // element, served in the reader of port, once pcscd sees it.
  std::unique_ptr<mizo::testing::VpcdCard> Insert(int port, const std::string& reader,
                                                  mizo::testing::PKICardOptions options = {},
                                                  std::shared_ptr<mizo::testing::PKICard>* served = nullptr) {
    auto se = card::NewDevTransport();
    EXPECT_TRUE(se) << se.error().Message();
    auto card = mizo::testing::PKICard::New(std::move(options), se ? *se : nullptr);
    EXPECT_TRUE(card) << card.error().Message();
    if (served != nullptr && card) *served = *card;
    auto vpcd = std::make_unique<mizo::testing::VpcdCard>(port, card ? *card : nullptr);
    auto inserted = vpcd->Insert();
    EXPECT_TRUE(inserted) << inserted.error().Message();
    EXPECT_TRUE(mizo::testing::WaitCardPresent(reader, true));
    return vpcd;
  }

  struct Run {
    int Status = -2;
    std::string Out, Err;
  };
  // mizo with args; standard input is a file holding input, or /dev/null.
  Run Mizo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::string in = "/dev/null";
    if (input) {
      in = (root_ / "stdin").string();
      std::ofstream(in, std::ios::binary) << *input;
    }
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, Env(FreePort()), in);
    Run r;
    r.Status = c.Wait(60s).value_or(-2);
    r.Out = c.Out();
    r.Err = c.Err();
    return r;
  }

  // The files below the sandbox whose content holds text.
  std::vector<std::string> FilesHolding(std::string_view text) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }

  // The loopback TaxCore: a server CA of its own, and a sandbox card CA
  // whose certificates the peer requires; handler answers all but the token.
  void StartTaxCore(mizo::testing::TLSPeer::Handler handler) {
    base::IgnoreSIGPIPE();  // as the program: a peer closing a connection must not kill the test
    auto server_ca = mizo::testing::TestCA::New("TaxCore Sandbox Server CA");
    auto card_ca = mizo::testing::TestCA::New("TaxCore Sandbox Card CA");
    ASSERT_TRUE(server_ca && card_ca);
    server_ca_.emplace(std::move(*server_ca));
    card_ca_.emplace(std::move(*card_ca));
    auto peer = mizo::testing::TLSPeer::Start(*server_ca_, card_ca_->Cert(), std::move(handler));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }

  void TearDown() override {
    if (peer_) peer_->Stop();  // its threads may call into the fixture
    Sandbox::TearDown();
  }

  std::string program_ = MIZO_BINARY;  // the program Mizo runs
  mizo::testing::PcscTestEnv env_;
  std::optional<mizo::testing::TestCA> server_ca_, card_ca_;
  std::unique_ptr<mizo::testing::TLSPeer> peer_;
};

}  // namespace mizo::cmd::e2e
