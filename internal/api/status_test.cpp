/*
 * Checks the status document, the environment parameters and the attention endpoint, from the pure
 * status code table up to whole HTTP answers. The endpoint tests build on a fixture with a
 * scripted card: a test opens a session, sets its PIN state directly, pushes card answers and then
 * compares the JSON with golden files or single members. The count of answers left in the script
 * tells whether a request talked to the card. Several tests change one session or setting step by
 * step, so the order of their steps matters.
 */
#include "internal/api/status.h"

#include <gtest/gtest.h>

#include "internal/api/documents_fixture_test.h"
#include "internal/fiscalization/response.h"
#include "internal/secureelement/apdu/apdu.h"

namespace mizo::api {
namespace {

using mizo::testing::Hex;

// The table pairs flags that exclude each other in practice with those that occur, to pin down
// which one wins: an audit flag on an unverified card, for instance, adds no "1400".
TEST(SDCStatus, GeneralStatusCodes) {
  struct Case {
    bool connected, verified, audit;
    std::string storage;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, false, false, "NORMAL", {"1300"}},
      {false, true, true, "", {"1300"}},  // a verified PIN of a card that is gone
      {true, false, false, "NORMAL", {"1500"}},
      {true, false, true, "NORMAL", {"1500"}},
      {true, true, false, "NORMAL", {"0100"}},
      {true, true, true, "NORMAL", {"0100", "1400"}},
      {true, true, false, "LOW", {"0100", "1100"}},
      {true, true, true, "CRITICAL", {"0100", "1400", "1100"}},
      {false, false, false, "NO_SPACE", {"1300", "1100"}},
      {true, false, false, "", {"1500"}},  // storage unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeneralStatusCodes(c.connected, c.verified, c.audit, c.storage), c.want)
        << c.connected << c.verified << c.audit << " " << c.storage;
  }
}

class StatusEndpoint : public Documents {
 protected:
  // A verified card that answers AMOUNT STATUS from the script first.
  std::shared_ptr<mizo::testing::ScriptedTransport> VerifiedCard() {
    auto t = Scripted();
    session_ = OpenCard(t);
    // The state is set without a PIN exchange, so the script holds nothing but the answers a test
    // pushes for AMOUNT STATUS.
    session_->SetPinState(card::PinState::Verified);
    return t;
  }
  // Kept in the fixture so that the session outlives VerifiedCard, which returns only the
  // transport.
  std::shared_ptr<card::Session> session_;
};

TEST_F(StatusEndpoint, WithoutCard) {
  auto w = Call("GET", "/api/v3/status");
  EXPECT_EQ(w->code, 200);
  EXPECT_EQ(w->sent_header.Get("Content-Type"), "application/json");
  // The golden file fixes the full text, so a change in the order or the presence of keys fails
  // here too.
  ExpectGolden("status_no_card.json", w->body);
}

TEST_F(StatusEndpoint, CardBeforeAndAfterPIN) {
  // Seeded before the first request, so that both golden files show tax rates and differ by what
  // the PIN state changes.
  SeedTaxRates();
  auto session = Card();
  ExpectGolden("status_pin_required.json", Get("/api/v3/status"));
  session->SetPinState(card::PinState::Verified);
  // The capability profile is unknown: the amount status is not read.
  ExpectGolden("status_ready.json", Get("/api/v3/status"));
}

TEST_F(StatusEndpoint, AuditRequiredFromThreeQuartersOfTheLimit) {
  struct Case {
    // The numbers are big-endian: 02 EE is 750 and 03 E8 is 1000, while 90 00 at the end is the
    // success status word. A refusal consists of the status word alone.
    const char* answer;  // amount and limit (7 bytes each), status word
    bool audit;
    std::vector<std::string> gsc;
  };
  const Case cases[] = {
      {"00 00 00 00 00 02 EE 00 00 00 00 00 03 E8 90 00", true, {"0100", "1400"}},  // 750 of 1000
      {"00 00 00 00 00 02 ED 00 00 00 00 00 03 E8 90 00", false, {"0100"}},         // 749 of 1000
      {"00 00 00 00 00 02 EE 00 00 00 00 00 00 00 90 00", false, {"0100"}},         // limit 0
      {"6A 82", false, {"0100"}},                                                  // refused
  };
  auto t = VerifiedCard();
  // All cases share one session. Each pushes exactly one answer and must use it up, or the next
  // case would read the wrong one.
  for (const Case& c : cases) {
    // The expected command makes the script check what was sent as well as supply the answer.
    t->Push({.expect = secureelement::apdu::AmountStatus(), .answer = Hex(c.answer)});
    auto doc = Parse(Get("/api/v3/status"));
    EXPECT_EQ(doc.Find("auditRequired")->Bool(), c.audit) << c.answer;
    std::vector<std::string> gsc;
    ASSERT_TRUE(base::json::Decode(*doc.Find("gsc"), &gsc));
    EXPECT_EQ(gsc, c.gsc) << c.answer;
    // Zero left proves that the card was asked, so a false flag comes from the amounts or the
    // refusal and not from a skipped exchange.
    EXPECT_EQ(t->Remaining(), 0u) << c.answer;
  }
}

TEST_F(StatusEndpoint, AuditRequiredWithStorageLow) {
  SeedTaxRates();
  auto t = VerifiedCard();
  // Amount and limit are both 1000, well past the threshold of 750, so "1400" is due.
  t->Push({.answer = Hex("00 00 00 00 00 03 E8 00 00 00 00 00 03 E8 90 00")});
  // This much free space counts as low storage, which adds "1100" after the audit code.
  free_bytes_ = 2 * Documents::kGiB;
  ExpectGolden("status_audit_required.json", Get("/api/v3/status"));
}

TEST_F(StatusEndpoint, AmountStatusOnlyWhenTheGateIsFreeAndTheProfileKnown) {
  auto t = VerifiedCard();
  // These amounts would make an audit due if they were read, so a false flag below shows that the
  // card was left alone.
  const char* due = "00 00 00 00 00 03 E8 00 00 00 00 00 03 E8 90 00";
  t->Push({.answer = Hex(due)});
  {
    // The hold ends with this block. The check after it must run with a free gate, so that the
    // unknown profile is the only reason left to skip the card.
    GateHold hold(*settings_.Gate);
    auto doc = Parse(Get("/api/v3/status"));
    EXPECT_FALSE(doc.Find("auditRequired")->Bool());
    EXPECT_EQ(t->Remaining(), 1u) << "no card command while the gate is held";
  }
  // An empty profile fails the major version test in the status code, so no exchange is tried
  // although the gate is free.
  Api().SetProfile({});
  EXPECT_FALSE(Parse(Get("/api/v3/status")).Find("auditRequired")->Bool());
  EXPECT_EQ(t->Remaining(), 1u) << "no card command with an unknown profile";
}

TEST_F(StatusEndpoint, SessionStatesAndStoredFiles) {
  auto session = Card();
  session->SetPinState(card::PinState::Verified);
  // No tax-rate file: no list at all.
  auto doc = Parse(Get("/api/v3/status"));
  EXPECT_EQ(doc.Find("allTaxRates")->Raw(), "null");
  EXPECT_EQ(doc.Find("currentTaxRates")->Raw(), "null");
  // Groups that all start later: the list, none in force.
  tax::Group later;
  // One hour after the test's clock: the group is stored and listed but not yet in force.
  later.ValidFrom = now_.Add(base::Hour);
  later.GroupID = 2;
  later.Categories = {{"VAT", tax::TaxOnNet, {{"A", *tax::ParseRate("20")}}, 1}};
  // The UID and the environment have to match those of the session and the settings, or the status
  // request would look for another file.
  ASSERT_TRUE(settings_.Fiscal.Rates.Save("TEST0001", "sandbox", {later}));
  doc = Parse(Get("/api/v3/status"));
  ASSERT_TRUE(doc.Find("allTaxRates")->IsArray());
  EXPECT_EQ(doc.Find("allTaxRates")->Items().size(), 1u);
  EXPECT_EQ(doc.Find("currentTaxRates")->Raw(), "null");
  // The stored TaxCore configuration names the API; the card's last
  // invoice stands in until this run has answered one.
  ASSERT_TRUE(settings_.Config.Save(
      "TEST0001", {.TaxCoreConfiguration = R"({"endpoints":{"taxCoreApi":"https://api.example/"}})"}));
  fiscalization::FiscalResponse last;
  last.InvoiceNumber = "TEST0001-TEST0001-7";
  // The stored invoice has to be checked before RecordLastInvoice is called: once this run has a
  // number of its own, the store is no longer consulted.
  ASSERT_TRUE(settings_.Fiscal.Completed.Record("TEST0001", "R7", "", last));
  doc = Parse(Get("/api/v3/status"));
  EXPECT_EQ(doc.Find("taxCoreApi")->Str(), "https://api.example/");
  EXPECT_EQ(doc.Find("lastInvoiceNumber")->Str(), "TEST0001-TEST0001-7");
  last.InvoiceNumber = "TEST0001-TEST0001-9";
  ServerPeer::RecordLastInvoice(Api(), "R9", last);
  // The store still holds number 7, so getting 9 proves that the invoice of this run takes
  // precedence.
  EXPECT_EQ(Parse(Get("/api/v3/status")).Find("lastInvoiceNumber")->Str(), "TEST0001-TEST0001-9");
  // A card whose connection failed: its verified PIN no longer counts.
  ASSERT_TRUE(session->Close(base::Background(), false));
  doc = Parse(Get("/api/v3/status"));
  // The closed session keeps its verified PIN state, so no PIN is asked for even though the code
  // is "1300".
  EXPECT_FALSE(doc.Find("isPinRequired")->Bool());
  EXPECT_EQ(doc.Find("gsc")->Raw(), R"(["1300"])");
  // Storage running low is added to any state.
  free_bytes_ = 2 * Documents::kGiB;
  EXPECT_EQ(Parse(Get("/api/v3/status")).Find("gsc")->Raw(), R"(["1300","1100"])");
}

TEST_F(StatusEndpoint, EnvironmentParameters) {
  // Three states are tried in turn: no card, a card waiting for its PIN, and a verified card
  // without a stored configuration. The refusals are JSON strings, hence the quotes within the
  // body.
  auto no_card = Call("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(no_card->code, 400);
  EXPECT_EQ(no_card->body, "\"1300\"");
  auto session = Card();
  auto unverified = Call("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(unverified->code, 400);
  EXPECT_EQ(unverified->body, "\"1500\"");
  session->SetPinState(card::PinState::Verified);
  auto empty = Call("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(empty->code, 200);
  // The newline comes from writeJSON; the stored document further down is sent without one.
  EXPECT_EQ(empty->body, "{}\n");
  EXPECT_EQ(empty->sent_header.Get("Content-Type"), "application/json");
  // TaxCore's document goes out as stored, byte for byte.
  ASSERT_TRUE(settings_.Config.Save(
      "TEST0001", {.TaxCoreConfiguration = R"({ "endpoints" : {"taxCoreApi":"https://api.example/"}, "x":1.50 })"}));
  // Saving drops the spaces between tokens but keeps 1.50 as written, so the answer is compared
  // with the loaded text rather than with the literal passed to Save.
  auto stored = settings_.Config.Load("TEST0001");
  ASSERT_TRUE(stored);
  auto full = Call("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(full->code, 200);
  EXPECT_EQ(full->body, stored->TaxCoreConfiguration);
  EXPECT_EQ(full->body, R"({"endpoints":{"taxCoreApi":"https://api.example/"},"x":1.50})");
  EXPECT_EQ(full->sent_header.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(StatusEndpoint, AttentionIsLogged) {
  // A running server is used here, so the missing content type is checked on the answer a client
  // receives.
  Start();
  auto r = Fetch("GET", "/api/v3/attention");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
  EXPECT_FALSE(r.Headers.Has("Content-Type"));
  auto events = FiscalEvents("ATTENTION");
  // Exactly one event: the request must be logged once, not once per layer.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "INFO");
  EXPECT_EQ(events[0].Category, "OPERATIONAL");
  EXPECT_EQ(events[0].Message, "");
}

}  // namespace
}  // namespace mizo::api
