/*
 * Takes a card runtime through building, binding, unbinding and a card's removal and return, with
 * simulated PKI cards and loopback addresses. The fixture's server, manager and captured log lines
 * are shared state, through which the effects of each step are read. Unbind only asks the worker
 * to stop, so tests that started one wait on WorkerEnded before they finish, which lets the
 * runtime's destructor join the thread.
 */
#include "cmd/mizo/service/card_runtime.h"

#include <gtest/gtest.h>

#include "cmd/mizo/service/card_runtime_fixture_test.h"
#include "cmd/mizo/queued_source_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/mizo/service/card_presence.h"
#include "internal/card/dev_transport.h"
#include "internal/card/manager.h"
#include "testing/pki_card.h"
#include "testing/scripted_transport.h"
#include "testing/test_ca.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

TEST(CardRuntime, EnvironmentFromTheURL) {
  struct Case {
    std::string url, want;
  };
  // The mixed-case hosts would fail if the match minded case, and the empty URL must not fall
  // through to PRODUCTION.
  for (const auto& c : std::vector<Case>{{"https://api.sandbox.example/", "SANDBOX"},
                                         {"https://DEMO.example/", "SANDBOX"},
                                         {"https://SandBox.example/", "SANDBOX"},
                                         {"https://api.taxcore.example/", "PRODUCTION"},
                                         {"", "UNKNOWN"}}) {
    EXPECT_EQ(environmentName(c.url), c.want) << c.url;
  }
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" in "aaa" is found
// at 0 and at 1 and gives 2.
int Occurrences(const std::string& s, std::string_view text) {
  int n = 0;
  for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

using testing_source::QueuedSource;

TEST_F(CardRuntimeTest, CertificateWithoutTaxCoreURLBuildsNothing) {
  auto rt = buildCardRuntime(base::Background(), Card(""), card::NewGate(), Profile());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "certificate carries no TaxCore URL");
  EXPECT_TRUE(PINDirs().empty());
}

// Against the loopback TaxCore: its server CA is the client's trust anchor
// and the card's certificate comes from the card CA it requires, so the
// session's token is real.
TEST_F(CardRuntimeTest, BindThenUnbind) {
  const std::string url = StartTaxCore();
  // Stops here on failure because card_ca_ may then be empty, and the next line dereferences it.
  ASSERT_FALSE(url.empty());
  auto session = Card(url, &*card_ca_);
  auto rt = buildCardRuntime(base::Background(), session, server_->CardGate(), Profile(), TaxCoreRoots());
  ASSERT_TRUE(rt) << rt.error().Message();
  const auto& r = **rt;
  EXPECT_EQ(r.Environment, "SANDBOX");
  EXPECT_EQ(r.TaxCoreURL, url);
  EXPECT_EQ(r.UID, "TEST0001");
  EXPECT_EQ(r.SessionID, 7u);
  // The PKI service's PIN guard lives in memory: nothing in TMPDIR, bound
  // or not.
  EXPECT_TRUE(PINDirs().empty());

  (*rt)->bind(server_, session, nullptr, Profile(), cfg_, stores_, std::make_shared<commands::CorruptReports>());
  EXPECT_EQ(server_->UIStateDocument().CardMode, "REAL");
  EXPECT_EQ(server_->UIStateDocument().Environment, "SANDBOX");
  EXPECT_EQ(server_->SDCStatusDocument().TaxCoreAPI, url);
  EXPECT_NE(Lines().find("card runtime bound"), std::string::npos) << Lines();
  // The token request makes the card sign in the TLS handshake, so the session PIN is set first.
  r.PKI->SetSessionPIN(testing::PKICardOptions{}.pin);
  auto token = r.Client->Token(base::Background(), r.UID, r.SessionID);
  ASSERT_TRUE(token) << token.error().Message();
  // Gives the check after unbind its meaning: the token was there and has been dropped, not merely
  // missing all along.
  EXPECT_TRUE(r.Client->Status(r.UID, r.SessionID).Valid);

  (*rt)->unbind(*server_);
  // Waiting first means that the token and the server's state are checked after the worker's last
  // step as well.
  EXPECT_TRUE((*rt)->WorkerEnded.WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(r.Client->Status(r.UID, r.SessionID).Valid) << Lines();
  EXPECT_TRUE(PINDirs().empty());
  EXPECT_EQ(server_->UIStateDocument().CardMode, "");
  EXPECT_EQ(server_->UIStateDocument().Environment, "");
  EXPECT_EQ(server_->SDCStatusDocument().TaxCoreAPI, "");
  EXPECT_NE(Lines().find("card runtime unbound"), std::string::npos);
}

// The variable is set before bind, which decides whether to start a worker; TearDown unsets it.
TEST_F(CardRuntimeTest, HeldWorkerIsNotBuilt) {
  ::setenv("MIZO_HOLD_REMOTE_WORKER", "1", 1);
  auto session = Card("https://127.0.0.1:9/sandbox/");
  auto rt = buildCardRuntime(base::Background(), session, server_->CardGate(), Profile(), Roots());
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->bind(server_, session, nullptr, Profile(), cfg_, stores_, std::make_shared<commands::CorruptReports>());
  EXPECT_NE(Lines().find("remote worker HELD (MIZO_HOLD_REMOTE_WORKER=1)"), std::string::npos) << Lines();
  EXPECT_EQ(server_->UIStateDocument().CardMode, "REAL");
  // Bound, but no worker to hand the audit to.
  auto w = AskForAudit();
  EXPECT_EQ(w->code, 409);
  EXPECT_EQ(w->body, "{\"error\":\"nema aktivne kartice/servisa za iščitavanje\"}\n");
  (*rt)->unbind(*server_);
  // With no worker started the context never ends, so this asks Done at once instead of waiting.
  EXPECT_FALSE((*rt)->WorkerEnded.Done());
}

// A card whose first opening fails (the reader answers nothing), then the
// simulated secure element behind the PKI applet, removed through the
// presence task's callbacks.
TEST_F(CardRuntimeTest, OpenRetriesAfter300msThenRemovalUnbinds) {
  auto refusing = std::make_shared<testing::ScriptedTransport>();
  refusing->FailConnect(base::New("no card"));
  int made = 0;
  // The counter picks the transport: the first call gets the refusing one, each later call a fresh
  // card, so made also tells how many attempts were run.
  const TransportFactory factory = [&](const std::string&) -> std::shared_ptr<card::Transport> {
    if (made++ == 0) return refusing;
    auto se = card::NewDevTransport();
    EXPECT_TRUE(se) << se.error().Message();
    auto card = testing::PKICard::New({.taxcore_url = "https://127.0.0.1:9/sandbox/"}, se ? *se : nullptr);
    EXPECT_TRUE(card) << card.error().Message();
    return *card;
  };
  auto& manager = *manager_;
  RuntimeHolder holder;
  const auto started = std::chrono::steady_clock::now();
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, stores_, factory, Roots());
  // One failed attempt, one pause of 300 ms, then success: two transports made and the third
  // attempt unused. Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(Occurrences(Lines(), "no usable card"), 1) << Lines();
  EXPECT_NE(Lines().find("card ready"), std::string::npos) << Lines();
  EXPECT_NE(Lines().find("card runtime bound"), std::string::npos) << Lines();
  // Kept past the removal so that its ID can be compared with the next session's.
  auto first = manager.Current();
  ASSERT_NE(first, nullptr);

  // A repeated insertion changes nothing.
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, stores_, factory, Roots());
  EXPECT_EQ(made, 2);

  // Take empties the holder, so the runtime is put back for the presence task to find; rt stays as
  // a second owner, to wait on WorkerEnded afterwards.
  auto rt = holder.Take();
  ASSERT_NE(rt, nullptr);
  holder.Set(rt);
  QueuedSource removal({{.Name = "PCD 00", .Present = true, .ATR = {0x3B}}},
                         {{.Type = cardwatch::EventType::CardRemoved, .Reader = "PCD 00", .ATR = {}}});
  watchCardPresence(base::Background(), removal, manager, server_, holder, cfg_, stores_, factory);
  EXPECT_EQ(holder.Take(), nullptr);
  EXPECT_EQ(manager.Current(), nullptr);
  EXPECT_TRUE(rt->WorkerEnded.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(PINDirs().empty());
  EXPECT_EQ(server_->UIStateDocument().CardMode, "");

  // Put back: a new session number.
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, stores_, factory, Roots());
  auto second = manager.Current();
  ASSERT_NE(second, nullptr);
  EXPECT_GT(second->Snapshot().ID, first->Snapshot().ID);
  // The second worker is ended too, before the fixture's server and folder go away.
  if (auto again = holder.Take()) {
    again->unbind(*server_);
    EXPECT_TRUE(again->WorkerEnded.WaitFor(std::chrono::seconds(20)));
  }
}

}  // namespace
}  // namespace mizo::cmd
