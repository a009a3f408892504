/*
 * Checks the session against a scripted transport that plays back prepared answers, failures and
 * delays and counts the calls it receives. Each test queues its script first, opens a session, and
 * then compares the session's results and snapshots with what the transport saw. The first tests
 * cover opening, single exchanges and closing on one thread. The later ones use threads to show
 * that transactions, Close and snapshots respect the session lock. Several of these rely on short
 * sleeps to let another thread reach the lock.
 */
#include "internal/card/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/card/errors.h"
#include "testing/scripted_transport.h"

namespace mizo::card {
namespace {

using mizo::testing::Hex;
using mizo::testing::ScriptedTransport;
using namespace std::chrono_literals;

// For tests that expect opening to succeed; those about failed opening call NewSession themselves.
std::shared_ptr<Session> Open(const std::shared_ptr<ScriptedTransport>& t, std::uint64_t id = 7) {
  auto s = NewSession(base::Background(), id, t);
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

TEST(CardSession, NewSessionStartsConnected) {
  auto t = std::make_shared<ScriptedTransport>("Reader A", Hex("3B 80 80 01 01"));
  auto s = Open(t, 7);
  SessionSnapshot snap = s->Snapshot();
  EXPECT_EQ(snap.ID, 7u);
  EXPECT_EQ(snap.Reader, "Reader A");
  EXPECT_EQ(snap.ATRBytes, Hex("3B 80 80 01 01"));
  EXPECT_EQ(String(snap.TransportState), "CONNECTED");
  EXPECT_EQ(String(snap.IdentityState), "UNRESOLVED");
  EXPECT_EQ(String(snap.PinState), "UNVERIFIED");
  EXPECT_EQ(String(snap.CertificateState), "VALID");
  EXPECT_EQ(String(snap.FiscalState), "READY");
  // Goes through the fmt formatter in session.h, which must give the same text as String.
  EXPECT_EQ(fmt::format("{}", snap.PinState), "UNVERIFIED");
  EXPECT_TRUE(snap.UID.empty());
  EXPECT_TRUE(snap.CertificateNotAfter.IsZero());
  EXPECT_FALSE(snap.PinTriesLeft.has_value());
  EXPECT_TRUE(snap.LastSuccessfulAPDUAt.IsZero());
  EXPECT_EQ(t->ConnectCalls(), 1);
}

// Covers both steps of opening. The message gains the operation as a prefix, while base::Is must
// still find the original cause beneath it.
TEST(CardSession, NewSessionFailures) {
  auto cause = base::New("reader busy");
  auto t = std::make_shared<ScriptedTransport>();
  t->FailConnect(cause);
  auto r = NewSession(base::Background(), 1, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "card connect: reader busy");
  ASSERT_NE(base::As<Error>(r.error()), nullptr);
  EXPECT_EQ(base::As<Error>(r.error())->Operation, "connect");
  EXPECT_TRUE(base::Is(r.error(), cause));
  // A connection that was never made must not be released.
  EXPECT_EQ(t->DisconnectCalls(), 0);

  auto t2 = std::make_shared<ScriptedTransport>();
  t2->FailATR(cause);
  r = NewSession(base::Background(), 1, t2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "card atr: reader busy");
  EXPECT_EQ(base::As<Error>(r.error())->Operation, "atr");
  EXPECT_EQ(t2->DisconnectCalls(), 1);  // connected, so released again
}

TEST(CardSession, TransmitReturnsAnswerAsReceived) {
  auto t = std::make_shared<ScriptedTransport>();
  // The answer holds four data bytes and then the status word 90 00; the session must hand back
  // all six.
  t->Push({.expect = Hex("88 08 00 00 00"), .answer = Hex("00 00 00 03 90 00")});
  auto s = Open(t);
  const base::Time before = base::Now();
  auto r = s->Transmit(base::Background(), Hex("88 08 00 00 00"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Hex("00 00 00 03 90 00"));
  auto snap = s->Snapshot();
  // Written as not before, rather than after, because both times may be equal when the clock has
  // not advanced between the two readings.
  EXPECT_FALSE(snap.LastSuccessfulAPDUAt.Before(before));
  EXPECT_EQ(snap.TransportState, TransportState::Connected);
}

TEST(CardSession, TransportFailureClosesSession) {
  auto t = std::make_shared<ScriptedTransport>();
  auto cause = base::New("reader unplugged");
  // The second answer is there to stay unused: if the closed session sent anything more, the
  // transport would consume it.
  t->Fail(cause).AnswerSW(0x9000);
  auto s = Open(t);

  auto r = s->Transmit(base::Background(), Hex("88 13 04 00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cause);  // the transport's own error, unwrapped
  EXPECT_EQ(s->Snapshot().TransportState, TransportState::Failed);
  EXPECT_TRUE(s->Snapshot().LastSuccessfulAPDUAt.IsZero());

  // Nothing more reaches the card.
  r = s->Transmit(base::Background(), Hex("88 15 04 00"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCardRemoved));
  EXPECT_EQ(r.error().Message(), "card: card removed");
  bool called = false;
  auto tx = s->WithTransaction(base::Background(), [&](Transaction&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(base::Is(tx.error(), ErrCardRemoved));
  EXPECT_FALSE(called);
  EXPECT_EQ(t->Sent().size(), 1u);
  // One command was sent and one scripted answer is left, so neither the second Transmit nor the
  // refused transaction reached the transport.
  EXPECT_EQ(t->Remaining(), 1u);

  // The connection is still released, once, and Close reports nothing.
  EXPECT_TRUE(s->Close(base::Background(), false));
  EXPECT_TRUE(s->Close(base::Background(), false));
  EXPECT_EQ(t->DisconnectCalls(), 1);
}

TEST(CardSession, AbandonedExchangeIsATransportFailure) {
  auto t = std::make_shared<ScriptedTransport>();
  t->BlockUntilCanceled();
  auto s = Open(t);
  // The script never answers by itself, so the 30 ms deadline is what ends the exchange.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
  auto r = s->Transmit(ctx, Hex("88 13 04 00"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_EQ(s->Snapshot().TransportState, TransportState::Failed);
  // Callers that report the outcome wrap the failure; the kind is found
  // through any further wrapping.
  base::Error reported = base::Wrapf("sign: {}", base::Make<AmbiguousError>(r.error()));
  EXPECT_TRUE(IsAmbiguous(reported));
  EXPECT_TRUE(base::Is(reported, base::DeadlineExceeded));
  // The session returns the plain transport error; it becomes ambiguous only when a caller wraps
  // it in AmbiguousError, as above. An empty error is not ambiguous either.
  EXPECT_FALSE(IsAmbiguous(r.error()));
  EXPECT_FALSE(IsAmbiguous(base::Error()));
}

// Here no exchange has failed before Close, unlike in TransportFailureClosesSession, so this
// covers the path where Close itself ends an open session.
TEST(CardSession, CloseTwiceDisconnectsOnce) {
  auto t = std::make_shared<ScriptedTransport>();
  auto s = Open(t);
  EXPECT_TRUE(s->Close(base::Background(), false));
  EXPECT_EQ(s->Snapshot().TransportState, TransportState::Failed);
  EXPECT_TRUE(s->Close(base::Background(), false));
  EXPECT_EQ(t->DisconnectCalls(), 1);
  auto r = s->Transmit(base::Background(), Hex("00 A4"));
  EXPECT_TRUE(base::Is(r.error(), ErrCardRemoved));
  EXPECT_TRUE(t->Sent().empty());
}

TEST(CardSession, SnapshotIsACopy) {
  auto t = std::make_shared<ScriptedTransport>("R", Hex("3B 01"));
  auto s = Open(t);
  SessionSnapshot snap = s->Snapshot();
  // Changes the copy, while the setters below change the session; neither side may show up in the
  // other.
  snap.ATRBytes[0] = 0xFF;
  s->SetPinState(PinState::Verified);
  s->SetPinTriesLeft(4);
  s->SetSEVersion("3.2.12");
  s->SetIdentityState(IdentityState::Resolved);
  s->SetCertificate({.UID = "TEST0001", .TIN = "100000001", .City = "Beograd",
                     .CertificateState = CertificateState::Expired});
  EXPECT_EQ(snap.PinState, PinState::Unverified);
  EXPECT_EQ(snap.UID, "");

  SessionSnapshot now = s->Snapshot();
  EXPECT_EQ(now.ATRBytes, Hex("3B 01"));
  EXPECT_EQ(now.PinState, PinState::Verified);
  EXPECT_EQ(now.PinTriesLeft, 4);
  EXPECT_EQ(now.SEVersion, "3.2.12");
  EXPECT_EQ(now.IdentityState, IdentityState::Resolved);
  EXPECT_EQ(now.UID, "TEST0001");
  EXPECT_EQ(now.TIN, "100000001");
  EXPECT_EQ(now.City, "Beograd");
  EXPECT_EQ(String(now.CertificateState), "EXPIRED");
}

TEST(CardSession, StateTexts) {
  EXPECT_EQ(String(TransportState::Failed), "FAILED");
  EXPECT_EQ(String(IdentityState::Mismatch), "MISMATCH");
  const std::pair<PinState, std::string_view> pins[] = {
      {PinState::Unverified, "UNVERIFIED"}, {PinState::Verifying, "VERIFYING"}, {PinState::Verified, "VERIFIED"},
      {PinState::Rejected, "REJECTED"},     {PinState::Blocked, "BLOCKED"},     {PinState::Ambiguous, "AMBIGUOUS"},
  };
  for (auto [state, text] : pins) EXPECT_EQ(String(state), text);
  EXPECT_EQ(String(CertificateState::NotYetValid), "NOT_YET_VALID");
}

// Without the lock held throughout, the other thread's 03 could land between 01 and 02. The order
// 01, 02, 03 shows that it had to wait.
TEST(CardSession, TransactionKeepsExchangesTogether) {
  auto t = std::make_shared<ScriptedTransport>();
  t->Push({.delay = 20ms, .answer = Hex("90 00")}).AnswerSW(0x9000).AnswerSW(0x9000);
  auto s = Open(t);

  std::thread other;
  auto r = s->WithTransaction(base::Background(), [&](Transaction& tx) -> base::Result<void> {
    MIZO_TRY(tx.Transmit(base::Background(), Hex("01")));
    // Another task's exchange must wait for the transaction to end.
    other = std::thread([&] { (void)s->Transmit(base::Background(), Hex("03")); });
    // Gives the other thread time to reach the session lock. If it starts later than that, the
    // order still holds, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(10ms);
    MIZO_TRY(tx.Transmit(base::Background(), Hex("02")));
    return base::Ok();
  });
  // Joined only after WithTransaction returns: the thread needs the session lock to finish, so
  // joining inside the function would deadlock.
  other.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(t->Sent(), (std::vector<Bytes>{Hex("01"), Hex("02"), Hex("03")}));
}

// The first exchange succeeds and the second fails. MIZO_TRY leaves the function with that error,
// which must come back unchanged and must have closed the session, just as with a single Transmit.
TEST(CardSession, TransactionFailureClosesSession) {
  auto t = std::make_shared<ScriptedTransport>();
  auto cause = base::New("gone");
  t->AnswerSW(0x9000).Fail(cause);
  auto s = Open(t);
  auto r = s->WithTransaction(base::Background(), [&](Transaction& tx) -> base::Result<void> {
    MIZO_TRY(tx.Transmit(base::Background(), Hex("01")));
    MIZO_TRY(tx.Transmit(base::Background(), Hex("02")));
    return base::Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cause);
  EXPECT_EQ(s->Snapshot().TransportState, TransportState::Failed);
}

TEST(CardSession, CloseWaitsForExchangeInProgress) {
  auto t = std::make_shared<ScriptedTransport>();
  t->BlockUntilCanceled();
  auto s = Open(t);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<Bytes> sent;
  std::thread worker([&, ctx = ctx] { sent = s->Transmit(ctx, Hex("88 13 04 00")); });
  // Makes sure that the worker's exchange has reached the transport, and so holds the session
  // lock, before the closer starts. Otherwise Close could win the lock and the exchange would be
  // refused.
  ASSERT_TRUE(t->WaitTransmits(1, 5s));
  std::thread closer([&] { EXPECT_TRUE(s->Close(base::Background(), false)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t->DisconnectCalls(), 0);  // still waiting for the exchange
  // Ends the blocked exchange, which releases the lock and lets Close go on to disconnect.
  cancel();
  worker.join();
  closer.join();
  // Read only after the join, since the worker writes sent without a lock.
  EXPECT_TRUE(base::Is(sent.error(), base::Canceled));
  EXPECT_EQ(t->DisconnectCalls(), 1);
}

// Four threads of 50 exchanges use up exactly the 200 scripted answers. Setters and snapshots run
// in between, so they compete for the same lock.
TEST(CardSession, ConcurrentReadersAndExchanges) {
  auto t = std::make_shared<ScriptedTransport>();
  for (int i = 0; i < 200; ++i) t->AnswerSW(0x9000);
  auto s = Open(t);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(s->Transmit(base::Background(), Hex("00")));
        s->SetPinState(i % 2 ? PinState::Verified : PinState::Verifying);
        (void)s->Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->Sent().size(), 200u);
}

}  // namespace
}  // namespace mizo::card
