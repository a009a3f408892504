/*
 * Pins down the store's file format, file modes, error texts and UID checks. The PINStore tests
 * work in a temporary folder and go around the store where needed: WriteRaw plants content for
 * Load to decode, and ReadRaw shows the exact bytes Save wrote. Hashing and encoding are tested
 * without files. The in-memory store gets the same UID checks, plus proof that its copies share
 * states and leave the folder empty.
 */
#include "internal/pin/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace mizo::pin {
namespace {

constexpr std::string_view kUID = "TEST0001";
// sha256("TEST0001" 00 "8067"), computed independently.
constexpr std::string_view kHash8067 = "bce50bbd986c575c7c3ddcdba2aea1f9d1da8bf48b69e555d0651787c31baeab";

class PINStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so it needs a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-pin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    store_.Dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(store_.Dir); }

  // Bypasses Save so that a test can plant content Save would not produce, such as an empty file
  // or an array. Opening the stream truncates the file, so nothing of an earlier case remains.
  void WriteRaw(std::string_view data) {
    std::filesystem::create_directories(store_.Dir + "/pin");
    std::ofstream(store_.Path(kUID), std::ios::binary) << data;
  }
  std::string ReadRaw() const {
    std::ifstream in(store_.Path(kUID), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Store store_;
};

TEST(PINCandidateHash, SHA256OfUIDZeroPIN) {
  EXPECT_EQ(CandidateHash(kUID, "8067"), kHash8067);
  // With both parts empty the input is still the one zero byte, so this is the SHA-256 of 00 and
  // not of an empty message.
  EXPECT_EQ(CandidateHash("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  // The separator keeps the split between UID and PIN significant.
  EXPECT_NE(CandidateHash("AB", "C1234"), CandidateHash("ABC", "1234"));
}

TEST(PINEncode, MembersInOrderOmittingWhatIsEmpty) {
  struct Case {
    State state;
    std::string_view want;
  };
  const Case cases[] = {
      {{.LastTriesLeft = 4}, R"({"ambiguous":false,"lastTriesLeft":4})"},
      {{}, R"({"ambiguous":false})"},
      {{.RejectedCandidateHash = std::string(kHash8067), .Ambiguous = true, .LastTriesLeft = 0},
       R"({"rejectedCandidateHash":"bce50bbd986c575c7c3ddcdba2aea1f9d1da8bf48b69e555d0651787c31baeab",)"
       R"("ambiguous":true,"lastTriesLeft":0})"},
  };
  // An encoding failure shows as "?", which matches none of the expected texts.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.state).value_or("?"), c.want);
}

TEST_F(PINStore, SaveWritesPrivateFileInPinFolder) {
  ::umask(0);
  // The umask is zero during Save, so the modes checked below are those the store asks for and not
  // ones narrowed by the process.
  const State state{.RejectedCandidateHash = std::string(kHash8067), .LastTriesLeft = 3};
  ASSERT_TRUE(store_.Save(kUID, state));
  ::umask(022);
  EXPECT_EQ(store_.Path(kUID), store_.Dir + "/pin/TEST0001.json");
  struct stat st {};
  ASSERT_EQ(::stat(store_.Path(kUID).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((store_.Dir + "/pin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadRaw(), *Encode(state));  // compact, no final line break
  EXPECT_EQ(store_.Load(kUID).value_or(State{}), state);
}

TEST_F(PINStore, LoadMissingFileIsZeroState) {
  auto s = store_.Load(kUID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, State{});
}

TEST_F(PINStore, LoadDecodes) {
  struct Case {
    std::string_view file;
    State want;
  };
  // The cases cover a missing "ambiguous", which stays false, names in another letter case, an
  // unknown member, and a null count, which reads as unknown and not as 0.
  const Case cases[] = {
      {R"({"lastTriesLeft":5})", {.LastTriesLeft = 5}},
      {R"({"AMBIGUOUS":true,"RejectedCandidateHash":"ab","extra":[1,2]})",
       {.RejectedCandidateHash = "ab", .Ambiguous = true}},
      {R"({"ambiguous":false,"lastTriesLeft":null})", {}},
  };
  for (const Case& c : cases) {
    WriteRaw(c.file);
    auto s = store_.Load(kUID);
    ASSERT_TRUE(s) << c.file << ": " << s.error().Message();
    EXPECT_EQ(*s, c.want) << c.file;
  }
}

TEST_F(PINStore, LoadDecodingErrorsKeepWhatWasRead) {
  struct Case {
    std::string_view file;
    std::string_view error;
    State partial;
  };
  // 6000 does not fit the 8-bit count, whose limit is 255. "ambiguous" stands before it in the
  // file and so is already decoded, which is why the partial state keeps true.
  const Case cases[] = {
      {"", "unexpected end of JSON input", {}},
      {R"({"ambiguous":true,"lastTriesLeft":6000})",
       "json: cannot unmarshal number 6000 into Go struct field State.lastTriesLeft of type uint8",
       {.Ambiguous = true}},
      {"[]", "json: cannot unmarshal array into Go value of type State", {}},
  };
  for (const Case& c : cases) {
    WriteRaw(c.file);
    // The stale hash must be gone afterwards even when nothing was decoded: on a decoding error
    // Load overwrites the whole partial state.
    State partial{.RejectedCandidateHash = "stale"};
    auto s = store_.Load(kUID, &partial);
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().Message(), c.error) << c.file;
    EXPECT_EQ(partial, c.partial) << c.file;
  }
}

// What stands where the file belongs and is no regular file is an error,
// returned at once: a FIFO is never waited on, a link never followed.
TEST_F(PINStore, LoadReadErrorIsReturned) {
  const std::string path = store_.Path(kUID);
  const std::string elsewhere = store_.Dir + "/elsewhere.json";
  std::filesystem::create_directories(store_.Dir + "/pin");
  // This is valid JSON with only an unknown member, so following the link would give the zero
  // state without an error. The expected failure thus proves that the link was not followed.
  std::ofstream(elsewhere) << R"({"failedAttempts":1})";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"folder", [&] { std::filesystem::create_directory(path); }, "open " + path + ": not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "open " + path + ": not a regular file"},
      {"link", [&] { std::filesystem::create_symlink(elsewhere, path); },
       "open " + path + ": symbolic link, not followed"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case made; for a link this removes the link and not its target. In
    // the first round there is nothing to remove, which is no error.
    std::filesystem::remove(path);
    c.make();
    auto s = store_.Load(kUID);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
}

TEST_F(PINStore, RefusesUIDsThatLeaveTheFolder) {
  // The explicit length of 3 keeps the zero byte in the view; built from the literal alone, it
  // would end after "a".
  for (std::string_view uid : {std::string_view(""), std::string_view("../../x"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(store_.Load(uid)) << uid;
    EXPECT_FALSE(store_.Save(uid, State{})) << uid;
  }
  // Even the folder is missing, so the refusal came before Save could create anything.
  EXPECT_FALSE(std::filesystem::exists(store_.Dir + "/pin"));
}

// With Dir pointing at a real folder, so that a file written by mistake
// would show.
TEST_F(PINStore, InMemoryStatesNeverReachAFileAndAreSharedByCopies) {
  Store memory = Store::InMemory();
  memory.Dir = store_.Dir;
  const State rejected{.RejectedCandidateHash = std::string(kHash8067), .LastTriesLeft = 4};
  // The fallback differs from the expected zero state, so a failed Load cannot pass as a match.
  EXPECT_EQ(memory.Load(kUID).value_or(State{.Ambiguous = true}), State{});
  ASSERT_TRUE(memory.Save(kUID, rejected));
  const Store copy = memory;
  EXPECT_EQ(copy.Load(kUID).value_or(State{}), rejected);
  // The first state was saved through the original and read through the copy; this one goes the
  // other way.
  ASSERT_TRUE(copy.Save("TEST0002", State{.Ambiguous = true}));
  EXPECT_EQ(memory.Load("TEST0002").value_or(State{}), State{.Ambiguous = true});
  // Another in-memory store starts without history.
  EXPECT_EQ(Store::InMemory().Load(kUID).value_or(State{.Ambiguous = true}), State{});
  // The UID check comes before the memory branch, so these names are refused even though no path
  // is built from them.
  for (std::string_view uid : {std::string_view(""), std::string_view("../../x"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(memory.Load(uid)) << uid;
    EXPECT_FALSE(memory.Save(uid, State{})) << uid;
  }
  EXPECT_TRUE(std::filesystem::is_empty(store_.Dir));
}

}  // namespace
}  // namespace mizo::pin
