/*
 * Checks PIN verification from the request body to the commands that reach the card. A scripted
 * transport forwards commands to a simulated card, answers in its place or fails, and records what
 * was sent, so a test can count the VERIFY PIN commands. The HTTP code, the fiscal log line and
 * the session PIN are then compared with that count. The retry guard keeps its state in a
 * directory, and attempts recorded there affect later ones in the same test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/api/api_fixture_test.h"
#include "internal/secureelement/apdu/apdu.h"
#include "testing/scripted_transport.h"

namespace mizo::api {
namespace {

using namespace std::chrono_literals;
using mizo::testing::ScriptedTransport;
using mizo::testing::ScriptStep;

class APIPIN : public API {
 protected:
  // VERIFY PIN is recognised by its first two bytes, 88 11. The size check comes first so that a
  // shorter command is not read past its end.
  static int Verifies(const ScriptedTransport& t) {
    auto sent = t.Sent();
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const card::Bytes& b) {
      return b.size() > 1 && b[0] == 0x88 && b[1] == 0x11;
    }));
  }
  // Codes travel as a quoted JSON string: 2100 is sent as "2100" with its quotes.
  static void Expect(const testing::ClientResponse& r, int status, std::string_view code) {
    EXPECT_EQ(r.Status, status);
    EXPECT_EQ(r.Body, "\"" + std::string(code) + "\"");
    EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
};

TEST(APIPINParse, BodyForms) {
  // The member name matches in any case. Malformed quoting, as in the text with one quote before
  // and two after, is handled by the raw reading.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pin":"8067"})", "8067"},
      {R"({"PIN":"8067"})", "8067"},
      {R"(  {"Pin":"8067", "other": 1} )", "8067"},
      {R"({"other":"8067"})", ""},
      {R"("8067")", "8067"},
      {"8067", "8067"},
      {" \"8067\" \n", "8067"},
      {"\" 8067\"\"", "8067"},
      {R"({"pin":8067})", R"({"pin":8067})"},  // not a string member: the raw text
      {"", ""},
  };
  for (const auto& [body, pin] : cases) EXPECT_EQ(parsePIN(body), pin) << body;
}

TEST_F(APIPIN, RetryGuardKeepsAWrongPINFromTheCard) {
  Start();
  Expect(Fetch("POST", "/api/v3/pin", {}, R"({"pin":"8067"})"), 400, "1300");
  // With no session the handler returns before the card work, so nothing is written to the fiscal
  // log.
  EXPECT_TRUE(FiscalEvents().empty());

  auto card = Scripted();
  auto session = OpenCard(card);
  ASSERT_TRUE(session);
  int hook_calls = 0;
  std::string hook_pin;
  // The counter shows that the hook runs for the accepted PIN and not for the two failed requests
  // before it.
  Api().SetCardBinding({.OnPINVerified = [&](const std::string& p) {
    ++hook_calls;
    hook_pin = p;
  }});

  Expect(Fetch("POST", "/api/v3/pin", {}, R"({"pin":"1111"})"), 400, "2100");
  Expect(Fetch("POST", "/api/v3/pin", {}, R"({"pin":"1111"})"), 400, "2100");
  EXPECT_EQ(Verifies(*card), 1);  // the second never reached the card
  auto failed = FiscalEvents("PIN_VERIFY_FAILED");
  ASSERT_EQ(failed.size(), 2u);
  // This status word holds no retry count, so the message ends after it.
  EXPECT_EQ(failed[0].Message, "SW=6302");
  EXPECT_EQ(failed[0].ErrorCode, "2100");
  EXPECT_EQ(failed[0].CardUID, "TEST0001");
  EXPECT_EQ(failed[0].Level, "WARN");
  EXPECT_EQ(failed[0].Category, "FISCAL");
  // The guard's refusal has no status word, hence the empty message, though the client sees the
  // same 2100 as before.
  EXPECT_EQ(failed[1].Message, "");
  EXPECT_EQ(failed[1].ErrorCode, "2100");
  EXPECT_FALSE(Api().HasSessionPIN());

  // A different PIN passes the guard even after the failure of 1111, so the count of VERIFY PIN
  // commands goes from 1 to 2.
  Expect(Fetch("POST", "/api/v3/pin", {}, "8067"), 200, "0100");
  EXPECT_EQ(Verifies(*card), 2);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_pin, "8067");
  EXPECT_TRUE(Api().HasSessionPIN());
  auto verified = FiscalEvents("PIN_VERIFIED");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].ErrorCode, "0100");
  EXPECT_EQ(verified[0].CardUID, "TEST0001");
  // The PIN must not appear in a log message, whether the attempt failed or succeeded.
  for (const auto& line : FiscalEvents()) EXPECT_EQ(line.Message.find("8067"), std::string::npos);
}

// A member given twice counts with its later value, whatever its case: the
// card's PIN is 8067.
TEST_F(APIPIN, LaterOfDuplicateMembersIsVerified) {
  Start();
  ASSERT_TRUE(OpenCard(Scripted()));
  // Taking the first value would send 8067 and answer 0100, so the 2100 proves that 2222 was used.
  Expect(Fetch("POST", "/api/v3/pin", {}, R"({"pin":"8067","PIN":"2222"})"), 400, "2100");
  EXPECT_FALSE(Api().HasSessionPIN());
  Expect(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"2222","pin":"8067"})"), 200, "0100");
  EXPECT_TRUE(Api().HasSessionPIN());
}

TEST_F(APIPIN, CardAnswers) {
  // Scripts name these two commands as expected, which also fixes their order: select first, then
  // the count of tries.
  const card::Bytes select = secureelement::apdu::SelectSecureElement();
  const card::Bytes tries = secureelement::apdu::GetPINTriesLeft();
  struct Case {
    std::string name;
    std::vector<ScriptStep> script;  // after the card is open
    std::string code;
    std::string event;
    std::string message;
    // How many VERIFY PIN commands must have been sent; 0 means that the attempt stopped before
    // the PIN left the server.
    int verifies;
  };
  // An answer is data followed by the status word, so 01 90 00 reports one try left. The guard
  // refuses at that count, and at zero the handler itself stops with PIN_CARD_LOCKED. When the
  // lock shows only in the answer to VERIFY PIN, as with 6983 or 63C0, the code is still 2110 but
  // the event is PIN_VERIFY_FAILED.
  const Case cases[] = {
      {"no tries left", {{.expect = select, .forward = true}, {.expect = tries, .answer = {0x00, 0x90, 0x00}}},
       "2110", "PIN_CARD_LOCKED", "", 0},
      {"below the minimum", {{.expect = select, .forward = true}, {.expect = tries, .answer = {0x01, 0x90, 0x00}}},
       "2100", "PIN_VERIFY_FAILED", "", 0},
      {"wrong PIN", {{.expect = select, .forward = true}, {.expect = tries, .forward = true}, {.answer = {0x63, 0xC2}}},
       "2100", "PIN_VERIFY_FAILED", "SW=63C2 retriesRemaining=2", 1},
      {"blocked", {{.expect = select, .forward = true}, {.expect = tries, .forward = true}, {.answer = {0x69, 0x83}}},
       "2110", "PIN_VERIFY_FAILED", "SW=6983", 1},
      {"last try refused", {{.expect = select, .forward = true}, {.expect = tries, .forward = true}, {.answer = {0x63, 0xC0}}},
       "2110", "PIN_VERIFY_FAILED", "SW=63C0 retriesRemaining=0", 1},
      {"select refused", {{.expect = select, .answer = {0x6A, 0x82}}}, "2230", "PIN_VERIFY_FAILED", "SW=6A82", 0},
      {"transport failure", {{.expect = select, .forward = true}, {.expect = tries, .forward = true},
                             {.failure = base::New("reader gone")}},
       "2100", "PIN_VERIFY_FAILED", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same wrong PIN is used in each case, so a shared guard would refuse it after the first
    // recorded failure and the later scripts would not run.
    settings_.PIN.Store.Dir = (dir_ / c.name).string();  // a fresh retry guard
    Rebuild();
    // The fiscal log grows across the cases; this baseline lets each one check that it added
    // exactly one line.
    const std::size_t logged = FiscalEvents().size();
    auto card = Scripted();
    ASSERT_TRUE(OpenCard(card));
    // Steps are pushed after the card is open, so that opening it does not use them up.
    for (const auto& step : c.script) card->Push(step);
    auto w = Call("POST", "/api/v3/pin", R"({"pin":"1234"})");
    EXPECT_EQ(w->code, 400);
    EXPECT_EQ(w->body, "\"" + c.code + "\"");
    EXPECT_EQ(Verifies(*card), c.verifies);
    auto events = FiscalEvents();
    ASSERT_EQ(events.size(), logged + 1);
    EXPECT_EQ(events.back().Event, c.event);
    EXPECT_EQ(events.back().ErrorCode, c.code);
    EXPECT_EQ(events.back().Message, c.message);
    EXPECT_FALSE(Api().HasSessionPIN());
  }
}

TEST_F(APIPIN, AmbiguousAttemptStopsFurtherAttempts) {
  auto card = Scripted();
  auto session = OpenCard(card);
  ASSERT_TRUE(session);
  // Select and the count of tries go through normally. The third command, VERIFY PIN, reaches the
  // card but its answer is lost, so the server cannot know whether a try was spent.
  card->Push({.forward = true}).Push({.forward = true}).ForwardThenFail(base::New("reader gone"));
  EXPECT_EQ(Call("POST", "/api/v3/pin", "8067")->body, "\"2100\"");
  EXPECT_EQ(session->Snapshot().PinState, card::PinState::Ambiguous);

  // The card acted; a new session on it is still refused by the guard.
  auto again = OpenCard(card);
  ASSERT_TRUE(again);
  EXPECT_EQ(Call("POST", "/api/v3/pin", "8067")->body, "\"2100\"");
  // Even the correct PIN is held back: the count stays at one although a second request was made
  // on a fresh session.
  EXPECT_EQ(Verifies(*card), 1);
}

TEST_F(APIPIN, ExchangeOutlivesTheClient) {
  Start();
  auto card = Scripted();
  auto session = OpenCard(card);
  ASSERT_TRUE(session);
  // The VERIFY PIN answer takes its time; the client leaves meanwhile.
  const std::size_t sent_before = card->Sent().size();
  // The three steps stand for select, the count of tries and VERIFY PIN; the last is slow enough
  // for the client to leave before it is answered.
  card->Push({.forward = true}).Push({.forward = true}).Push({.delay = 300ms, .forward = true});
  {
    auto c = testing::TestConn::Dial(addr_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /api/v3/pin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n8067"));
    // Waiting for the third command makes sure that the client leaves during VERIFY PIN and not
    // before it.
    ASSERT_TRUE(card->WaitTransmits(sent_before + 3, 2s));
  }
  // No response can be read any more, so the log is polled instead, 200 times 10 ms or about two
  // seconds at most.
  for (int i = 0; i < 200 && FiscalEvents("PIN_VERIFIED").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(FiscalEvents("PIN_VERIFIED").size(), 1u);
  auto snap = session->Snapshot();
  // Had the client's departure cut the exchange short, the session would not be both connected and
  // verified.
  EXPECT_EQ(snap.TransportState, card::TransportState::Connected);
  EXPECT_EQ(snap.PinState, card::PinState::Verified);
  EXPECT_TRUE(Api().HasSessionPIN());
}

TEST_F(APIPIN, ClientGivingUpEndsOnlyItsGateWait) {
  Start();
  auto card = Scripted();
  ASSERT_TRUE(OpenCard(card));
  const std::size_t sent_before = card->Sent().size();
  // Holding the gate keeps the request waiting before its first card command.
  GateHold hold(*settings_.Gate);
  {
    auto c = testing::TestConn::Dial(addr_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /api/v3/pin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n8067"));
    // Gives the server time to read the request and reach the gate before the connection is reset.
    std::this_thread::sleep_for(100ms);
    c->Reset();  // only a reset tells that the client has gone
  }
  for (int i = 0; i < 200 && FiscalEvents("PIN_VERIFY_FAILED").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The gate is released after the polling, so the failure can only have come from the abandoned
  // wait and not from a turn at the card.
  hold.Release();
  auto failed = FiscalEvents("PIN_VERIFY_FAILED");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ErrorCode, "2100");
  EXPECT_EQ(card->Sent().size(), sent_before);  // nothing reached the card
}

TEST_F(APIPIN, SessionPINBelongsToItsSession) {
  auto card = DevCard();
  auto first = OpenCard(card);
  ASSERT_TRUE(first);
  const auto verify = [&] { return Call("POST", "/api/v3/pin", "8067")->body; };
  ASSERT_EQ(verify(), "\"0100\"");
  // This snapshot is kept to ask for the PIN on behalf of the first session after that session has
  // been replaced.
  const card::SessionSnapshot one = first->Snapshot();
  EXPECT_EQ(ServerPeer::SessionPIN(Api(), one), "8067");

  // The same card opened again is another session: the PIN is not sent to it.
  auto second = OpenCard(card);
  ASSERT_TRUE(second);
  EXPECT_FALSE(Api().HasSessionPIN());
  EXPECT_EQ(ServerPeer::SessionPIN(Api(), one), "");  // forgotten for good

  ASSERT_EQ(verify(), "\"0100\"");
  EXPECT_EQ(ServerPeer::SessionPIN(Api(), one), "");  // an earlier session's view does not disturb it
  EXPECT_TRUE(Api().HasSessionPIN());
  // Closing the session makes its PIN unavailable with no call to ClearSessionPIN.
  ASSERT_TRUE(second->Close(base::Background(), false));
  EXPECT_FALSE(Api().HasSessionPIN());  // the session ended

  ASSERT_TRUE(OpenCard(card));
  ASSERT_EQ(verify(), "\"0100\"");
  ASSERT_TRUE(Api().HasSessionPIN());
  // Here the session is still open and verified, so the clearing alone removes the PIN.
  Api().ClearSessionPIN();
  EXPECT_FALSE(Api().HasSessionPIN());
}

}  // namespace
}  // namespace mizo::api
