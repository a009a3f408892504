/*
 * Drives the orchestrator against a simulated card, a cycle store in a temporary directory and
 * FakeTaxCore, with a clock that moves only when a test moves it. A typical test places a cycle
 * with Put, scripts the card's answers, runs a step and compares the outcome with the stored
 * state, the APDUs sent and the ARPs received. Much of it guards one rule: START AUDIT goes out
 * only when it is due, and is not repeated once its result is unknown.
 */
#include "internal/remote/orchestrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/remote/faketaxcore.h"
#include "internal/secureelement/status.h"
#include "testing/scripted_transport.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::remote {
namespace {

namespace poa = proofofaudit;
using mizo::testing::Hex;
using std::chrono::minutes;

constexpr std::string_view kUID = mizo::testing::SimulatedCard::UID;
const card::Bytes kAmountStatus = Hex("88 14 04 00 00");
const card::Bytes kStartAudit = Hex("88 21 04 00 00 00 00");

class POAOrchestration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = std::make_shared<base::Logger>([this](std::string_view line) { log_ += line; });
    orch_.Engine.Store.Layout.Root = dir_.path();
    // The store and the orchestrator read the same clock, so the start times in the cycle file and
    // the spacing and age computed from them lie on one time line.
    orch_.Engine.Store.Now = [this] { return clock_; };
    orch_.Engine.Latches = std::make_shared<poa::AmbiguityLatch>();
    orch_.Engine.Log = log;
    orch_.Client = taxcore_;
    orch_.Now = [this] { return clock_; };
    orch_.Log = log;
    orch_.Gate = card::NewGate();
    // Takes the place of PIN verification and notes who holds the gate. An entry such as "START
    // AUDIT" shows that authentication ran inside that card step.
    orch_.EnsureSEAuth = [this](const base::Context&, card::Session&, const secureelement::CapabilityProfile&) {
      steps_.push_back(card::Holder(orch_.Gate.get()));
      return base::Ok();
    };
  }

  // The next AMOUNT STATUS answers sum and limit.
  void Amounts(std::uint64_t sum, std::uint64_t limit) {
    card::Bytes data;
    for (std::uint64_t v : {sum, limit}) {
      // Each value takes 7 bytes, highest first: 750 is 0x2EE and becomes 00 00 00 00 00 02 EE.
      // Sum, limit and the status word 90 00 make 16 bytes.
      for (int i = 6; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    data.insert(data.end(), {0x90, 0x00});
    card_.reader->Push({.expect = kAmountStatus, .answer = data});
  }
  // Sets the UID itself, so callers leave it out. A failed ASSERT ends only this helper, not the
  // test that called it.
  void Put(poa::Cycle c) {
    c.UID = std::string(kUID);
    ASSERT_TRUE(orch_.Engine.Store.Save(c));
  }
  poa::Cycle Stored() const { return orch_.Engine.Store.Load(kUID).cycle; }
  std::uint64_t SessionID() const { return card_.session->Snapshot().ID; }
  POAOutcome Begin(bool manual = false) {
    return orch_.BeginIfRequired(base::Background(), card_.session.get(), kUID, SessionID(), manual, card_.profile);
  }
  POAOutcome Resubmit() { return orch_.ResubmitAwaiting(base::Background(), kUID, SessionID(), minutes(5)); }
  base::Result<void> Apply(std::string_view uid, std::string_view proof) {
    return orch_.ApplyPOA(base::Background(), card_.session.get(), uid, proof, card_.profile);
  }
  // Takes the simulator's mutex, as FakeTaxCore asks of an owner that reads its fields while it is
  // in use.
  int Proofs() {
    std::lock_guard lock(taxcore_->mu);
    return taxcore_->ProofSubmissions;
  }
  std::vector<std::string> ARPs() {
    std::lock_guard lock(taxcore_->mu);
    return taxcore_->ReceivedARPs;
  }
  bool SentStartAudit() const {
    for (const auto& apdu : card_.reader->Sent()) {
      if (apdu == kStartAudit) return true;
    }
    return false;
  }

  mizo::testing::TempDir dir_{"poa-orch"};
  base::Time clock_ = base::Date(2026, 12, 17, 12, 0, 0, 0, base::Location::UTC());
  mizo::testing::SimulatedCard card_;
  std::shared_ptr<FakeTaxCore> taxcore_ = NewFakeTaxCore();
  POAOrchestrator orch_;
  std::vector<std::string> steps_;  // the gate's holder at each authentication
  std::string log_;
};

TEST_F(POAOrchestration, StatusThreshold) {
  struct Case {
    std::uint64_t sum, limit;
    double threshold;
    bool required;
    double usage;
  };
  // Thresholds 0 and -1 both select the default 0.75, which 749 of 1000 misses and 750 meets. A
  // limit of 0 gives usage 0 and no audit, whatever the sum.
  const std::vector<Case> cases = {
      {749, 1000, 0, false, 0.749}, {750, 1000, 0, true, 0.75},   {1000, 1000, -1, true, 1.0},
      {5, 0, 0, false, 0},          {499, 1000, 0.5, false, 0.499}, {500, 1000, 0.5, true, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sum << "/" << c.limit << " threshold " << c.threshold);
    orch_.Threshold = c.threshold;
    Amounts(c.sum, c.limit);
    auto u = orch_.Status(base::Background(), card_.session.get(), card_.profile);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Sum, c.sum);
    EXPECT_EQ(u->Limit, c.limit);
    EXPECT_EQ(u->Required, c.required);
    EXPECT_DOUBLE_EQ(u->Usage, c.usage);
  }
  EXPECT_EQ(steps_.front(), "AMOUNT STATUS");
  // A null session fails before any card step, so no answer is scripted for it.
  EXPECT_FALSE(orch_.Status(base::Background(), nullptr, card_.profile));
}

TEST_F(POAOrchestration, DueCycleIsStartedAndSubmitted) {
  taxcore_->ProofCommands = {Command{.CommandID = "c1", .Type = 4}};
  Amounts(750, 1000);
  POAOutcome out = Begin();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(out.Started);
  EXPECT_EQ(out.Commands, (std::vector<Command>{Command{.CommandID = "c1", .Type = 4}}));
  EXPECT_EQ(steps_, (std::vector<std::string>{"AMOUNT STATUS", "START AUDIT"}));

  const poa::Cycle c = Stored();
  EXPECT_EQ(c.State, poa::StateAwaitingProof);
  // Sum and Limit were read by AMOUNT STATUS before the cycle existed; they reach the file through
  // the update that follows START AUDIT.
  EXPECT_EQ(c.Sum, 750u);
  EXPECT_EQ(c.Limit, 1000u);
  EXPECT_TRUE(c.StartedAt.Equal(clock_));
  ASSERT_EQ(ARPs().size(), 1u);
  // TaxCore received the very ARP that is in the file, so a later resubmission from the file
  // repeats the same one.
  EXPECT_EQ(ARPs()[0], c.ARP);
  EXPECT_EQ(c.ARP.size(), 348u);
  // A missing line would give npos, the largest value. Two strict comparisons and a last position
  // other than npos therefore show that all three lines exist, in this order.
  const auto started = log_.find("AUDIT_CYCLE_STARTED uid=TEST0001");
  const auto persisted = log_.find("ARP_PERSISTED uid=TEST0001");
  const auto submitted = log_.find("ARP_SUBMITTED uid=TEST0001");
  EXPECT_LT(started, persisted);
  EXPECT_LT(persisted, submitted);
  EXPECT_NE(submitted, std::string::npos) << log_;
}

TEST_F(POAOrchestration, StartIsSpaced) {
  struct Case {
    const char* name;
    std::uint64_t sum;       // of a limit of 1000
    minutes since_previous;  // start of the previous (closed) cycle; 0: never had one
    bool manual;
    bool starts;
  };
  // Sum 950 is usage 0.95 and needs 10 minutes of spacing; 800 is 0.8 and needs 30. The manual
  // cases show that an operator's request overrides the threshold (749 starts) but not the spacing
  // (800 after 12 minutes does not).
  const std::vector<Case> cases = {
      {"below threshold", 749, minutes(0), false, false},
      {"below threshold, manual", 749, minutes(0), true, true},
      {"first cycle", 750, minutes(0), false, true},
      {"near limit, 12 minutes", 950, minutes(12), false, true},
      {"near limit, 9 minutes", 950, minutes(9), false, false},
      {"12 minutes", 800, minutes(12), false, false},
      {"12 minutes, manual", 800, minutes(12), true, false},
      {"30 minutes", 800, minutes(30), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a file the cycle loads as IDLE with no start time, which is the "never had one"
    // case.
    std::filesystem::remove(orch_.Engine.Store.Path(kUID));
    if (c.since_previous > minutes(0)) {
      // A CLOSED cycle passes the state checks, so only its start time can hold back the new one.
      Put({.State = std::string(poa::StateClosed), .StartedAt = clock_.Add(-c.since_previous), .ARP = "old"});
    }
    // Opened anew for each case, because SentStartAudit must not find the START AUDIT of an
    // earlier one.
    card_.Open(1);
    Amounts(c.sum, 1000);
    POAOutcome out = Begin(c.manual);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Started, c.starts);
    EXPECT_EQ(SentStartAudit(), c.starts);
    // Without a start the stored cycle stays as the case left it: CLOSED when one was put there,
    // otherwise IDLE.
    EXPECT_EQ(Stored().State, c.starts ? poa::StateAwaitingProof
                                       : (c.since_previous > minutes(0) ? poa::StateClosed : poa::StateIdle));
  }
}

TEST_F(POAOrchestration, PendingARPIsSubmittedWithoutTheCard) {
  Put({.SessionID = 1, .State = std::string(poa::StateARPPending), .StartedAt = clock_, .ARP = "arp", .Sum = 1,
       .Limit = 2});
  {
    std::lock_guard lock(taxcore_->mu);
    // Hits the first submission only, so the one made through Begin below goes through.
    taxcore_->FailProof = true;
  }
  POAOutcome failed = orch_.ResumePending(base::Background(), kUID, SessionID());
  EXPECT_TRUE(failed.Err);
  EXPECT_TRUE(failed.Attempted);
  EXPECT_EQ(Stored().State, poa::StateARPPending) << "left for the next attempt";

  const std::size_t opened = card_.Sent();
  // No amounts are scripted: BeginIfRequired submits the pending ARP before it would read the
  // card, and the count of sent APDUs must not change.
  POAOutcome out = Begin();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_FALSE(out.Started);
  EXPECT_EQ(card_.Sent(), opened);
  EXPECT_EQ(ARPs(), std::vector<std::string>{"arp"});
  EXPECT_EQ(Stored().State, poa::StateAwaitingProof);

  // Nothing pending any more.
  POAOutcome idle = orch_.ResumePending(base::Background(), kUID, SessionID());
  EXPECT_FALSE(idle.Attempted);
  EXPECT_FALSE(idle.Err);
}

TEST_F(POAOrchestration, AwaitingProofIsResubmittedEveryFiveMinutes) {
  Put({.SessionID = 1, .State = std::string(poa::StateAwaitingProof), .StartedAt = clock_.Add(-minutes(4)),
       .ARP = "arp"});
  struct Step {
    minutes advance;
    bool resubmits;
  };
  // 4 minutes after the start: not yet; at 5: yes; then 4 and 5 minutes
  // after that resubmission.
  const std::vector<Step> steps = {{minutes(0), false}, {minutes(1), true}, {minutes(4), false}, {minutes(1), true}};
  int proofs = 0;
  for (const Step& s : steps) {
    clock_ = clock_.Add(s.advance);
    POAOutcome out = Resubmit();
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Attempted, s.resubmits);
    if (s.resubmits) {
      ++proofs;
      // The resubmission becomes the new reference time and restarts the five minutes.
      EXPECT_TRUE(Stored().LastSubmitAt.Equal(clock_));
    }
    EXPECT_EQ(Proofs(), proofs);
    EXPECT_EQ(Stored().State, poa::StateAwaitingProof);
  }
  // A cycle awaiting its proof is never started anew.
  const std::size_t opened = card_.Sent();
  // Even a manual request returns on the stored state, before AMOUNT STATUS.
  EXPECT_FALSE(Begin(true).Started);
  EXPECT_EQ(card_.Sent(), opened);
}

TEST_F(POAOrchestration, AmbiguousStartIsNeverRepeated) {
  Amounts(800, 1000);
  // AMOUNT STATUS uses the answer queued above, so the failure falls on START AUDIT: the command
  // goes out and its result stays unknown.
  card_.reader->ForwardThenFail(base::New("reader gone"));
  POAOutcome out = Begin();
  ASSERT_NE(base::As<secureelement::AmbiguousCommandError>(out.Err), nullptr) << out.Err.Message();
  EXPECT_FALSE(out.Started);
  EXPECT_EQ(Stored().State, poa::StateAmbiguous);

  // A new card session does not clear the stored AMBIGUOUS state.
  card_.Open(2);
  const std::size_t opened = card_.Sent();
  POAOutcome next = Begin(true);
  EXPECT_FALSE(next.Err);
  EXPECT_EQ(card_.Sent(), opened) << "no APDU at all";
  EXPECT_EQ(Proofs(), 0);
}

TEST_F(POAOrchestration, UnrecordedAmbiguousStartIsLatched) {
  // Only the write step fails, so the file cannot take the AMBIGUOUS state and the latch alone has
  // to carry it.
  orch_.Engine.Store.Fault = [](storage::WriteStep s) {
    return s == storage::WriteStep::Write ? base::New("disk full") : base::Error{};
  };
  Amounts(800, 1000);
  card_.reader->ForwardThenFail(base::New("reader gone"));
  ASSERT_NE(base::As<secureelement::AmbiguousCommandError>(Begin().Err), nullptr);
  EXPECT_EQ(Stored().State, poa::StateIdle) << "the file could not record it";

  orch_.Engine.Store.Fault = nullptr;
  card_.Open(2);
  // Everything else now favours a start: the file says IDLE, the store works again, the amounts
  // are due and the request is manual. Only the latch can stop it.
  Amounts(800, 1000);
  POAOutcome next = Begin(true);
  EXPECT_FALSE(next.Err);
  EXPECT_FALSE(SentStartAudit());
  EXPECT_EQ(Stored().State, poa::StateIdle);
}

TEST_F(POAOrchestration, FaultInACardStepIsAnError) {
  // Before START AUDIT: an error, and the next cycle may start.
  orch_.EnsureSEAuth = [](const base::Context&, card::Session&, const secureelement::CapabilityProfile&)
      -> base::Result<void> { throw std::runtime_error("hook broke"); };
  // The hook throws in the first card step, AMOUNT STATUS. START AUDIT is not reached, so neither
  // is `guarded`, and the card stays unlatched.
  POAOutcome before = Begin(true);
  EXPECT_EQ(before.Err.Message(), "POA: AMOUNT STATUS: hook broke");
  EXPECT_FALSE(orch_.Engine.Latched(kUID));

  // After START AUDIT went out: the card is latched.
  orch_.EnsureSEAuth = nullptr;
  // With the hook gone both card steps reach the card, and the store throws inside Engine.Start.
  // `guarded` latches the card, then doCard turns the exception into the error checked below.
  orch_.Engine.Store.Fault = [](storage::WriteStep) -> base::Error { throw std::runtime_error("disk broke"); };
  Amounts(800, 1000);
  POAOutcome after = Begin();
  EXPECT_EQ(after.Err.Message(), "POA: START AUDIT: disk broke");
  EXPECT_TRUE(SentStartAudit());
  EXPECT_TRUE(orch_.Engine.Latched(kUID));
  EXPECT_NE(log_.find("POA_AMBIGUOUS_NOT_RECORDED uid=TEST0001"), std::string::npos) << log_;
}

TEST_F(POAOrchestration, ApplyPOA) {
  const std::string proof = base::Base64Encode(std::string(256, '\x5A'));

  // Another card's proof: refused before anything is logged or sent.
  const std::size_t opened = card_.Sent();
  auto other = Apply("OTHER001", proof);
  EXPECT_EQ(card_.Sent(), opened);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), R"(POA command owner "OTHER001" does not match inserted card "TEST0001")");
  EXPECT_EQ(log_, "");

  // The right card, but a payload that cannot be decoded. It fails before the card step, which is
  // why steps_ below holds a single END AUDIT.
  auto not_base64 = Apply(kUID, "not base64!");
  ASSERT_FALSE(not_base64);
  EXPECT_TRUE(not_base64.error().Message().starts_with("POA payload is not valid base64: "));

  Put({.SessionID = 1, .State = std::string(poa::StateAwaitingProof), .StartedAt = clock_, .ARP = "arp"});
  // Moves the clock so that EndedAt can be told from StartedAt.
  clock_ = clock_.Add(minutes(3));
  ASSERT_TRUE(Apply(kUID, proof));
  EXPECT_EQ(steps_, std::vector<std::string>{"END AUDIT"});
  // 256 data bytes need the extended length form: 4 header bytes, 3 length bytes and the proof,
  // 263 in all.
  EXPECT_EQ(card_.reader->Sent().back().size(), 7u + 256u);
  EXPECT_EQ(Stored().State, poa::StateClosed);
  EXPECT_TRUE(Stored().EndedAt.Equal(clock_));
  EXPECT_NE(log_.find("END_AUDIT_SUCCESS uid=TEST0001"), std::string::npos);

  // The same proof again: acknowledged, the card untouched.
  const std::size_t sent = card_.Sent();
  ASSERT_TRUE(Apply(kUID, proof));
  EXPECT_EQ(card_.Sent(), sent);
  EXPECT_NE(log_.find("POA_ALREADY_CLOSED uid=TEST0001"), std::string::npos);

  EXPECT_EQ(orch_.ApplyPOA(base::Background(), nullptr, kUID, proof, card_.profile).error().Message(),
            "POA: no card session");
}

TEST_F(POAOrchestration, ApplyPOAReturnsTheCycleErrors) {
  const std::string proof = base::Base64Encode(std::string(256, '\x5A'));
  // No audit was started in this card session.
  Put({.SessionID = 1, .State = std::string(poa::StateAwaitingProof), .StartedAt = clock_, .ARP = "arp"});
  // The stored cycle belongs to session 1, so a proof arriving in session 2 is refused. Opening
  // session 1 again lets the next checks get past this one.
  card_.Open(2);
  EXPECT_EQ(Apply(kUID, proof).error().Message(), "POA card session changed");
  card_.Open(1);
  const std::string short_proof = base::Base64Encode(std::string(10, 'x'));
  EXPECT_TRUE(Apply(kUID, short_proof).error().Message().starts_with("audit proof length"));
  // Here the card itself refuses END AUDIT. The cycle must stay AWAITING_PROOF, so that a later
  // proof can still be applied.
  card_.reader->AnswerSW(0x6306);
  EXPECT_NE(base::As<secureelement::APDUError>(Apply(kUID, proof).error()), nullptr);
  EXPECT_EQ(Stored().State, poa::StateAwaitingProof);
}

}  // namespace
}  // namespace mizo::remote
