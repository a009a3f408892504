/*
 * Exercises the retry guard at two levels. The PINPolicy tests seed a state through Store, call
 * PermitAuto or Record directly and compare the refusal text or the state left behind. The
 * PINGuardedCard tests run the whole sequence of tries, permit, VERIFY and record against a
 * simulated card behind a scripted transport, so they can also count the commands that went out.
 * Both use one card UID and a fresh temporary folder per test, and the guard's history passes
 * between steps through the store alone.
 */
#include "internal/pin/policy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/card/dev_transport.h"
#include "internal/card/errors.h"
#include "internal/secureelement/apdu/apdu.h"
#include "internal/secureelement/service.h"
#include "testing/scripted_transport.h"

namespace mizo::pin {
namespace {

constexpr std::string_view kUID = "TEST0001";  // the simulated card's UID
constexpr std::string_view kRightPIN = "8067";  // the simulated card's PIN

class PINPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-pin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has filled in the X's of tmpl in place. root_ keeps its own copy of the folder
    // because some tests replace Store or change Dir, and TearDown must still remove the folder
    // made here.
    root_ = policy_.Store.Dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string FileText() const {
    std::ifstream in(policy_.Store.Path(kUID), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A failed Load turns into a marker hash that no expected state holds, so an unreadable file
  // fails the comparison instead of passing for the zero state.
  State Stored() const { return policy_.Store.Load(kUID).value_or(State{.RejectedCandidateHash = "unreadable"}); }
  // Gives the refusal's text, or an empty string when the attempt is permitted, so that one
  // comparison covers both outcomes.
  std::string Refusal(std::string_view pin, std::optional<std::uint8_t> tries) const {
    auto r = policy_.PermitAuto(kUID, pin, tries);
    return r ? "" : r.error().Message();
  }

  std::string root_;
  Policy policy_;
};

// A guarded verification on the simulated card, as the PIN endpoint does it:
// tries, permit, VERIFY PIN, record.
class PINGuardedCard : public PINPolicy {
 protected:
  void SetUp() override {
    PINPolicy::SetUp();
    auto dev = card::NewDevTransport();
    ASSERT_TRUE(dev) << dev.error().Message();
    ASSERT_TRUE((*dev)->Connect(ctx_));  // the script's backing card stays connected
    card_->SetBacking(*dev);
    OpenSession();
  }
  void OpenSession() {
    auto s = card::NewSession(ctx_, 1, card_);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    profile_ = se_.SelectAndVersion(ctx_, *session_).value_or(secureelement::CapabilityProfile{});
    ASSERT_TRUE(profile_.SupportsPinTriesLeft);
  }
  // 99 stands for a failed query; no test expects it, so the failure shows up as a wrong count.
  std::uint8_t Tries() { return se_.PINTriesLeft(ctx_, *session_).value_or(99); }

  // The tries are read before VERIFY, and that earlier count is what Record stores. A failed query
  // or a refusal returns early through the macros, so neither reaches VERIFY or Record. A failed
  // Record is reported as a test failure, but the caller still gets the card's own result.
  base::Result<void> Verify(std::string_view pin) {
    std::optional<std::uint8_t> tries = MIZO_TRY(se_.PINTriesLeft(ctx_, *session_));
    MIZO_TRY_VOID(policy_.PermitAuto(kUID, pin, tries));
    auto verified = se_.VerifyPIN(ctx_, *session_, pin, profile_);
    EXPECT_TRUE(policy_.Record(kUID, pin, tries, verified ? base::Error() : verified.error()));
    return verified;
  }
  std::size_t VerifiesSent() const {
    std::size_t n = 0;
    // The size test comes first so that a one-byte command is not indexed past its end. Each
    // comparison adds 1 or 0, which counts the commands starting with 88 11.
    for (const auto& apdu : card_->Sent()) n += apdu.size() > 1 && apdu[0] == 0x88 && apdu[1] == 0x11;
    return n;
  }

  base::Context ctx_;
  std::shared_ptr<mizo::testing::ScriptedTransport> card_ = std::make_shared<mizo::testing::ScriptedTransport>();
  std::shared_ptr<card::Session> session_;
  secureelement::Service se_;
  secureelement::CapabilityProfile profile_;
};

TEST_F(PINGuardedCard, SuccessWritesTriesAndClearsState) {
  // The seeded hash belongs to 1111, so 1234 is still permitted and its refusal replaces that
  // hash. The right PIN then passes, with 4 read before its VERIFY, and success drops the hash,
  // which leaves only the two members compared below.
  ASSERT_TRUE(policy_.Store.Save(kUID, {.RejectedCandidateHash = CandidateHash(kUID, "1111"), .LastTriesLeft = 5}));
  ASSERT_FALSE(Verify("1234"));  // 5 -> 4 tries
  auto ok = Verify(kRightPIN);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(FileText(), R"({"ambiguous":false,"lastTriesLeft":4})");
}

TEST_F(PINGuardedCard, RejectedPINNeverReachesTheCardAgain) {
  auto first = Verify("1234");
  ASSERT_FALSE(first);
  EXPECT_EQ(session_->Snapshot().PinState, card::PinState::Rejected);
  EXPECT_EQ(Tries(), 4);
  // The stored count is 5 although the card is already at 4, because it was read before the
  // refused VERIFY.
  EXPECT_EQ(Stored(), (State{.RejectedCandidateHash = CandidateHash(kUID, "1234"), .LastTriesLeft = 5}));
  EXPECT_EQ(FileText().find("1234"), std::string::npos);

  auto again = Verify("1234");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrCandidateRejected));
  EXPECT_EQ(again.error().Message(), "PIN policy: candidate was previously rejected");
  // Still the one VERIFY of the first attempt: the second call only queried the tries.
  EXPECT_EQ(VerifiesSent(), 1u);
  EXPECT_EQ(Tries(), 4);  // the card's counter did not move

  EXPECT_TRUE(Verify(kRightPIN)) << "another PIN is permitted";
  // Success removed the refused hash; 4 is the count read before this last VERIFY.
  EXPECT_EQ(Stored(), State{.LastTriesLeft = 4});
}

TEST_F(PINGuardedCard, InMemoryGuardRefusesARejectedPINWithoutAnyFile) {
  // This replaces the whole store, Dir included. root_ still names the temporary folder, which is
  // how the last check can look for stray files there.
  policy_.Store = Store::InMemory();
  ASSERT_FALSE(Verify("1234"));
  auto again = Verify("1234");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrCandidateRejected));
  EXPECT_EQ(VerifiesSent(), 1u);
  EXPECT_TRUE(Verify(kRightPIN));
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(PINGuardedCard, AmbiguousAttemptStopsAutomationUntilFileRemoved) {
  ASSERT_TRUE(policy_.Store.Save(kUID, {.RejectedCandidateHash = CandidateHash(kUID, "1111")}));
  // The card checks the PIN, the answer is lost.
  card_->Answer(mizo::testing::Hex("05"), 0x9000).ForwardThenFail(base::New("reader unplugged"));
  // The tries query consumes the scripted 05, so PermitAuto sees 5 tries; the VERIFY after it
  // reaches the card and then fails in transport. Record therefore sets Ambiguous and keeps the
  // older hash of 1111.
  auto lost = Verify(kRightPIN);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(card::IsAmbiguous(lost.error()));
  EXPECT_EQ(Stored(), (State{.RejectedCandidateHash = CandidateHash(kUID, "1111"), .Ambiguous = true,
                             .LastTriesLeft = 5}));

  OpenSession();  // the transport failure closed the first session
  // Taken after reconnecting, as the baseline that the refused attempts below must not raise.
  const std::size_t sent = VerifiesSent();
  // 2222 was never tried, yet it is refused as well: the doubt belongs to the card, not to one
  // PIN.
  for (std::string_view pin : {kRightPIN, std::string_view("2222")}) {
    auto r = Verify(pin);
    ASSERT_FALSE(r) << pin;
    EXPECT_TRUE(base::Is(r.error(), ErrPriorAmbiguous)) << pin;
    EXPECT_EQ(r.error().Message(), "PIN policy: prior result is ambiguous");
  }
  EXPECT_EQ(VerifiesSent(), sent);

  // The operator clears the doubt by removing the card's file.
  std::filesystem::remove(policy_.Store.Path(kUID));
  // With the file gone Load returns the zero state, so the same PIN is permitted again.
  EXPECT_TRUE(Verify(kRightPIN));
}

// No state is saved in this test, so the ambiguity and hash checks pass and only the tries decide.
// The cases sit on both sides of each limit: with a minimum of 3, 2 tries are refused and 3
// permitted.
TEST_F(PINPolicy, TriesLeftAgainstMinimum) {
  struct Case {
    std::uint8_t minimum;
    std::optional<std::uint8_t> tries;
    std::string_view refusal;  // empty: permitted
  };
  const Case cases[] = {
      // MinimumPINTries 2 as configured.
      {2, 0, "PIN policy: card is blocked"},
      {2, 1, "PIN policy: tries-left safety threshold reached: 1"},
      {2, 2, ""},
      {2, 5, ""},
      {2, std::nullopt, ""},
      // 0 means the default of 2.
      {0, 0, "PIN policy: card is blocked"},
      {0, 1, "PIN policy: tries-left safety threshold reached: 1"},
      {0, 2, ""},
      {3, 2, "PIN policy: tries-left safety threshold reached: 2"},
      {3, 3, ""},
      {3, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    policy_.MinimumTries = c.minimum;
    std::string where = "minimum " + std::to_string(c.minimum) + " tries " +
                        (c.tries ? std::to_string(*c.tries) : std::string("unknown"));
    EXPECT_EQ(Refusal(kRightPIN, c.tries), c.refusal) << where;
  }
  policy_.MinimumTries = 2;
  auto r = policy_.PermitAuto(kUID, kRightPIN, 1);
  // The threshold refusal is wrapped with the count, so it is recognised through base::Is and not
  // by equality.
  EXPECT_TRUE(base::Is(r.error(), ErrTriesThreshold));
  EXPECT_TRUE(base::Is(policy_.PermitAuto(kUID, kRightPIN, 0).error(), ErrCardBlocked));
}

TEST_F(PINPolicy, RefusalOrder) {
  // Every reason to refuse holds at once here, and the steps below take them away one by one, so
  // each message shows which check comes first.
  ASSERT_TRUE(policy_.Store.Save(kUID, {.RejectedCandidateHash = CandidateHash(kUID, "1234"), .Ambiguous = true}));
  EXPECT_EQ(Refusal("1234", 0), "PIN policy: prior result is ambiguous");
  // Save replaces the whole state, so leaving out Ambiguous clears it and the hash check is
  // reached.
  ASSERT_TRUE(policy_.Store.Save(kUID, {.RejectedCandidateHash = CandidateHash(kUID, "1234")}));
  EXPECT_EQ(Refusal("1234", 0), "PIN policy: candidate was previously rejected");
  EXPECT_EQ(Refusal("4321", 0), "PIN policy: card is blocked");
  // The hash is per card: the same PIN on another card is not refused.
  EXPECT_TRUE(policy_.PermitAuto("TEST0002", "1234", 5));
}

// Each case records an attempt with 1234. States seeded with the hash of 1111 therefore show
// whether Record kept the old hash or replaced it.
TEST_F(PINPolicy, RecordOutcomes) {
  const std::string h1111 = CandidateHash(kUID, "1111");
  const std::string h1234 = CandidateHash(kUID, "1234");
  const base::Error refused = base::New("secure element VERIFY PIN failed: SW=63C2");
  struct Case {
    const char* name;
    State before;
    base::Error attempt;
    std::optional<std::uint8_t> tries;
    State after;
  };
  const Case cases[] = {
      {"success clears all", {.RejectedCandidateHash = h1111, .Ambiguous = true, .LastTriesLeft = 3}, {}, 2,
       {.LastTriesLeft = 2}},
      {"success without tries", {.LastTriesLeft = 3}, {}, std::nullopt, {}},
      {"refusal replaces hash", {.RejectedCandidateHash = h1111}, refused, 3,
       {.RejectedCandidateHash = h1234, .LastTriesLeft = 3}},
      {"refusal keeps ambiguity", {.Ambiguous = true}, refused, std::nullopt,
       {.RejectedCandidateHash = h1234, .Ambiguous = true}},
      {"wrapped transport doubt", {.RejectedCandidateHash = h1111},
       base::Wrapf("verify: {}", base::Make<card::AmbiguousError>(base::New("timeout"))), 4,
       {.RejectedCandidateHash = h1111, .Ambiguous = true, .LastTriesLeft = 4}},
      {"ambiguity refusal", {}, base::Wrapf("pki: {}", ErrPriorAmbiguous), 0, {.Ambiguous = true, .LastTriesLeft = 0}},
  };
  for (const Case& c : cases) {
    // Each case overwrites the state left by the one before, so their order does not matter.
    ASSERT_TRUE(policy_.Store.Save(kUID, c.before)) << c.name;
    auto r = policy_.Record(kUID, "1234", c.tries, c.attempt);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Stored(), c.after) << c.name;
  }
}

TEST_F(PINPolicy, UnreadableStateRefusesAndIsNotOverwritten) {
  std::filesystem::create_directories(policy_.Store.Dir + "/pin");
  std::ofstream(policy_.Store.Path(kUID)) << "";  // zero bytes
  EXPECT_EQ(Refusal(kRightPIN, 5), "unexpected end of JSON input");
  // Even a success is not recorded: Record returns Load's error before it reaches Save, which
  // keeps the damaged file as it was.
  EXPECT_FALSE(policy_.Record(kUID, kRightPIN, 5, base::Error()));
  EXPECT_EQ(FileText(), "");
}

TEST_F(PINPolicy, RecordReturnsWriteFailure) {
  // A file where the pin folder belongs: the write cannot create it.
  std::ofstream(policy_.Store.Dir + "/pin") << "x";
  policy_.Store.Dir += "/pin/nested";
  // The state path now runs through a regular file, as DIR/pin/nested/pin/TEST0001.json, where no
  // folder can be made. Only the presence of an error is checked, not its text.
  EXPECT_FALSE(policy_.Record(kUID, kRightPIN, 5, base::Error()));
}

}  // namespace
}  // namespace mizo::pin
