/*
 * Exercises the engine against a simulated card and a real cycle file in a temporary directory.
 * The tests bring the file into a state with Start or Put, script the card's next answer where
 * they need a failure, run one step, and then compare the returned cycle, the file and the number
 * of commands sent. That count is what proves a refusal happened before the card was reached. The
 * disk, the clock, the latch and the log are all replaced by the fixture, so failed saves and
 * times can be checked exactly.
 */
#include "internal/proofofaudit/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/secureelement/status.h"
#include "testing/scripted_transport.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::proofofaudit {
namespace {

namespace fs = std::filesystem;
using mizo::testing::Hex;
using mizo::testing::ScriptedTransport;

constexpr std::string_view kUID = mizo::testing::SimulatedCard::UID;

const card::Bytes kStartAudit = Hex("88 21 04 00 00 00 00");

// Holds one engine wired to the fixture's directory, clock and log. The tests share one UID, so
// anything kept per card outside the fixture would carry over from one test to the next.
class POACycle : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Store.Layout.Root = dir_.path();
    // Reads clock_ at each call, so a test that moves clock_ forward changes the times the engine
    // records from then on.
    engine_.Store.Now = [this] { return clock_; };
    // A latch of its own: with the process's latch, the card latched in one test would be refused
    // in those that follow.
    engine_.Latches = std::make_shared<AmbiguityLatch>();
    engine_.Log = std::make_shared<base::Logger>([this](std::string_view line) { log_ += line; });
  }

  void OpenSession(std::uint64_t id) { card_.Open(id); }
  std::size_t Sent() const { return card_.Sent(); }
  // The raw text of the cycle file. A file that cannot be read gives "", so a missing file
  // compares equal before and after a step that must write nothing.
  std::string File() const {
    auto data = base::ReadFile(engine_.Store.Path(kUID));
    return data ? *data : "";
  }
  // Stores a cycle as the starting point of a test. The UID is filled in here, so callers may
  // leave it out. A failed assertion leaves only this helper, not the test that called it.
  void Put(Cycle c) {
    c.UID = std::string(kUID);
    ASSERT_TRUE(engine_.Store.Save(c));
  }
  CycleResult Start() { return engine_.Start(base::Background(), card_.session.get(), card_.profile); }
  // The proof is filler of a chosen length; 256 is the length that End accepts in these tests, and
  // 255 is used to provoke the length error.
  CycleResult End(std::size_t proof_len = 256) {
    const std::vector<std::uint8_t> proof(proof_len, 0x5A);
    return engine_.End(base::Background(), card_.session.get(), proof, card_.profile);
  }

  mizo::testing::TempDir dir_{"poa"};
  // The quarter second is there to show in the file: 250000000 ns is written as "09:30:00.25Z".
  base::Time clock_ = base::Date(2026, 12, 17, 9, 30, 0, 250000000, base::Location::UTC());
  mizo::testing::SimulatedCard card_;
  Engine engine_;
  std::string log_;
};

TEST_F(POACycle, LoadWithoutFileIsIdleAndCreatesNothing) {
  CycleResult r = engine_.Store.Load(kUID);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.cycle, (Cycle{.UID = std::string(kUID), .State = std::string(StateIdle)}));
  // Loading must not create the state directory either, only report IDLE.
  EXPECT_FALSE(fs::exists(dir_.path() + "/state"));
}

// A cycle file that is no regular file is an error, returned at once: a
// FIFO is never waited on, a link never followed.
TEST_F(POACycle, LoadOfWhatIsNoRegularFileIsAnError) {
  const std::string path = engine_.Store.Path(kUID);
  const std::string elsewhere = dir_.path() + "/elsewhere.json";
  // The link's target is a well-formed cycle, so a load that followed the link would succeed with
  // AWAITING_PROOF instead of failing.
  std::ofstream(elsewhere) << R"({"uid":"TEST0001","state":"AWAITING_PROOF"})";
  fs::create_directories(fs::path(path).parent_path());
  for (const bool fifo : {true, false}) {
    // Clears the FIFO of the first round before the link is made; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(path);
    if (fifo) {
      // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
      // load that waited would hang the test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(elsewhere, path);
    }
    CycleResult r = engine_.Store.Load(kUID);
    ASSERT_TRUE(r.Err) << fifo;
    EXPECT_EQ(r.Err.Message(), "open " + path + (fifo ? ": not a regular file" : ": symbolic link, not followed"));
    EXPECT_EQ(r.cycle.State, "");
  }
}

TEST_F(POACycle, StartWritesPendingCycle) {
  CycleResult r = Start();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(card_.reader->Sent().back(), kStartAudit);
  // Base64 turns 3 bytes into 4 characters: 260 bytes are 86 full groups and 2 bytes over, so 87
  // groups or 348 characters, the last group ending in one "=".
  EXPECT_EQ(r.cycle.ARP.size(), 348u);
  EXPECT_EQ(File(), R"({"uid":"TEST0001","sessionId":1,"state":"ARP_PENDING","startedAt":"2026-12-17T09:30:00.25Z",)"
                    R"("lastSubmitAt":"0001-01-01T00:00:00Z","arp":")" +
                        std::string(348 - 4, 'A') + R"(AAA=","endedAt":"0001-01-01T00:00:00Z"})")
      << "260 zero bytes; no sum or limit yet";
  EXPECT_EQ(engine_.Store.Load(kUID).cycle, r.cycle);
}

TEST_F(POACycle, StartOnClosedReplacesTheOldCycle) {
  // Every field that a new cycle must not inherit is given a value here.
  Put({.SessionID = 7, .State = std::string(StateClosed), .StartedAt = clock_.Add(-std::chrono::hours(48)),
       .ARP = "old", .Sum = 900, .Limit = 1000, .EndedAt = clock_.Add(-std::chrono::hours(47))});
  CycleResult r = Start();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.cycle.SessionID, 1u);
  EXPECT_EQ(r.cycle.Sum, 0u);
  EXPECT_EQ(r.cycle.Limit, 0u);
  EXPECT_TRUE(r.cycle.EndedAt.IsZero());
  // A zero sum is left out of the file rather than written as 0.
  EXPECT_EQ(File().find("\"sum\""), std::string::npos);
}

TEST_F(POACycle, StartRefusedWhileACycleIsActive) {
  for (std::string_view state : {StateARPPending, StateAwaitingProof, StateAmbiguous}) {
    SCOPED_TRACE(state);
    Put({.State = std::string(state)});
    const std::size_t before = Sent();
    CycleResult r = Start();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), "POA cycle " + std::string(state) + " already active");
    EXPECT_EQ(r.cycle.State, state);
    EXPECT_EQ(Sent(), before) << "nothing sent to the card";
  }
}

TEST_F(POACycle, CardRefusalWritesNothing) {
  card_.reader->AnswerSW(0x6306);
  CycleResult r = Start();
  ASSERT_TRUE(r.Err);
  auto* apdu = base::As<secureelement::APDUError>(r.Err);
  ASSERT_NE(apdu, nullptr) << r.Err.Message();
  EXPECT_EQ(apdu->SW, 0x6306);
  // The cycle comes back as it was loaded, and without a file that is IDLE; the refusal is not
  // stored as a state.
  EXPECT_EQ(r.cycle.State, StateIdle);
  EXPECT_FALSE(fs::exists(engine_.Store.Path(kUID)));
  EXPECT_FALSE(engine_.Latched(kUID));
}

TEST_F(POACycle, AmbiguousStartIsRecordedAndNeverSentAgain) {
  card_.reader->ForwardThenFail(base::New("reader gone"));
  CycleResult r = Start();
  ASSERT_NE(base::As<secureelement::AmbiguousCommandError>(r.Err), nullptr) << r.Err.Message();
  // Neither an ARP nor a start time is recorded, because the answer that would have given them
  // never arrived.
  EXPECT_EQ(File(), R"({"uid":"TEST0001","sessionId":1,"state":"AMBIGUOUS","startedAt":"0001-01-01T00:00:00Z",)"
                    R"("lastSubmitAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(engine_.Latched(kUID)) << "recorded in the file, no latch needed";

  // A new card session does not lift the ambiguity: the state belongs to the card's file, not to
  // the session.
  OpenSession(2);
  const std::size_t before = Sent();
  EXPECT_EQ(Start().Err.Message(), "POA cycle AMBIGUOUS already active");
  EXPECT_EQ(End().Err.Message(), "POA cannot end from AMBIGUOUS");
  EXPECT_EQ(Sent(), before);
}

TEST_F(POACycle, UnrecordedAmbiguityLatchesTheCard) {
  for (std::string_view step : {"START AUDIT", "END AUDIT"}) {
    SCOPED_TRACE(step);
    // A new latch for each round; the one set by START AUDIT would refuse END AUDIT before it was
    // sent.
    engine_.Latches = std::make_shared<AmbiguityLatch>();
    log_.clear();
    const bool end = step == "END AUDIT";
    // END AUDIT needs a cycle awaiting its proof in session 2, the session opened below, while
    // START AUDIT needs no file at all.
    if (end) Put({.SessionID = 2, .State = std::string(StateAwaitingProof), .ARP = "arp"});
    if (!end) std::filesystem::remove(engine_.Store.Path(kUID));
    OpenSession(2);

    const std::string before = File();
    // Failing at the rename means that the new content never takes the place of the old file, so
    // the file still reads as if the step had not been tried.
    engine_.Store.Fault = [](storage::WriteStep s) {
      return s == storage::WriteStep::Rename ? base::New("disk full") : base::Error{};
    };
    card_.reader->ForwardThenFail(base::New("reader gone"));
    CycleResult r = end ? End() : Start();
    ASSERT_NE(base::As<secureelement::AmbiguousCommandError>(r.Err), nullptr) << r.Err.Message();
    EXPECT_EQ(File(), before) << "the save failed";
    EXPECT_TRUE(engine_.Latched(kUID));
    EXPECT_NE(log_.find("ERROR POA_AMBIGUOUS_NOT_RECORDED uid=TEST0001"), std::string::npos) << log_;

    // The disk is back, the file still allows the step: the latch holds it.
    engine_.Store.Fault = nullptr;
    OpenSession(2);
    const std::size_t sent = Sent();
    // Both commands are refused whichever of them set the latch. After the START AUDIT round the
    // file is still absent, yet End reports the latch and not the IDLE state, because the latch is
    // asked first.
    EXPECT_NE(Start().Err.Message().find("refused until the service restarts"), std::string::npos);
    EXPECT_NE(End().Err.Message().find("refused until the service restarts"), std::string::npos);
    EXPECT_EQ(Sent(), sent);
  }
}

TEST_F(POACycle, MarkARPSubmittedOnlyFromPending) {
  ASSERT_FALSE(Start().Err);
  CycleResult first = engine_.MarkARPSubmitted(kUID);
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.cycle.State, StateAwaitingProof);
  EXPECT_EQ(engine_.Store.Load(kUID).cycle, first.cycle);

  CycleResult second = engine_.MarkARPSubmitted(kUID);
  EXPECT_EQ(second.Err.Message(), "POA cannot submit ARP from AWAITING_PROOF");
  // A refused update returns the stored cycle unchanged.
  EXPECT_EQ(second.cycle, first.cycle);
}

TEST_F(POACycle, End) {
  const Cycle awaiting{.UID = std::string(kUID), .SessionID = 1, .State = std::string(StateAwaitingProof),
                       .StartedAt = clock_, .ARP = "arp", .Sum = 750, .Limit = 1000};
  struct Case {
    const char* name;
    Cycle stored;
    std::uint64_t session;
    std::function<void(ScriptedTransport&)> script;
    std::size_t proof_len;
    // The prefix for "refused" also fits the ambiguous message; want_state tells the two cases
    // apart.
    std::string want_err;  // prefix; empty for success
    std::string want_state;
  };
  Cycle pending = awaiting;
  pending.State = std::string(StateARPPending);
  const std::vector<Case> cases = {
      {"success", awaiting, 1, nullptr, 256, "", std::string(StateClosed)},
      {"not awaiting", pending, 1, nullptr, 256, "POA cannot end from ARP_PENDING", std::string(StateARPPending)},
      {"session changed", awaiting, 2, nullptr, 256, "POA card session changed", std::string(StateAwaitingProof)},
      {"proof length", awaiting, 1, nullptr, 255, "audit proof length 255", std::string(StateAwaitingProof)},
      {"refused", awaiting, 1, [](ScriptedTransport& t) { t.AnswerSW(0x6306); }, 256, "secure element END AUDIT",
       std::string(StateAwaitingProof)},
      {"ambiguous", awaiting, 1, [](ScriptedTransport& t) { t.ForwardThenFail(base::New("gone")); }, 256,
       "secure element END AUDIT outcome is ambiguous", std::string(StateAmbiguous)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.stored);
    OpenSession(c.session);
    if (c.script) c.script(*card_.reader);
    // Moving the clock in each case keeps EndedAt apart from StartedAt, so a cycle closed with the
    // wrong time would show.
    clock_ = clock_.Add(std::chrono::minutes(1));
    CycleResult r = End(c.proof_len);
    if (c.want_err.empty()) {
      ASSERT_FALSE(r.Err) << r.Err.Message();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err.Message().starts_with(c.want_err)) << r.Err.Message();
    }
    // The whole stored cycle is compared, not just its state: apart from State, and EndedAt on
    // success, End must leave the fields as they were, Sum and Limit included.
    Cycle want = c.stored;
    want.State = c.want_state;
    if (want.State == StateClosed) want.EndedAt = clock_;
    EXPECT_EQ(engine_.Store.Load(kUID).cycle, want);
  }
}

TEST_F(POACycle, NoSession) {
  const std::vector<std::uint8_t> proof(256);
  EXPECT_EQ(engine_.Start(base::Background(), nullptr, card_.profile).Err.Message(), "POA: no card session");
  EXPECT_EQ(engine_.End(base::Background(), nullptr, proof, card_.profile).Err.Message(), "POA: no card session");
}

TEST_F(POACycle, CorruptFileIsLeftAndReported) {
  ASSERT_TRUE(base::MkdirAll(dir_.path() + "/state/TEST0001", 0700));
  // JSON cut off in the middle. All three operations must fail on it without sending a command and
  // without replacing the text, which stays there for someone to examine.
  std::ofstream(engine_.Store.Path(kUID)) << "{\"state\":";
  const std::size_t before = Sent();
  EXPECT_TRUE(Start().Err);
  EXPECT_TRUE(End().Err);
  EXPECT_TRUE(engine_.MarkARPSubmitted(kUID).Err);
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(File(), "{\"state\":");
}

}  // namespace
}  // namespace mizo::proofofaudit
