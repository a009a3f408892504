/*
 * Exercises the invoice lookup from its card checks to its two sources, the in-memory cache and
 * the store of completed invoices. The tests put responses in place through ServerPeer or the
 * store's Record, set the session's PIN state by hand, then compare the returned JSON byte for
 * byte. A card must be open and its PIN verified before either source is consulted.
 */
#include <gtest/gtest.h>

#include "internal/api/api_fixture_test.h"
#include "internal/card/dev_transport.h"
#include "internal/fiscalization/response.h"

namespace mizo::api {
namespace {

class APILookup : public API {
 protected:
  void OpenCard() {
    auto t = card::NewDevTransport();
    ASSERT_TRUE(t);
    auto s = settings_.Manager->Open(base::Background(), *t);
    ASSERT_TRUE(s);
    session_ = *s;
  }
  fiscalization::FiscalResponse Response(std::string number) {
    fiscalization::FiscalResponse r;
    r.InvoiceNumber = std::move(number);
    r.Messages = "Success";
    return r;
  }
  // The added newline matches what writeJSON sends: "null" goes out as "null\n".
  std::string JSON(const fiscalization::FiscalResponse& r) { return *fiscalization::EncodeFiscalResponse(r) + "\n"; }

  std::shared_ptr<card::Session> session_;
};

TEST_F(APILookup, AnswersFromTheCacheAfterCardChecks) {
  Start();
  EXPECT_EQ(Fetch("GET", "/api/v3/invoices").Body, "\"1300\"");
  EXPECT_EQ(Fetch("GET", "/api/v3/invoices").Status, 400);

  OpenCard();
  ServerPeer::RecordLastInvoice(Api(), "R1", Response("AAAA-AAAA-1"));
  ServerPeer::RecordLastInvoice(Api(), "R2", Response("AAAA-AAAA-2"));
  // R1 is already cached here, so the 1500 shows that the PIN check comes before the cache.
  auto unverified = Fetch("GET", "/api/v3/invoices/R1");
  EXPECT_EQ(unverified.Status, 400);
  EXPECT_EQ(unverified.Body, "\"1500\"");

  session_->SetPinState(card::PinState::Verified);
  struct Case {
    std::string target;
    std::string body;
  };
  // Without an ID the later of the two records, R2, is returned. The route ignores case, the ID
  // does not.
  const Case cases[] = {
      {"/api/v3/invoices", JSON(Response("AAAA-AAAA-2"))},
      {"/api/v3/invoices/R1", JSON(Response("AAAA-AAAA-1"))},
      {"/API/V3/Invoices/R2", JSON(Response("AAAA-AAAA-2"))},
      {"/api/v3/invoices/r1", "null\n"},  // RequestIds keep their case
      {"/api/v3/invoices/unknown", "null\n"},
  };
  for (const Case& c : cases) {
    auto r = Fetch("GET", c.target);
    EXPECT_EQ(r.Status, 200) << c.target;
    EXPECT_EQ(r.Body, c.body) << c.target;
  }
  EXPECT_EQ(Api().LastInvoiceNumber(), "AAAA-AAAA-2");
}

TEST_F(APILookup, CacheIsBounded) {
  // Five responses more than a thousand push R0 out, while the newest, 1004, stays under the empty
  // key.
  for (int i = 0; i < 1005; ++i) ServerPeer::RecordLastInvoice(Api(), "R" + std::to_string(i), Response(std::to_string(i)));
  OpenCard();
  session_->SetPinState(card::PinState::Verified);
  EXPECT_EQ(Call("GET", "/api/v3/invoices/R0")->body, "null\n");
  EXPECT_EQ(Call("GET", "/api/v3/invoices")->body, JSON(Response("1004")));
}

TEST_F(APILookup, FallsBackToTheCardsLastInvoice) {
  settings_.Fiscal.Completed.Layout.Root = dir_.string();
  ASSERT_TRUE(settings_.Fiscal.Completed.Record("TEST0001", "R7", "", Response("TEST0001-TEST0001-7")));
  // The record was written straight to the store, so the cache starts empty and these answers come
  // from disk.
  Start();
  session_ = API::OpenCard(DevCard());
  ASSERT_TRUE(session_);
  session_->SetPinState(card::PinState::Verified);
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v3/invoices", JSON(Response("TEST0001-TEST0001-7"))},
      {"/api/v3/invoices/R7", JSON(Response("TEST0001-TEST0001-7"))},
      {"/api/v3/invoices/r7", "null\n"},
      {"/api/v3/invoices/R8", "null\n"},
  };
  for (const auto& [target, body] : cases) EXPECT_EQ(Fetch("GET", target).Body, body) << target;
  ServerPeer::RecordLastInvoice(Api(), "R9", Response("TEST0001-TEST0001-9"));
  // Once something is cached, the empty key no longer reaches the store, but R7, which was never
  // cached, still does.
  EXPECT_EQ(Fetch("GET", "/api/v3/invoices").Body, JSON(Response("TEST0001-TEST0001-9")));
  EXPECT_EQ(Fetch("GET", "/api/v3/invoices/R7").Body, JSON(Response("TEST0001-TEST0001-7")));
}

}  // namespace
}  // namespace mizo::api
