/*
 * Runs the file-backed intent store against a temporary directory and checks both the exact file
 * text and what comes back from it. Most cases start from one sample intent, save it, and then
 * read the file directly or through the store. Others plant damaged, missing or irregular files,
 * or call the decoder and signResult without a file, to pin down how failures are told apart.
 */
#include "internal/fiscalization/intent.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/fiscalization/fixture_test.h"
#include "testing/tempdir.h"

namespace mizo::fiscalization {
namespace {

namespace fs = std::filesystem;

class SignIntent : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make the store work under /intents at the root of the file system, so
    // the test stops here.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    store_.Layout.Root = root_;
  }

  // An intent as the pipeline saves it before sending SIGN INVOICE.
  static Intent Started() {
    Intent in;
    in.UID = "ABCD1234";
    in.SessionID = 7;
    in.RequestID = "pos-1";
    // The store does not compare the hash with the request, so 64 equal letters will do.
    in.RequestHash = std::string(64, 'a');
    // Half a second shows that the fraction is written without trailing zeros, as ".5Z".
    in.Timestamp = base::Date(2024, 3, 5, 10, 20, 29, 500'000'000, base::Location::UTC());
    in.State = IntentState(IntentSignStarted);
    in.SDCTime = testfixture::SDCTime();
    // One below the total counter of 18 in the sample sign result, as for a card whose next
    // invoice is that one.
    in.PreSignTotalCounter = 17;
    in.Request = EncodeRequest(testfixture::DecodeOrFail(testfixture::kNormalSale)).value();
    return in;
  }

  // A file that cannot be read gives an empty text, which then fails the caller's comparison.
  std::string FileText() const { return base::ReadFile(root_ + "/intents/ABCD1234.json").value_or(""); }

  // The member names of the intent file, in order.
  std::vector<std::string> FileKeys() const {
    // Reads the names from the parsed object rather than through DecodeIntent, so the check does
    // not depend on the code under test.
    std::vector<std::string> keys;
    auto v = base::json::Parse(FileText());
    EXPECT_TRUE(v && v->IsObject());
    if (!v) return keys;
    for (const auto& m : v->Members()) keys.push_back(m.name);
    return keys;
  }

  testing::TempDir tmp_{"mizo-intent"};
  std::string root_;
  FileIntentStore store_;
};

TEST_F(SignIntent, FileKeysBeforeAndAfterCapture) {
  Intent in = Started();
  ASSERT_TRUE(store_.SaveIntent(in));
  EXPECT_EQ(FileKeys(), (std::vector<std::string>{"uid", "sessionId", "requestId", "requestHash", "timestamp", "state",
                                                  "sdcTime", "preSignTotalCounter", "request"}));
  // Comparing the raw text also fixes the compact spacing and the time format, which a check of
  // the key names would miss.
  const std::string text = FileText();
  EXPECT_TRUE(text.starts_with(R"({"uid":"ABCD1234","sessionId":7,"requestId":"pos-1","requestHash":")" +
                               std::string(64, 'a') +
                               R"(","timestamp":"2024-03-05T10:20:29.5Z","state":"SIGN_STARTED",)"
                               R"("sdcTime":"2024-03-05T10:20:30.12Z","preSignTotalCounter":17,"request":{")"))
      << text;
  // The request is embedded as an object, byte for byte its canonical form.
  EXPECT_NE(text.find(R"("request":)" + in.Request + "}"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/intents/ABCD1234.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  in.captureResult(testfixture::SignResult());
  EXPECT_EQ(in.State, "SIGN_RESULT_CAPTURED");
  // Saving under the same UID replaces the first file, so the keys below come from the captured
  // intent alone.
  ASSERT_TRUE(store_.SaveIntent(in));
  EXPECT_EQ(FileKeys(),
            (std::vector<std::string>{"uid", "sessionId", "requestId", "requestHash", "timestamp", "state", "sdcTime",
                                      "preSignTotalCounter", "request", "totalCounter", "transactionCounter",
                                      "encryptedInternalData", "signature", "internalDataLength"}));
  EXPECT_NE(FileText().find(R"("totalCounter":18,"transactionCounter":14,"encryptedInternalData":")"),
            std::string::npos);
  EXPECT_NE(FileText().find(R"("internalDataLength":256})"), std::string::npos);

  // Each result key only when not zero or empty.
  in.TransactionCounter = 0;
  // The zero counter and the empty signature lose their keys while the other three result keys
  // stay: each one is judged by its own value, not as a group.
  in.Signature.clear();
  ASSERT_TRUE(store_.SaveIntent(in));
  EXPECT_EQ(FileKeys(),
            (std::vector<std::string>{"uid", "sessionId", "requestId", "requestHash", "timestamp", "state", "sdcTime",
                                      "preSignTotalCounter", "request", "totalCounter", "encryptedInternalData",
                                      "internalDataLength"}));
}

TEST_F(SignIntent, LoadsWhatWasSaved) {
  Intent in = Started();
  // Uses the longer internal data, 512 bytes, so the length read back cannot be mistaken for the
  // fixture's default of 256.
  in.captureResult(testfixture::SignResult(512));
  ASSERT_TRUE(store_.SaveIntent(in));
  auto back = store_.LoadIntent("ABCD1234");
  ASSERT_TRUE(back) << back.error().Message();
  // The comparison covers every field of the intent, both times included.
  EXPECT_EQ(*back, in);

  const secureelement::SignInvoiceResult want = testfixture::SignResult(512);
  // Goes back through base64, which shows that the raw bytes survive as well as their encoded
  // text.
  const secureelement::SignInvoiceResult got = back->signResult();
  EXPECT_EQ(got.TotalCounter, want.TotalCounter);
  EXPECT_EQ(got.TransactionCounter, want.TransactionCounter);
  EXPECT_EQ(got.EncryptedInternalData, want.EncryptedInternalData);
  EXPECT_EQ(got.Signature, want.Signature);
  EXPECT_EQ(got.InternalDataLength, 512);
}

TEST_F(SignIntent, TimesAreWrittenInUTC) {
  Intent in = Started();
  // 11:20:29 in a zone 3600 seconds ahead of UTC is 10:20:29Z in the file.
  in.Timestamp = base::Date(2024, 3, 5, 11, 20, 29, 0, base::Location::Fixed("CET", 3600));
  ASSERT_TRUE(store_.SaveIntent(in));
  EXPECT_NE(FileText().find(R"("timestamp":"2024-03-05T10:20:29Z")"), std::string::npos) << FileText();
}

TEST_F(SignIntent, MissingAndCorruptFiles) {
  auto missing = store_.LoadIntent("ABCD1234");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  // Nothing has created the intents directory yet, so a missing parent counts as "already cleared"
  // too.
  EXPECT_TRUE(store_.ClearIntent("ABCD1234"));

  fs::create_directories(root_ + "/intents");
  std::ofstream(root_ + "/intents/ABCD1234.json") << "not json";
  auto corrupt = store_.LoadIntent("ABCD1234");
  ASSERT_FALSE(corrupt);
  // A damaged file must not look like a missing one, or a caller would conclude that the card has
  // no open intent.
  EXPECT_FALSE(base::IsNotExist(corrupt.error()));

  ASSERT_TRUE(store_.ClearIntent("ABCD1234"));
  EXPECT_FALSE(fs::exists(root_ + "/intents/ABCD1234.json"));

  // Something that cannot be removed as a file.
  fs::create_directories(root_ + "/intents/ABCD1234.json/x");
  // Unlinking a directory fails with a code that differs between systems, so the check below stops
  // after the operation and the path.
  auto stuck = store_.ClearIntent("ABCD1234");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Message().starts_with("remove " + root_ + "/intents/ABCD1234.json: "))
      << stuck.error().Message();
}

// A FIFO or a link as the intent file is unreadable, at once: never
// waited on, never followed, and never taken for a missing file.
TEST_F(SignIntent, WhatIsNoRegularFileIsUnreadable) {
  const std::string path = root_ + "/intents/ABCD1234.json";
  fs::create_directories(root_ + "/intents");
  std::ofstream(root_ + "/elsewhere.json") << "{}";
  for (const bool fifo : {true, false}) {
    // Removes the FIFO of the first round so that the link can take its name.
    fs::remove(path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      // The link's target exists and holds valid JSON, so the failure can come only from the link
      // itself.
      fs::create_symlink(root_ + "/elsewhere.json", path);
    }
    auto loaded = store_.LoadIntent("ABCD1234");
    ASSERT_FALSE(loaded) << fifo;
    EXPECT_FALSE(base::IsNotExist(loaded.error()));
    EXPECT_EQ(loaded.error().Message(),
              "open " + path + (fifo ? ": not a regular file" : ": symbolic link, not followed"));
  }
}

TEST_F(SignIntent, DecodingKeepsWhatWasReadAndIgnoresUnknownKeys) {
  Intent partial;
  // Members are taken in text order: "uid" and the upper-case "STATE" are stored, the string given
  // for the numeric "sessionId" stops the decoding, and "requestId" after it stays empty.
  auto r = DecodeIntent(R"({"uid":"ABCD1234","STATE":"AMBIGUOUS","sessionId":"seven","requestId":"x"})", &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(partial.UID, "ABCD1234");
  EXPECT_EQ(partial.State, "AMBIGUOUS");
  EXPECT_EQ(partial.RequestID, "");

  Intent in;
  ASSERT_TRUE(DecodeIntent(R"({"Uid":"U","extra":[1],"request":{"a": 1},"sdcTime":"2024-03-05T10:20:30.12Z"})", &in));
  EXPECT_EQ(in.UID, "U");
  // The space after the colon survives, so the embedded request is kept as written and not
  // reformatted.
  EXPECT_EQ(in.Request, R"({"a": 1})");
  EXPECT_EQ(in.SDCTime.UnixMilli(), testfixture::SDCTime().UnixMilli());
}

TEST_F(SignIntent, UnwritableRequestWritesNothing) {
  Intent in = Started();
  // Encoding fails on this text before any write, so no file may appear.
  in.Request = "{broken";
  EXPECT_FALSE(store_.SaveIntent(in));
  EXPECT_FALSE(fs::exists(root_ + "/intents/ABCD1234.json"));
}

TEST_F(SignIntent, SignResultOfDamagedBase64KeepsTheWholeQuanta) {
  Intent in;
  // "AQID" is one whole quantum and decodes to the bytes 1, 2, 3; "!!!!" is the first bad one and
  // ends the decoding. The lone "%" below leaves no whole quantum, so its result is empty.
  in.Signature = "AQID!!!!";
  in.EncryptedInternalData = "%";
  const secureelement::SignInvoiceResult r = in.signResult();
  EXPECT_EQ(r.Signature, (secureelement::Bytes{1, 2, 3}));
  EXPECT_TRUE(r.EncryptedInternalData.empty());
}

}  // namespace
}  // namespace mizo::fiscalization
