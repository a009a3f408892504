/*
 * Runs the card runtime through its life on simulated cards: a failed build, bind and unbind, a
 * held worker, and opening with a retry followed by removal and reinsertion. The fixture points
 * TMPDIR at a folder of its own, so leftover PIN directories can be counted, and collects log
 * lines to check what was reported. Effects on the API server are read from its status documents.
 * Because unbind does not wait for the worker thread, tests that start one wait on workerEnded
 * before they end.
 */
#include "cmd/mizo/card_runtime.h"

#include <gtest/gtest.h>

#include "cmd/mizo/queued_source_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/mizo/card_presence.h"
#include "internal/card/dev_transport.h"
#include "internal/card/manager.h"
#include "testing/pki_card.h"
#include "testing/scripted_transport.h"
#include "testing/tempdir.h"
#include "testing/test_ca.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

// The mixed-case URLs show that case is ignored, and the empty one that UNKNOWN is kept for a
// missing address.
TEST(CardRuntime, EnvironmentFromTheURL) {
  struct Case {
    std::string url, want;
  };
  for (const auto& c : std::vector<Case>{{"https://api.sandbox.example/", "SANDBOX"},
                                         {"https://DEMO.example/", "SANDBOX"},
                                         {"https://SandBox.example/", "SANDBOX"},
                                         {"https://api.taxcore.example/", "PRODUCTION"},
                                         {"", "UNKNOWN"}}) {
    EXPECT_EQ(environmentName(c.url), c.want) << c.url;
  }
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
int Occurrences(const std::string& s, std::string_view text) {
  int n = 0;
  for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

using testing_source::QueuedSource;

// A PKI card in a session of its own, TMPDIR and the data directory in a
// temporary folder, an API server, and the diagnostic lines captured.
class CardRuntimeTest : public ::testing::Test {
 protected:
  // The environment must be set before a runtime is built, since makePINDir reads TMPDIR and bind
  // reads the hold variable at the time of the call. Clearing the hold variable keeps a value from
  // the developer's shell from changing the result.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? old : "";
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("MIZO_HOLD_REMOTE_WORKER");
    // Lines may come from the worker's thread as well as the test's, hence the lock around the
    // text.
    previous_ = base::SetDefaultLogger(std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_ += line;
    }));
    api::Settings settings;
    settings.Manager = std::make_shared<card::Manager>();
    settings.Gate = card::NewGate();
    settings.Log = fiscallog::Discard();
    settings.DataDir = dir_ / "data";
    settings.Config = remote::ConfigStore{.Layout = {.Root = dir_ / "data"}, .Environment = "sandbox", .OnCorrupt = {}};
    server_ = std::make_shared<api::Server>(settings);
    cfg_.DataDir = dir_ / "data";
    cfg_.Environment = "sandbox";
  }
  void TearDown() override {
    // The capturing logger holds this, so it must be replaced before the fixture is destroyed.
    base::SetDefaultLogger(previous_);
    ::unsetenv("MIZO_HOLD_REMOTE_WORKER");
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }

  // A session on a PKI card whose certificate names url ("" none). The
  // loopback URL with "sandbox" in its path keeps every connection on this
  // machine.
  std::shared_ptr<card::Session> Card(std::string url) {
    // Each card gets a fresh session with the fixed number 7, which the bind test expects to find
    // again in the runtime.
    auto card = testing::PKICard::New({.taxcore_url = std::move(url)});
    EXPECT_TRUE(card) << card.error().Message();
    auto session = card::NewSession(base::Background(), 7, *card);
    EXPECT_TRUE(session) << session.error().Message();
    return *session;
  }
  // Trust anchors through the client's seam: the build embeds none.
  taxcore::CertPool Roots() {
    auto ca = testing::TestCA::New();
    EXPECT_TRUE(ca) << ca.error().Message();
    return taxcore::CertPool{.System = false, .Certs = {ca->Cert()}};
  }
  // Only the applet's AID is filled in, taken from the simulated card's own default so that the
  // two agree.
  secureelement::CapabilityProfile Profile() const {
    secureelement::CapabilityProfile p;
    p.PKIAppletAID = testing::PKICardOptions{}.aid;
    return p;
  }
  // Lists everything in the temporary folder, not just PIN directories, so an empty result proves
  // that nothing at all was left there.
  std::vector<std::string> PINDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  // Returns a copy made under the lock, so a check can search it while other threads go on
  // logging.
  std::string Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Declared first and so destroyed last: the server, whose data directory lies inside, is gone
  // before the folder object.
  testing::TempDir dir_{"mizo-runtime"};
  std::string tmp_, old_tmpdir_;
  std::shared_ptr<api::Server> server_;
  config::Config cfg_;
  std::shared_ptr<base::Logger> previous_;
  std::mutex mu_;
  std::string lines_;  // guarded by mu_
};

// No roots are needed, as the build stops at the missing URL before it makes a client. The empty
// folder shows that the failure path removed the directory created at the start.
TEST_F(CardRuntimeTest, CertificateWithoutTaxCoreURLBuildsNothing) {
  auto rt = buildCardRuntime(base::Background(), Card(""), card::NewGate(), Profile());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "certificate carries no TaxCore URL");
  EXPECT_TRUE(PINDirs().empty());
}

TEST_F(CardRuntimeTest, BindThenUnbind) {
  const std::string url = "https://127.0.0.1:9/sandbox/";
  auto session = Card(url);
  auto rt = buildCardRuntime(base::Background(), session, server_->CardGate(), Profile(), Roots());
  ASSERT_TRUE(rt) << rt.error().Message();
  // A reference into the shared runtime, which stays valid because rt holds it to the end of the
  // test.
  const auto& r = **rt;
  EXPECT_EQ(r.env, "SANDBOX");
  EXPECT_EQ(r.url, url);
  EXPECT_EQ(r.uid, "TEST0001");
  EXPECT_EQ(r.sessionID, 7u);
  // Exactly one directory now, owned by the runtime until unbind.
  ASSERT_EQ(PINDirs().size(), 1u);
  EXPECT_TRUE(PINDirs()[0].starts_with("mizo-pki-pin-"));

  (*rt)->bind(server_, session, nullptr, Profile(), cfg_);
  // Read right after bind, without waiting: the server is given the card's data on the calling
  // thread.
  EXPECT_EQ(server_->UIStateDocument().CardMode, "REAL");
  EXPECT_EQ(server_->UIStateDocument().Environment, "SANDBOX");
  EXPECT_EQ(server_->SDCStatusDocument().TaxCoreAPI, url);
  EXPECT_NE(Lines().find("card runtime bound"), std::string::npos) << Lines();

  (*rt)->unbind(*server_);
  // unbind merely cancels the worker, so its end is awaited with a generous limit. This also keeps
  // the thread from outliving the fixture.
  EXPECT_TRUE((*rt)->workerEnded.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(PINDirs().empty());
  EXPECT_EQ(server_->UIStateDocument().CardMode, "");
  EXPECT_EQ(server_->UIStateDocument().Environment, "");
  EXPECT_EQ(server_->SDCStatusDocument().TaxCoreAPI, "");
  EXPECT_NE(Lines().find("card runtime unbound"), std::string::npos);
}

// With the variable set, bind still publishes the card to the server but creates neither worker
// nor thread.
TEST_F(CardRuntimeTest, HeldWorkerIsNotBuilt) {
  ::setenv("MIZO_HOLD_REMOTE_WORKER", "1", 1);
  auto session = Card("https://127.0.0.1:9/sandbox/");
  auto rt = buildCardRuntime(base::Background(), session, server_->CardGate(), Profile(), Roots());
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->bind(server_, session, nullptr, Profile(), cfg_);
  EXPECT_NE(Lines().find("remote worker HELD (MIZO_HOLD_REMOTE_WORKER=1)"), std::string::npos) << Lines();
  EXPECT_EQ(server_->UIStateDocument().CardMode, "REAL");
  (*rt)->unbind(*server_);
  // No thread was started, so nothing will ever signal the end; waiting on it here would only run
  // into the time limit.
  EXPECT_FALSE((*rt)->workerEnded.Done());
}

// A card whose first opening fails (the reader answers nothing), then the
// simulated secure element behind the PKI applet, removed through the
// presence task's callbacks.
TEST_F(CardRuntimeTest, OpenRetriesAfter300msThenRemovalUnbinds) {
  auto refusing = std::make_shared<testing::ScriptedTransport>();
  refusing->FailConnect(base::New("no card"));
  // Counts the factory's calls, that is the attempts to open the card; the first gets the refusing
  // transport, later ones a working card.
  int made = 0;
  const TransportFactory factory = [&](const std::string&) -> std::shared_ptr<card::Transport> {
    if (made++ == 0) return refusing;
    auto se = card::NewDevTransport();
    EXPECT_TRUE(se) << se.error().Message();
    auto card = testing::PKICard::New({.taxcore_url = "https://127.0.0.1:9/sandbox/"}, se ? *se : nullptr);
    EXPECT_TRUE(card) << card.error().Message();
    return *card;
  };
  auto& manager = *server_->Configured().Manager;
  RuntimeHolder holder;
  // A steady clock, so that a change of the system time cannot disturb the measured wait.
  const auto started = std::chrono::steady_clock::now();
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, factory, Roots());
  // Only a lower bound, so a slow machine cannot fail it. Two transports made means one refusal
  // and one success.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(Occurrences(Lines(), "no usable card"), 1) << Lines();
  EXPECT_NE(Lines().find("card ready"), std::string::npos) << Lines();
  EXPECT_NE(Lines().find("card runtime bound"), std::string::npos) << Lines();
  // Kept for the comparison at the end; the shared pointer holds the first session's data after
  // the manager has let go of it.
  auto first = manager.Current();
  ASSERT_NE(first, nullptr);

  // A repeated insertion changes nothing.
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, factory, Roots());
  // Still two: the second call found the card open and did not ask the factory for another
  // transport.
  EXPECT_EQ(made, 2);

  // Taken out and put straight back, just to keep a handle on the runtime for the checks after the
  // removal.
  auto rt = holder.take();
  ASSERT_NE(rt, nullptr);
  holder.set(rt);
  // The source first reports the reader with its card present, then the removal of that card.
  QueuedSource removal({{.Name = "PCD 00", .Present = true, .ATR = {0x3B}}},
                         {{.Type = cardwatch::EventType::CardRemoved, .Reader = "PCD 00", .ATR = {}}});
  // Runs on the test's own thread, so the checks below see what the removal left behind.
  watchCardPresence(base::Background(), removal, manager, server_, holder, cfg_, factory);
  // An empty holder and no current session show that both sides of the removal were done: the
  // runtime was taken for unbinding and the manager let go of the card.
  EXPECT_EQ(holder.take(), nullptr);
  EXPECT_EQ(manager.Current(), nullptr);
  EXPECT_TRUE(rt->workerEnded.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(PINDirs().empty());
  EXPECT_EQ(server_->UIStateDocument().CardMode, "");

  // Put back: a new session number.
  openRealCard(base::Background(), manager, server_, "PCD 00", holder, cfg_, factory, Roots());
  auto second = manager.Current();
  ASSERT_NE(second, nullptr);
  // A growing number keeps state stored under the old session from being mistaken for the new
  // one's, even though the card's uid is the same.
  EXPECT_GT(second->Snapshot().ID, first->Snapshot().ID);
  // Clean-up for the second runtime: its worker must be cancelled and finished before the
  // fixture's server and logger go away.
  if (auto again = holder.take()) {
    again->unbind(*server_);
    EXPECT_TRUE(again->workerEnded.WaitFor(std::chrono::seconds(20)));
  }
}

}  // namespace
}  // namespace mizo::cmd
