// The card runtime in this process over the real PC/SC stack: the private
// pcscd with its vpcd reader, a card with both applets served by VpcdCard,
// and the loopback TaxCore. Skipped when that daemon is not running, unless
// MIZO_REQUIRE_TEST_ENVS=1 (`make test`).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/mizo/service/card_runtime.h"
#include "cmd/mizo/service/card_runtime_fixture_test.h"
#include "internal/card/dev_transport.h"
#include "testing/pki_card.h"
#include "testing/vpcd_card.h"

namespace mizo::cmd {
namespace {

const std::string kReader = "Mizo Test PCD 00 00";

class CardRuntimePcscTest : public CardRuntimeTest {
 protected:
  void SetUp() override {
    auto env = testing::FindPcscTestEnv();
    if (!env) {
      if (testing::TestEnvsRequired()) GTEST_FAIL() << env.error().Message();
      GTEST_SKIP() << env.error().Message();
    }
    env_ = *env;
    CardRuntimeTest::SetUp();
    const char* old = std::getenv("PCSCLITE_CSOCK_NAME");
    old_socket_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PCSCLITE_CSOCK_NAME", env_.socket.c_str(), 1);
    // The card of an earlier test may still look present until pcscd's next poll.
    ASSERT_TRUE(testing::WaitCardPresent(kReader, false));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    if (old_socket_) {
      ::setenv("PCSCLITE_CSOCK_NAME", old_socket_->c_str(), 1);
    } else {
      ::unsetenv("PCSCLITE_CSOCK_NAME");
    }
    CardRuntimeTest::TearDown();
  }

  testing::PcscTestEnv env_;
  std::optional<std::string> old_socket_;
};

TEST_F(CardRuntimePcscTest, BoundInSandboxThroughTheReader) {
  const std::string url = StartTaxCore();
  ASSERT_FALSE(url.empty());
  auto se = card::NewDevTransport();
  ASSERT_TRUE(se) << se.error().Message();
  auto card = testing::PKICard::New({.taxcore_url = url, .issuer = &*card_ca_}, *se);
  ASSERT_TRUE(card) << card.error().Message();
  testing::VpcdCard vpcd(env_.port, *card);
  auto inserted = vpcd.Insert();
  ASSERT_TRUE(inserted) << inserted.error().Message();
  ASSERT_TRUE(testing::WaitCardPresent(kReader, true));

  auto& manager = *manager_;
  RuntimeHolder holder;
  openRealCard(base::Background(), manager, server_, kReader, holder, cfg_, stores_, {}, TaxCoreRoots());
  EXPECT_NE(Lines().find("card runtime bound uid=TEST0001 env=SANDBOX taxcore=" + url), std::string::npos)
      << Lines();
  auto rt = holder.Take();
  ASSERT_NE(rt, nullptr) << Lines();
  EXPECT_EQ(server_->UIStateDocument().Environment, "SANDBOX");

  // The token's handshake is signed by the card, through the reader.
  const int signatures = (*card)->Signatures();
  rt->PKI->SetSessionPIN(testing::PKICardOptions{}.pin);
  auto token = rt->Client->Token(base::Background(), rt->UID, rt->SessionID);
  EXPECT_TRUE(token) << token.error().Message();
  EXPECT_GT((*card)->Signatures(), signatures);

  rt->unbind(*server_);
  EXPECT_TRUE(rt->WorkerEnded.WaitFor(std::chrono::seconds(20)));
  manager.Invalidate(base::Background());
  vpcd.Remove();
}

}  // namespace
}  // namespace mizo::cmd
