/*
 * Exercises CompletedStore on a real temporary folder, and the digest functions on fixed input.
 * Results are checked through the store's readers and, where the format matters, through the bytes
 * and mode of the file. A second store with its own Memory serves as a witness: it has nothing
 * remembered, so its first answer comes from disk. Failed writes are produced by an amount that
 * cannot be encoded or by the WriteFault hook.
 */
#include "internal/fiscalization/completed.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/fiscalization/fixture_test.h"
#include "testing/tempdir.h"

namespace mizo::fiscalization {
namespace {

namespace fs = std::filesystem;

// File spells this value out again in its path, so the two change together.
constexpr std::string_view UID = "ABCD1234";

// Only the counter varies between invoices: 18 gives InvoiceCounter "14/18ПП" and InvoiceNumber
// "ABCD1234-ABCD1234-18". The time set last is there to prove that it does not survive recording.
FiscalResponse Response(uint32_t total_counter) {
  FiscalResponse r;
  r.RequestedBy = std::string(UID);
  r.SignedBy = std::string(UID);
  r.SDCDateTime = "2024-03-05T10:20:30.12Z";
  r.InvoiceCounter = "14/" + std::to_string(total_counter) + "ПП";
  r.InvoiceNumber = "ABCD1234-ABCD1234-" + std::to_string(total_counter);
  r.TaxItems = {{.CategoryType = 0, .Label = "Ђ", .CategoryName = "ПДВ", .Rate = "20", .Amount = "21.8417"}};
  r.Journal = "a <b> & c";
  r.Messages = "Success";
  r.TotalCounter = total_counter;
  r.TransactionTypeCounter = 14;
  r.TotalAmount = "131.05";
  r.sdcTime = testfixture::SDCTime();  // in memory only
  return r;
}

// Comparing responses in this form leaves the in-memory-only members out of the comparison.
std::string JSONOf(const FiscalResponse& r) { return EncodeFiscalResponse(r).value(); }

class LastInvoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the store's root would be empty and File would point into the file
    // system's root.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    store_.Layout.Root = root_;
  }

  // Written out by hand instead of taken from path, so that the tests also pin the layout.
  std::string File() const { return root_ + "/state/ABCD1234/last-invoice.json"; }

  testing::TempDir tmp_{"mizo-completed"};
  std::string root_;
  CompletedStore store_;
};

TEST_F(LastInvoice, NothingRecorded) {
  EXPECT_FALSE(store_.Last(UID));
  EXPECT_FALSE(store_.LookupDetailed(UID, "pos-1"));
  EXPECT_FALSE(store_.Lookup(UID, "pos-1"));
  EXPECT_EQ(store_.LastTotalCounter(UID), 0u);
}

TEST_F(LastInvoice, RecordAndRead) {
  const std::string digest(64, 'd');
  ASSERT_TRUE(store_.Record(UID, "pos-1", digest, Response(18)));
  EXPECT_EQ(store_.path(UID), File());
  const std::string text = base::ReadFile(File()).value_or("");
  // Compares the whole file, which pins member order, the absence of white space and the response
  // embedded exactly as encoded.
  EXPECT_EQ(text, R"({"requestId":"pos-1","digest":")" + digest + R"(","response":)" + JSONOf(Response(18)) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto last = store_.Last(UID);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->RequestID, "pos-1");
  EXPECT_EQ(last->Digest, digest);
  EXPECT_EQ(JSONOf(last->Response), JSONOf(Response(18)));
  EXPECT_TRUE(last->Response.sdcTime.IsZero());  // in-memory fields are not stored
  EXPECT_EQ(store_.LastTotalCounter(UID), 18u);

  auto found = store_.LookupDetailed(UID, "pos-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Digest, digest);
  EXPECT_EQ(JSONOf(found->Response), JSONOf(Response(18)));
  ASSERT_TRUE(store_.Lookup(UID, "pos-1"));
  EXPECT_EQ(store_.Lookup(UID, "pos-1")->InvoiceNumber, "ABCD1234-ABCD1234-18");

  EXPECT_FALSE(store_.LookupDetailed(UID, "POS-1"));  // letter case counts
  EXPECT_FALSE(store_.LookupDetailed(UID, ""));
  // The request id matches but the card does not: records are looked up per card.
  EXPECT_FALSE(store_.LookupDetailed("OTHER123", "pos-1"));

  // Only the last invoice is kept.
  ASSERT_TRUE(store_.Record(UID, "pos-2", digest, Response(19)));
  EXPECT_FALSE(store_.LookupDetailed(UID, "pos-1"));
  EXPECT_TRUE(store_.LookupDetailed(UID, "pos-2"));
  EXPECT_EQ(store_.LastTotalCounter(UID), 19u);
}

TEST_F(LastInvoice, EmptyRequestIdIsWrittenButNeverFound) {
  ASSERT_TRUE(store_.Record(UID, "", "", Response(3)));
  // The response follows requestId directly, which shows that an empty digest is left out rather
  // than written as "".
  EXPECT_TRUE(base::ReadFile(File()).value_or("").starts_with(R"({"requestId":"","response":{)"));
  auto last = store_.Last(UID);
  // A record without a request id is still a record for Last; only lookups by id pass over it.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->RequestID, "");
  EXPECT_FALSE(store_.LookupDetailed(UID, ""));
}

TEST_F(LastInvoice, RecordWithoutDigestAnswersLookups) {
  fs::create_directories(root_ + "/state/ABCD1234");
  // Written by hand with "RequestId" in other letter case, no digest and an unknown member, all of
  // which reading must accept. The temporary stream closes at the end of the statement, so the
  // text is on disk before the lookup.
  std::ofstream(File()) << R"({"RequestId":"pos-9","response":)" << JSONOf(Response(5)) << R"(,"other":true})";
  auto found = store_.LookupDetailed(UID, "pos-9");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Digest, "");
  EXPECT_EQ(found->Response.TotalCounter, 5u);
}

TEST_F(LastInvoice, UnreadableRecordsCountAsNone) {
  fs::create_directories(root_ + "/state/ABCD1234");
  // In turn: an empty file, text that is not JSON, JSON that is not an object, a response of the
  // wrong type, and a wrong type inside the response.
  for (std::string_view bad : {"", "not json", "[]", R"({"requestId":"pos-1","response":5})",
                               R"({"requestId":"pos-1","response":{"totalCounter":"x"}})"}) {
    std::ofstream(File(), std::ios::trunc) << bad;
    EXPECT_FALSE(store_.Last(UID)) << bad;
    EXPECT_FALSE(store_.LookupDetailed(UID, "pos-1")) << bad;
    EXPECT_EQ(store_.LastTotalCounter(UID), 0u) << bad;
  }
  // The file has to go first, because a folder cannot be created over it.
  fs::remove(File());
  fs::create_directories(File());  // a folder in its place
  EXPECT_FALSE(store_.Last(UID));
}

TEST_F(LastInvoice, FailedRecordKeepsThePreviousOne) {
  ASSERT_TRUE(store_.Record(UID, "pos-1", "", Response(18)));
  FiscalResponse broken = Response(19);
  // This text cannot be encoded as an amount, so Record fails before it reaches the file or the
  // memory.
  broken.TotalAmount = "not a number";
  EXPECT_FALSE(store_.Record(UID, "pos-2", "", broken));
  EXPECT_EQ(store_.LastTotalCounter(UID), 18u);
}

// The record kept in memory is the one on disk: a replay after a failed
// write answers what the file holds, whether the failure came before the
// rename (the previous record stays) or after it (the new one is there).
TEST_F(LastInvoice, AfterAFailedWriteTheDiskDecides) {
  struct Case {
    storage::WriteStep fails_at;
    bool new_on_disk;
  };
  // Write and Rename fail with the old file still in place. SyncDir comes after the rename, so
  // Record reports an error although the new record is already there.
  for (const Case& c : {Case{storage::WriteStep::Write, false}, Case{storage::WriteStep::Rename, false},
                        Case{storage::WriteStep::SyncDir, true}}) {
    SCOPED_TRACE(static_cast<int>(c.fails_at));
    // Removes the previous round's fault, so that the record below is written and each round
    // starts from invoice 18.
    store_.WriteFault = nullptr;
    ASSERT_TRUE(store_.Record(UID, "pos-1", "d1", Response(18)));
    ASSERT_TRUE(store_.LookupDetailed(UID, "pos-1"));  // now in memory

    // An empty Error lets a step proceed, so just the chosen one fails. The function holds c by
    // reference and is valid only during its round.
    store_.WriteFault = [&](storage::WriteStep step) {
      return step == c.fails_at ? base::New("injected") : base::Error();
    };
    EXPECT_FALSE(store_.Record(UID, "pos-2", "d2", Response(19)));
    // Given a layout alone, it gets a Memory of its own and cannot see what store_ remembers.
    const CompletedStore disk_only{storage::Layout{root_}};
    EXPECT_EQ(store_.LookupDetailed(UID, "pos-2").has_value(), c.new_on_disk);
    EXPECT_EQ(store_.LookupDetailed(UID, "pos-1").has_value(), !c.new_on_disk);
    EXPECT_EQ(store_.LastTotalCounter(UID), c.new_on_disk ? 19u : 18u);
    // Compares whole records, so a stale digest or response would show even where the request id
    // is right.
    EXPECT_EQ(store_.Last(UID), disk_only.Last(UID));
  }
}

// Copies share the record in memory; a record written around it (another
// store, another process) is read from disk; the copy is what reading the
// file gives.
TEST_F(LastInvoice, MemoryFollowsTheDisk) {
  // Copied before anything is recorded: what store_ writes later reaches it through the shared
  // Memory pointer.
  const CompletedStore copy = store_;
  ASSERT_TRUE(store_.Record(UID, "pos-1", "d1", Response(18)));
  const CompletedStore disk_only{storage::Layout{root_}};
  EXPECT_EQ(copy.Last(UID), disk_only.Last(UID));
  // Two absent records would also compare equal, so this makes sure that there was one.
  ASSERT_TRUE(copy.Last(UID));

  // This write bypasses the Memory that store_ and copy share, which still holds pos-1; they must
  // notice that the file has changed.
  ASSERT_TRUE(disk_only.Record(UID, "pos-2", "d2", Response(19)));
  EXPECT_FALSE(copy.LookupDetailed(UID, "pos-1"));
  EXPECT_EQ(copy.LastTotalCounter(UID), 19u);

  // Once the file is gone, the remembered copy must not be served either.
  fs::remove(File());
  EXPECT_FALSE(store_.Last(UID));
}

TEST(CanonicalDigest, CoversTheDecodedRequest) {
  // The SHA-256 test vector of "abc", in lower-case hexadecimal.
  EXPECT_EQ(DigestOfCanonical("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string base = R"({"dateAndTimeOfIssue":"2024-01-15T10:00:00+01:00","tin":"123456789",)"
                           R"("invoiceType":0,"transactionType":0,)"
                           R"("payment":[{"amount":1,"paymentType":"Cash"}],)"
                           R"("items":[{"name":"Bread","quantity":1,"labels":["A"],"unitPrice":1,"totalAmount":1}]})";
  Request a = testfixture::DecodeOrFail(base);
  auto digest = CanonicalDigest(a);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(*digest, DigestOfCanonical(EncodeRequest(a).value()));
  EXPECT_EQ(CanonicalDigest(testfixture::DecodeOrFail(base)).value(), *digest);

  // The id is not part of the encoded request, so a retry under another id keeps its digest.
  a.ID = "another-request-id";
  EXPECT_EQ(CanonicalDigest(a).value(), *digest);

  struct Case {
    const char* name;
    std::string body;
    bool same;
  };
  // The first body writes the same request differently: 1.00 for 1, names for the type numbers and
  // a number for the payment type. The second drops the closing brace of base to append an empty
  // buyerId, which must count as absent. The third replaces the 15 characters of "totalAmount":1
  // to raise the amount to 2, which must change the digest.
  const Case cases[] = {
      {"white space and member order",
       R"({ "items":[{"totalAmount":1.00,"unitPrice":1,"labels":["A"],"quantity":1,"name":"Bread"}],)"
       R"( "payment":[{"paymentType":1,"amount":1.0}], "tin":"123456789", "invoiceType":"Normal",)"
       R"( "transactionType":"Sale", "dateAndTimeOfIssue":"2024-01-15T10:00:00+01:00", "ignored":{"x":1}})",
       true},
      {"empty buyer id", base.substr(0, base.size() - 1) + R"(,"buyerId":""})", true},
      {"another amount", std::string(base).replace(base.find(R"("totalAmount":1)"), 15, R"("totalAmount":2)"), false},
  };
  for (const Case& c : cases) {
    auto d = CanonicalDigest(testfixture::DecodeOrFail(c.body));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d == *digest, c.same) << c.name;
  }
}

}  // namespace
}  // namespace mizo::fiscalization
