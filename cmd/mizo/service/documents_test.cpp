// End-to-end checks of the status documents against `mizo serve
// --fake-card`: what a POS, the console and support see across start-up,
// PIN entry and a full disk.
#include <gtest/gtest.h>

#include <set>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/json.h"

namespace mizo::cmd::e2e {
namespace {

using DocumentsE2E = Sandbox;
namespace json = base::json;

// GET target: 200 and its JSON document.
json::Value Document(const testing::ClientResponse& r, std::string_view target) {
  // The checks here are EXPECT, not ASSERT, because gtest's ASSERT macros work only in functions
  // that return void. The target is printed with each failure, as the caller's line is not.
  EXPECT_EQ(r.Status, 200) << target << ": " << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json") << target;
  auto v = json::Parse(r.Body);
  EXPECT_TRUE(v) << target << ": " << r.Body;
  return v ? *v : json::Value{};
}

// Follows path one key at a time and gives the value as text to compare. A string loses its
// quotes, while anything else keeps its raw JSON, so a boolean reads as true and a list as
// ["1500"]. An absent key yields "<missing>", which fails the comparison and still lets the test
// run on.
std::string Text(const json::Value& doc, std::initializer_list<std::string_view> path) {
  const json::Value* v = &doc;
  for (std::string_view key : path) {
    v = v->Find(key);
    if (v == nullptr) return "<missing>";
  }
  return v->IsString() ? v->Str() : std::string(v->Raw());
}

// The labels of a tax-rate group.
std::set<std::string> Labels(const json::Value& group) {
  std::set<std::string> out;
  const json::Value* categories = group.Find("taxCategories");
  // A group without categories gives an empty set, so the caller's comparison fails instead of a
  // null pointer being followed.
  if (categories == nullptr) return out;
  for (const json::Value& c : categories->Items()) {
    for (const json::Value& r : c.Find("taxRates")->Items()) out.insert(r.Find("label")->Str());
  }
  return out;
}

TEST_F(DocumentsE2E, AcrossPINEntryAndAFullDisk) {
  Child* mizo = StartService();
  // The list of children may be empty when the start fails, and back() on an empty vector is
  // undefined.
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());

  json::Value status = Document(Fetch("GET", "/api/v3/status"), "status");
  EXPECT_EQ(Text(status, {"isPinRequired"}), "true");
  EXPECT_EQ(Text(status, {"gsc"}), R"(["1500"])");
  EXPECT_EQ(Text(status, {"mssc"}), "[]");
  EXPECT_EQ(Text(status, {"uid"}), "TEST0001");
  auto ui = Fetch("GET", "/api/v3/ui");
  EXPECT_EQ(ui.Headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Text(Document(ui, "ui"), {"overall", "code"}), "PIN_REQUIRED");
  auto params = Fetch("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(params.Status, 400);
  // The body is a JSON string, so its quotes are part of the comparison. The code is the one that
  // status lists under gsc until the PIN is entered.
  EXPECT_EQ(params.Body, "\"1500\"");
  json::Value state = Document(Fetch("GET", "/api/v3/state"), "state");
  EXPECT_EQ(Text(state, {"schemaVersion"}), "1");
  EXPECT_EQ(Text(state, {"cardMode"}), "FAKE");
  EXPECT_EQ(Text(state, {"pkiState"}), "READY");
  EXPECT_EQ(Text(state, {"timeSync", "state"}), "SYNCED");

  // Fatal on failure, since each later expectation assumes an accepted PIN.
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");

  status = Document(Fetch("GET", "/api/v3/status"), "status");
  EXPECT_EQ(Text(status, {"isPinRequired"}), "false");
  EXPECT_EQ(Text(status, {"gsc"}), R"(["0100"])");
  const json::Value* current = status.Find("currentTaxRates");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(Text(*current, {"groupId"}), "1");
  // The escapes are the UTF-8 bytes of the labels, which look like Latin letters in source. The
  // parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(Labels(*current), (std::set<std::string>{"\xD0\x82", "\xD0\x95", "\xD0\x90"}));  // Ђ Е А
  json::Value ready = Document(Fetch("GET", "/api/v3/ui"), "ui");
  EXPECT_EQ(Text(ready, {"overall", "code"}), "READY");
  EXPECT_EQ(Text(ready, {"readyToSign"}), "true");
  EXPECT_EQ(Text(ready, {"fiscal", "ready"}), "true");
  params = Fetch("GET", "/api/v3/environment-parameters");
  EXPECT_EQ(params.Status, 200);
  // The newline after the empty object belongs to the expected body.
  EXPECT_EQ(params.Body, "{}\n");

  auto attention = Fetch("GET", "/api/v3/attention");
  EXPECT_EQ(attention.Status, 200);
  EXPECT_EQ(attention.Body, "");
  EXPECT_EQ(FiscalEvents("ATTENTION").size(), 1u);

  // Restarted with a minimum of free space that no disk has.
  mizo->Signal(SIGTERM);
  // The first process must have ended before the next start, which then gets the changed
  // environment.
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
  extra_env_["MIZO_MIN_FREE_BYTES"] = "1152921504606846976";  // 1 EiB
  mizo = StartService();
  ASSERT_NE(mizo, nullptr) << children_.back()->Err();
  // The PIN is entered again so that storage is the one cause left for the service not being
  // ready.
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");

  // The storage code joins 0100 rather than replacing it: the PIN still counts as accepted.
  EXPECT_EQ(Text(Document(Fetch("GET", "/api/v3/status"), "status"), {"gsc"}), R"(["0100","1100"])");
  json::Value full = Document(Fetch("GET", "/api/v3/ui"), "ui");
  EXPECT_EQ(Text(full, {"overall", "code"}), "STORAGE_CRITICAL");
  EXPECT_EQ(Text(full, {"storage", "tier"}), "CRITICAL");
  EXPECT_EQ(Text(full, {"fiscal", "ready"}), "false");
  EXPECT_EQ(Text(full, {"readyToSign"}), "false");
  EXPECT_EQ(Text(Document(Fetch("GET", "/api/v3/state"), "state"), {"storage", "state"}), "CRITICAL");

  mizo->Signal(SIGTERM);
  ASSERT_EQ(mizo->Wait(40s), 0) << mizo->Err();
}

}  // namespace
}  // namespace mizo::cmd::e2e
