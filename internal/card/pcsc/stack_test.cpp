// The transport and the presence source through the real PC/SC stack: the
// private pcscd of scripts/pcsc-env with its vpcd reader, and a card served
// by testing::VpcdCard. Skipped when that daemon is not running, unless
// MIZO_REQUIRE_TEST_ENVS=1 (`make test`), which makes its absence a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/card/errors.h"
#include "internal/card/manager.h"
#include "internal/card/pcsc/procedure.h"
#include "internal/card/pcsc/presence.h"
#include "internal/card/pcsc/reader.h"
#include "internal/card/pcsc/transport.h"
#include "internal/card/session.h"
#include "internal/cardwatch/cardwatch.h"
#include "testing/scripted_transport.h"
#include "testing/vpcd_card.h"

namespace mizo::card::pcsc {
namespace {

using namespace std::chrono_literals;
using mizo::testing::Hex;
using mizo::testing::ScriptedTransport;
using mizo::testing::VpcdCard;

// vpcd's two slots; cards are served in the first.
const std::string kReader = "Mizo Test PCD 00 00";
const std::string kSecondReader = "Mizo Test PCD 00 01";
// SELECT of file 3F 00: header, Lc 02, two data bytes and no Le.
const Bytes kSelect = Hex("00 A4 04 00 02 3F 00");

// Fixture for the tests that need the running daemon. Each test starts with both readers empty and
// has a trace file of its own, so it can count trace lines from zero.
class PcscStack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = mizo::testing::FindPcscTestEnv();
    if (!env) {
      if (mizo::testing::TestEnvsRequired()) GTEST_FAIL() << env.error().Message();
      GTEST_SKIP() << env.error().Message();
    }
    // The order matters from here on: the socket name has to be set before WaitPresent makes the
    // first PC/SC call of the process.
    env_ = *env;
    // Read once by the PC/SC library, at its first call in the process.
    ::setenv("PCSCLITE_CSOCK_NAME", env_.socket.c_str(), 1);
    // The process id keeps parallel runs apart, the test name keeps the tests of one process
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("mizo-pcsc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    trace_path_ = (dir_ / "apdu.trace").string();
    trace_ = TraceFile::Open(trace_path_);
    ASSERT_TRUE(trace_);
    // The card of an earlier test, in either reader, may still look present
    // until pcscd's next poll.
    ASSERT_TRUE(WaitPresent(false)) << "the reader still holds a card";
    ASSERT_TRUE(mizo::testing::WaitCardPresent(kSecondReader, false)) << "the second reader still holds a card";
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped or failed before setting it; then there is nothing to
    // remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Serves card in the reader and waits until pcscd sees it.
  std::unique_ptr<VpcdCard> Insert(std::shared_ptr<card::Transport> card) {
    // EXPECT is used because the ASSERT macros cannot return from a function with a result. After
    // a failure the test therefore goes on with the object it gets, which it holds for as long as
    // it needs the card.
    auto v = std::make_unique<VpcdCard>(env_.port, std::move(card));
    auto inserted = v->Insert();
    EXPECT_TRUE(inserted) << inserted.error().Message();
    EXPECT_TRUE(WaitPresent(true));
    return v;
  }

  bool WaitPresent(bool want) { return mizo::testing::WaitCardPresent(kReader, want); }

  // Handing over the fixture's trace makes the transport prefer it to the process-wide target, so
  // a test reads back only its own lines.
  std::shared_ptr<Transport> NewTransport() { return New(kReader, {.trace = trace_}); }

  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    std::string text = base::ReadFile(trace_path_).value_or("");
    // Only text that ends in a line feed counts as a line; an unfinished tail is dropped. A file
    // that cannot be read gives no lines.
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(text.substr(pos, nl - pos));
    }
    return lines;
  }

  mizo::testing::PcscTestEnv env_;
  std::filesystem::path dir_;
  std::string trace_path_;
  std::shared_ptr<TraceFile> trace_;
};

// Lists the readers before and after an insertion and then runs one exchange. The expected order
// of the two names is also their sorted order, as ListReaders promises.
TEST_F(PcscStack, ListsReaderAndServesSelectWithT1) {
  auto readers = ListReaders();
  ASSERT_TRUE(readers) << readers.error().Message();
  ASSERT_EQ(readers->size(), 2u);
  EXPECT_EQ((*readers)[0].Name, kReader);
  EXPECT_EQ((*readers)[1].Name, kSecondReader);
  EXPECT_FALSE(CardPresent((*readers)[0]));
  EXPECT_TRUE((*readers)[0].ATR.empty());

  auto card = std::make_shared<ScriptedTransport>();
  // The answer holds 6F 00 as data and 90 00 as status, so no follow-up command is due and the
  // card must see the SELECT alone.
  card->Push({.expect = kSelect, .answer = Hex("6F 00 90 00")});
  auto vpcd = Insert(card);

  // Insert has already waited until pcscd reported the card, so this listing must show it together
  // with its ATR.
  readers = ListReaders();
  ASSERT_TRUE(readers);
  EXPECT_TRUE(CardPresent((*readers)[0]));
  EXPECT_EQ((*readers)[0].ATR, VpcdCard::kDefaultATR);

  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(base::Background()));
  EXPECT_EQ(t->Protocol(), "T=1");
  EXPECT_EQ(t->ReaderName(), kReader);
  EXPECT_EQ(*t->ATR(base::Background()), VpcdCard::kDefaultATR);
  auto resp = t->Transmit(base::Background(), kSelect);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*resp, Hex("6F 00 90 00"));
  EXPECT_EQ(card->Sent(), std::vector<Bytes>{kSelect});
  EXPECT_TRUE(t->Disconnect(base::Background(), false));
  EXPECT_TRUE(t->Disconnect(base::Background(), false)) << "a second Disconnect does nothing";
  // Disconnect took the handle out of the transport, so Transmit fails before anything is sent.
  EXPECT_TRUE(base::Is(t->Transmit(base::Background(), kSelect).error(), ErrNotConnected));
}

// The error must carry a nonzero PC/SC code. ATR then shows that a failed Connect leaves no handle
// behind, since the handle is stored only at its very end.
TEST_F(PcscStack, ConnectWithoutCardFails) {
  auto t = NewTransport();
  auto connected = t->Connect(base::Background());
  ASSERT_FALSE(connected);
  EXPECT_NE(ErrorCode(connected.error()), 0u) << connected.error().Message();
  EXPECT_TRUE(base::Is(t->ATR(base::Background()).error(), ErrNotConnected));
}

// Covers both kinds of procedure bytes. 61 10 announces 16 more bytes, which a GET RESPONSE with
// Le 10 fetches. 6C 20 asks for the same command again with Le 20, so the READ BINARY with Le 00
// is repeated with 20.
TEST_F(PcscStack, ResolvesProcedureBytes) {
  const Bytes data = Hex("00112233445566778899AABBCCDDEEFF");
  auto card = std::make_shared<ScriptedTransport>();
  card->Push({.expect = kSelect, .answer = Hex("61 10")});
  card->Push({.expect = Hex("00 C0 00 00 10"), .answer = Hex("00112233445566778899AABBCCDDEEFF 90 00")});
  card->Push({.expect = Hex("00 B0 00 00 00"), .answer = Hex("6C 20")});
  card->Push({.expect = Hex("00 B0 00 00 20"), .answer = Hex("AB 90 00")});
  // The same 6C 20 status on a command of class 88 is not acted on: no repeat is scripted, and the
  // status comes back as the final response.
  card->Push({.expect = Hex("88 08 00 00 00"), .answer = Hex("6C 20")});
  auto vpcd = Insert(card);
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(base::Background()));

  auto resp = t->Transmit(base::Background(), kSelect);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The 16 data bytes of the GET RESPONSE with its own status behind them; the 61 10 of the first
  // answer does not appear.
  Bytes want = data;
  want.insert(want.end(), {0x90, 0x00});
  EXPECT_EQ(*resp, want);
  EXPECT_EQ(*t->Transmit(base::Background(), Hex("00 B0 00 00 00")), Hex("AB 90 00"));
  EXPECT_EQ(*t->Transmit(base::Background(), Hex("88 08 00 00 00")), Hex("6C 20")) << "proprietary class";
  EXPECT_EQ(card->Remaining(), 0u);

  auto lines = TraceLines();
  // Three Transmit calls give three lines although the card saw five commands; follow-ups appear
  // as further chunks.
  ASSERT_EQ(lines.size(), 3u);
  // The first chunk is the bare 61 10, the second is 16 data bytes plus 2 status bytes.
  // totalRespLen counts the final response only, so it is 18 and not 20.
  EXPECT_NE(lines[0].find(" hdr=[00 A4 04 00] req=00 A4 04 00 02 3F 00 chunks=[2 18] totalRespLen=18 finalSW=9000 "),
            std::string::npos)
      << lines[0];
  // 6C 20 is 2 bytes long, AB 90 00 is 3. The card may return less than the Le of 20 asked for.
  EXPECT_NE(lines[1].find(" chunks=[2 3] totalRespLen=3 finalSW=9000 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" chunks=[2] totalRespLen=2 finalSW=6C20 "), std::string::npos) << lines[2];
}

// Each answer announces one more byte, so the chain would never end by itself. The script holds
// exactly kMaxFollowUps GET RESPONSE answers: with none remaining and 1 + kMaxFollowUps commands
// sent, the transport stops right at the bound, neither earlier nor one command later.
TEST_F(PcscStack, EndlessChainEndsAtBound) {
  auto card = std::make_shared<ScriptedTransport>();
  card->Push({.expect = kSelect, .answer = Hex("61 01")});
  for (int i = 0; i < kMaxFollowUps; ++i) card->Push({.expect = Hex("00 C0 00 00 01"), .answer = Hex("00 61 01")});
  auto vpcd = Insert(card);
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(base::Background()));
  auto resp = t->Transmit(base::Background(), kSelect);
  // The bytes collected until then are not returned; the call as a whole fails.
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "pcsc: GET RESPONSE chain exceeded bound");
  EXPECT_EQ(card->Remaining(), 0u);
  EXPECT_EQ(card->Sent().size(), 1u + kMaxFollowUps);
  // The whole chain shares one trace line, which ends in the error instead of a response.
  auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" err=pcsc: GET RESPONSE chain exceeded bound"), std::string::npos) << lines[0];
}

// Redaction concerns the trace alone: the card must receive the command unchanged, while the file
// must not hold the digits.
TEST_F(PcscStack, TraceRedactsPIN) {
  const Bytes verify = Hex("88 11 00 00 04 31 32 33 34");
  auto card = std::make_shared<ScriptedTransport>();
  card->Push({.expect = verify, .answer = Hex("90 00")});
  // A VERIFY without a body holds no PIN, yet it is redacted too, because class and instruction
  // alone decide. Its line shows Lc=0.
  card->Push({.expect = Hex("00 20 00 80"), .answer = Hex("63 C3")});
  auto vpcd = Insert(card);
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(base::Background()));
  ASSERT_TRUE(t->Transmit(base::Background(), verify));
  // 63 C3 is not a success status, but it is an answer from the card, so Transmit itself succeeds.
  ASSERT_TRUE(t->Transmit(base::Background(), Hex("00 20 00 80")));
  EXPECT_EQ(card->Sent().front(), verify) << "the card got the PIN";

  auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" hdr=[88 11 00 00] req=88 11 00 00 <PIN REDACTED, Lc=4> chunks=[2] "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" req=00 20 00 80 <PIN REDACTED, Lc=0> "), std::string::npos) << lines[1];
  std::string text = *base::ReadFile(trace_path_);
  // Searches the whole file for the digits in spaced and in packed form, so a leak through another
  // field than req would show as well.
  EXPECT_EQ(text.find("31 32 33 34"), std::string::npos);
  EXPECT_EQ(text.find("31323334"), std::string::npos);
}

// The card answers after 2 s, but the caller's context ends after 100 ms. Transmit has to return
// close to that deadline without waiting for the card, and the session must then count as failed.
TEST_F(PcscStack, AbandonedExchangeReturnsAtDeadlineAndFailsSession) {
  auto card = std::make_shared<ScriptedTransport>();
  card->Push({.expect = kSelect, .delay = 2s, .answer = Hex("90 00")});
  auto vpcd = Insert(card);
  auto session = NewSession(base::Background(), 1, NewTransport());
  ASSERT_TRUE(session) << session.error().Message();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = (*session)->Transmit(ctx, kSelect);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::DeadlineExceeded)) << resp.error().Message();
  // The limit leaves 200 ms of slack over the deadline and is still far below the card's 2 s.
  EXPECT_LT(took, 300ms);
  EXPECT_EQ((*session)->Snapshot().TransportState, TransportState::Failed);
  // A failed session refuses further commands with ErrCardRemoved even under a fresh context. The
  // count of one sent command below shows that this one did not reach the card.
  EXPECT_TRUE(base::Is((*session)->Transmit(base::Background(), kSelect).error(), ErrCardRemoved));
  // Closing waits for the abandoned call, which the card still answers.
  EXPECT_TRUE((*session)->Close(base::Background(), false));
  EXPECT_EQ(card->Sent().size(), 1u);
  auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 1u);
  // The very first exchange failed, so there is no chunk, no length and no status word to report.
  EXPECT_NE(lines[0].find(" chunks=[] totalRespLen=0 finalSW= "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" err=context deadline exceeded"), std::string::npos) << lines[0];
}

// The handle was good for one exchange before the card went, so the failure comes from
// SCardTransmit and not from a missing connection.
TEST_F(PcscStack, TransmitAfterRemovalFailsAsCardError) {
  auto card = std::make_shared<ScriptedTransport>();
  card->Push({.expect = kSelect, .answer = Hex("90 00")});
  auto vpcd = Insert(card);
  auto t = NewTransport();
  ASSERT_TRUE(t->Connect(base::Background()));
  ASSERT_TRUE(t->Transmit(base::Background(), kSelect));
  vpcd->Remove();
  // Waits for pcscd to notice the removal, so that the next exchange meets a card already known to
  // be gone.
  ASSERT_TRUE(WaitPresent(false));
  auto resp = t->Transmit(base::Background(), kSelect);
  ASSERT_FALSE(resp);
  const Error* e = base::As<Error>(resp.error());
  ASSERT_NE(e, nullptr) << resp.error().Message();
  EXPECT_EQ(e->Function, "SCardTransmit");
  // Either code tells that the card is gone, and the test does not depend on which one arrives.
  EXPECT_TRUE(e->Code == native::kWarnRemovedCard || e->Code == native::kErrNoSmartcard) << resp.error().Message();
  (void)t->Disconnect(base::Background(), false);  // the handle of a removed card; its release may fail
  // Disconnect clears the stored handle before closing it, so the transport counts as disconnected
  // even when that close failed.
  EXPECT_TRUE(base::Is(t->Transmit(base::Background(), kSelect).error(), ErrNotConnected));
}

// The next events of src, up to n, waiting at most timeout in all.
std::vector<cardwatch::Event> NextEvents(cardwatch::Source& src, std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<cardwatch::Event> out;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  while (out.size() < n) {
    auto ev = src.Events().Receive(ctx);
    // Receive gives nothing at the deadline or once the queue has ended, so fewer than n events
    // may come back. Callers check the size before they index.
    if (!ev) break;
    out.push_back(*ev);
  }
  cancel();
  return out;
}

// The source is created while both readers are empty, so Initial shows two empty slots and every
// event after it stands for a change made by the test.
TEST_F(PcscStack, PresenceReportsInsertionAndRemoval) {
  auto src = NewPresenceSource();
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ((*src)->Initial(),
            (std::vector<cardwatch::ReaderState>{{kReader, false, {}}, {kSecondReader, false, {}}}));

  // Served directly instead of through Insert, which would also wait for the card by listing
  // readers; here the event itself is what the test waits for.
  VpcdCard vpcd(env_.port, std::make_shared<ScriptedTransport>());
  ASSERT_TRUE(vpcd.Insert());
  auto events = NextEvents(**src, 1, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (cardwatch::Event{cardwatch::EventType::CardInserted, kReader, VpcdCard::kDefaultATR}));

  vpcd.Remove();
  events = NextEvents(**src, 1, 5s);
  ASSERT_EQ(events.size(), 1u);
  // A removal names the reader but carries no ATR.
  EXPECT_EQ(events[0], (cardwatch::Event{cardwatch::EventType::CardRemoved, kReader, {}}));
}

TEST_F(PcscStack, PresenceCloseEndsBlockedWait) {
  auto src = NewPresenceSource();
  ASSERT_TRUE(src) << src.error().Message();
  std::this_thread::sleep_for(200ms);  // the watcher now waits in SCardGetStatusChange
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*src)->Close());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  // An empty result alone could also mean that the 5 s ran out; the context not being done rules
  // that out.
  EXPECT_FALSE((*src)->Events().Receive(ctx).has_value());
  EXPECT_FALSE(ctx.Done()) << "the queue ended";
  cancel();
  // Measured from before Close, so it covers both waking the blocked call and ending the queue.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  src->reset();  // joins the supervising thread
}

// The service's presence task in small: Run with a session opened on
// insertion and dropped on removal, through a restart of pcscd.
TEST_F(PcscStack, PresenceSurvivesServiceRestart) {
  auto card = std::make_shared<ScriptedTransport>();
  VpcdCard vpcd(env_.port, card);
  // The card is in place before the source exists, so the first three log entries must come
  // without any change at the reader.
  ASSERT_TRUE(vpcd.Insert());
  ASSERT_TRUE(WaitPresent(true));

  auto src = NewPresenceSource();
  ASSERT_TRUE(src) << src.error().Message();
  Manager manager;
  // Guards log and opened, which the callbacks write while this thread polls log.
  std::mutex mu;
  std::vector<std::string> log;
  int opened = 0;
  cardwatch::Callbacks cb{
      .OnInsert =
          [&](const std::string& reader) {
            // Opens the session before taking the lock, so that connecting to the card does not
            // hold up wait_log.
            auto s = manager.Open(base::Background(), New(reader, {.trace = trace_}));
            std::lock_guard lk(mu);
            if (s) ++opened;
            log.push_back(s ? "opened" : "open failed: " + s.error().Message());
          },
      .OnRemove = [&] { manager.Invalidate(base::Background()); },
      .OnReader = {},
      .OnEvent =
          [&](cardwatch::EventType type, const std::string& reader, const Bytes&) {
            // The second slot's reader events interleave with the first's
            // as the daemon goes and comes; the card's reader tells the order.
            if (reader != kReader) return;
            std::lock_guard lk(mu);
            log.push_back(fmt::format("{} {}", cardwatch::String(type), reader));
          },
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // ctx is copied into the thread; the other locals are shared by reference. The join below ends
  // the callbacks, which is why log and opened are read without the lock afterwards.
  std::thread runner([&, ctx = ctx] { cardwatch::Run(ctx, **src, cb); });
  // Polls for up to 10 s until the log holds at least n entries. The lock belongs to the loop
  // body, so it is released before each pause and the callbacks can get in.
  auto wait_log = [&](std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu);
      if (log.size() >= n) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_log(3));

  // Stopping the daemon must add entries 4 and 5: the card removed first, then its reader
  // disconnected.
  ASSERT_TRUE(env_.Stop());
  EXPECT_TRUE(vpcd.WaitClosed(5s)) << "pcscd's reader closed the card's connection";
  EXPECT_TRUE(wait_log(5));
  ASSERT_TRUE(env_.Start());
  // The card's connection ended with the old daemon, so the card is taken out and inserted again
  // to reach the new one. That brings entries 6 to 8.
  vpcd.Remove();
  ASSERT_TRUE(vpcd.Insert());
  EXPECT_TRUE(wait_log(8));
  cancel();
  runner.join();

  // The exact order matters: a reader is announced before its card, the session opens after the
  // insertion event, and on the way down the card goes before the reader.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "READER_CONNECTED " + kReader, "CARD_INSERTED " + kReader, "opened",
                     "CARD_REMOVED " + kReader, "READER_DISCONNECTED " + kReader,
                     "READER_CONNECTED " + kReader, "CARD_INSERTED " + kReader, "opened"}));
  // One session for each insertion, none opened twice.
  EXPECT_EQ(opened, 2);
  // The card opened again answers through the new daemon.
  card->Push({.expect = kSelect, .answer = Hex("90 00")});
  // The same scripted card stands behind both connections, so the answer pushed just now serves
  // the session opened last.
  ASSERT_NE(manager.Current(), nullptr);
  auto resp = manager.Current()->Transmit(base::Background(), kSelect);
  EXPECT_TRUE(resp) << resp.error().Message();
  manager.Invalidate(base::Background());
}

// Without a PC/SC service: clean errors, and a retry gets the same. In a
// fresh process, as the library reads its socket name once.
TEST(PcscNoService, FailsCleanly) {
  // In this style the child starts the test binary anew, so the PC/SC library in it has not read a
  // socket name yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string sock = (std::filesystem::temp_directory_path() /
                            ("mizo-no-pcscd-" + std::to_string(::getpid())) / "pcscd.comm")
                               .string();
        ::setenv("PCSCLITE_CSOCK_NAME", sock.c_str(), 1);
        bool ok = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
          auto src = NewPresenceSource();
          // The checks are gathered in ok and leave the child as its exit code, which is all that
          // the parent looks at.
          ok = ok && !src && ErrorCode(src.error()) == native::kErrNoService;
          auto readers = ListReaders();
          ok = ok && !readers && ErrorCode(readers.error()) == native::kErrNoService;
          auto t = New("Mizo Test PCD 00 00", {.no_trace = true});
          ok = ok && !t->Connect(base::Background());
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mizo::card::pcsc
