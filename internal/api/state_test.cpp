/*
 * Requests the state document through the API and compares it with golden files or single keys,
 * after arranging the card session, PIN guard, data directory and clock. The tests change `now_`
 * and `free_bytes_` instead of waiting or filling a disk. The clock tests depend on the order of
 * requests, because each state request feeds the monitor while the operator document only reads
 * it.
 */
#include "internal/api/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/documents_fixture_test.h"
#include "internal/pin/store.h"

namespace mizo::api {
namespace {

class StateDocument : public Documents {};

// With these settings cleared, the version falls back to "M1.1-dev", the uptime has zero length,
// and the storage, recovery and timeSync groups are left out.
TEST_F(StateDocument, NoCard) {
  settings_.ClockMon = nullptr;
  settings_.DataDir.clear();
  settings_.Version.clear();
  settings_.StartedAt = {};
  auto w = Call("GET", "/api/v3/state");
  EXPECT_EQ(w->code, 200);
  EXPECT_EQ(w->sent_header.Get("Content-Type"), "application/json");
  ExpectGolden("state_no_card.json", w->body);
}

TEST_F(StateDocument, FakeCard) {
  settings_.FakeMode = true;
  auto session = Card();
  session->SetPinState(card::PinState::Verified);
  fiscalization::FiscalResponse last;
  last.InvoiceNumber = "TEST0001-TEST0001-7";
  ASSERT_TRUE(settings_.Fiscal.Completed.Record("TEST0001", "R7", "", last));
  Api().SetReady(true);
  // The count of -1 exercises the floor of 0 for ambiguousOperations.
  Api().RecordReconciliation(now_.Add(-3 * base::Minute), -1);
  ExpectGolden("state_fake_card.json", Get("/api/v3/state"));
}

TEST_F(StateDocument, RecoveryAndStorageCritical) {
  Card()->SetPinState(card::PinState::Verified);
  const std::filesystem::path quarantine = dir_ / "quarantine" / "TEST0001";
  std::filesystem::create_directories(quarantine);
  for (const char* name : {"a.json", "b.json"}) std::ofstream(quarantine / name) << "{}";
  std::filesystem::create_directories(dir_ / "intents");
  std::ofstream(dir_ / "intents" / "TEST0001.json") << "{}";
  // Half a GiB is reported as free, whatever the real disk holds.
  free_bytes_ = Documents::kGiB / 2;
  Api().SetReady(true);
  Api().RecordReconciliation(now_.Add(-3 * base::Minute), 1);
  ExpectGolden("state_recovery_storage_critical.json", Get("/api/v3/state"));
}

TEST_F(StateDocument, CardStates) {
  auto session = Card({0x3B, 0x8F});
  auto doc = Parse(Get("/api/v3/state"));
  EXPECT_EQ(doc.Find("atr")->Str(), "3b8f");
  EXPECT_FALSE(doc.Find("pinRejected")->Bool());
  EXPECT_FALSE(doc.Find("pinBlocked")->Bool());
  // The PIN guard remembers a refused PIN while the session waits for one.
  ASSERT_TRUE(settings_.PIN.Store.Save("TEST0001", {.RejectedCandidateHash = pin::CandidateHash("TEST0001", "1111"),
                                                    .Ambiguous = true}));
  doc = Parse(Get("/api/v3/state"));
  // Saving the guard does not touch the session, so its PIN state is unchanged while the flags
  // already follow the store.
  EXPECT_EQ(doc.Find("pinState")->Str(), "UNVERIFIED");
  EXPECT_TRUE(doc.Find("pinRejected")->Bool());
  EXPECT_TRUE(doc.Find("pinAmbiguous")->Bool());
  session->SetPinState(card::PinState::Blocked);
  doc = Parse(Get("/api/v3/state"));
  EXPECT_EQ(doc.Find("pinState")->Str(), "BLOCKED");
  EXPECT_TRUE(doc.Find("pinBlocked")->Bool());
  // The gate's holder and the modes of a bound runtime.
  GateHold hold(*settings_.Gate);
  Api().SetCardBinding({.CardMode = "REAL", .TaxCoreMode = "FAKE", .Environment = "SANDBOX"});
  doc = Parse(Get("/api/v3/state"));
  EXPECT_EQ(doc.Find("currentOperation")->Str(), "CARD INSPECT");
  EXPECT_EQ(doc.Find("cardMode")->Str(), "REAL");
  EXPECT_EQ(doc.Find("taxCoreMode")->Str(), "FAKE");
}

TEST_F(StateDocument, ClockSteppedBackFeedsTheMonitor) {
  Api().SetReady(true);
  const base::json::Value first_doc = Parse(Get("/api/v3/state"));
  const base::json::Value* first = first_doc.Find("timeSync");
  EXPECT_EQ(first->Raw(), R"({"state":"SYNCED","now":"2026-03-01T10:00:00Z"})");
  // The operator document shows the monitor without feeding it.
  now_ = now_.Add(-2 * base::Second - base::Millisecond);
  // The clock has already moved back, but no state request has observed it yet.
  EXPECT_EQ(Parse(Get("/api/v3/ui")).Find("timeSync")->Str(), "SYNCED");
  const base::json::Value second_doc = Parse(Get("/api/v3/state"));
  const base::json::Value* second = second_doc.Find("timeSync");
  // The step is 2 s plus 1 ms, hence 2001.
  EXPECT_EQ(second->Raw(),
            R"({"state":"STEPPED_BACK","now":"2026-03-01T09:59:57.999Z","backwardSteps":1,"lastBackwardJumpMs":2001})");
  // Moving an hour ahead, past the first observed time, does not clear the stepped-back state.
  now_ = now_.Add(base::Hour);
  EXPECT_EQ(Parse(Get("/api/v3/ui")).Find("timeSync")->Str(), "STEPPED_BACK");
  EXPECT_EQ(Parse(Get("/api/v3/state")).Find("timeSync")->Find("state")->Str(), "STEPPED_BACK");
}

// A step of exactly 2000 ms is still tolerated, whereas 2001 ms counts. The reported time follows
// the clock back all the same, and the zero step figures are omitted.
TEST_F(StateDocument, WithinTheToleranceIsNoStep) {
  (void)Get("/api/v3/state");
  now_ = now_.Add(-2 * base::Second);
  EXPECT_EQ(Parse(Get("/api/v3/state")).Find("timeSync")->Raw(),
            R"({"state":"SYNCED","now":"2026-03-01T09:59:58Z"})");
}

}  // namespace
}  // namespace mizo::api
