// The report commands: their texts from fixed records, and the real program
// against `mizo serve --fake-card`, a peer standing in for the service, or
// nothing at all.
#include "cmd/mizo/tools/report_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/base/fs.h"
#include "testing/golden.h"
#include "testing/oneshot_peer.h"

namespace mizo::cmd {
namespace {

// Supplies the testdata directory, so a test names only the golden file. The call inside is
// qualified because a plain ExpectGolden would find this two-argument wrapper, which hides the
// helper's three-argument form.
void ExpectGolden(std::string_view name, const std::string& got) {
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, name, got);
}

TEST(ReportText, StatusLines) {
  api::UIState s;
  s.Overall = {"PIN_REQUIRED", "ATTENTION", "Potreban PIN", ""};
  s.Version = "2.0.0";
  s.Reader = {true, "Mizo Test PCD 00 00"};
  s.Card.Present = true;
  s.Card.UID = "TEST0001";
  s.Pin.State = "REQUIRED";
  s.Audit.Required = true;
  s.Audit.Pending = 3;
  s.Storage.Tier = "LOW";
  s.TaxCore.Status = "OFFLINE";
  s.Queue.Depth = 2;
  s.Queue.Capacity = 64;
  ExpectGolden("status_lines.txt", StatusText(s));

  // The reader and card words in their other forms.
  struct Case {
    // Each row pairs one reader form with one card form. A connected reader without a name ends
    // its line right after "povezan", and a name left over from a disconnected reader ("stale")
    // must not be printed.
    bool connected;
    std::string name;
    bool present;
    std::string want_reader, want_card;
  } cases[] = {
      {true, "", true, "Reader:         povezan\n", "Card:           present TEST0001\n"},
      {false, "stale", false, "Reader:         nije povezan\n", "Card:           absent \n"},
  };
  for (const Case& c : cases) {
    api::UIState t;
    t.Reader = {c.connected, c.name};
    t.Card.Present = c.present;
    // With the card absent the UID stays empty, which is why the expected line keeps a space
    // between "absent" and its line feed.
    if (c.present) t.Card.UID = "TEST0001";
    const std::string text = StatusText(t);
    EXPECT_NE(text.find(c.want_reader), std::string::npos) << text;
    EXPECT_NE(text.find(c.want_card), std::string::npos) << text;
    // Neither row sets readiness, so this checks that a default state reads as not ready.
    EXPECT_NE(text.find("Ready to sign:  ne\n"), std::string::npos) << text;
  }
}

TEST(ReportText, StorageLines) {
  diag::StorageReport r;
  r.Root = "/var/lib/mizo";
  r.State = "LOW";
  r.FreeBytes = 123456789;
  r.TotalBytes = 987654321;
  // Distinguishes rounding from cutting: at two decimals, as in the empty report below, 12.4999
  // rounds to 12.50 but cuts to 12.49.
  r.FreePercent = 12.4999;
  r.AuditPending = 3;
  // The per-UID counts add up to AuditPending (2 + 1 = 3), as they would in a consistent store.
  r.AuditPerUID = {{"ABC", 2}, {"TEST0001", 1}};
  r.QuarantineCount = 1;
  r.IntentCount = 2;
  r.IntentUIDs = {"ABC", "TEST0001"};
  r.TempFiles = 4;
  r.LogBytes = 5000;
  ExpectGolden("storage_lines.txt", StorageText(r, {1000, 4000}));

  // An all-default report must still give complete lines: the intent list keeps its brackets with
  // nothing in them, and a total of 0 bytes prints as 0.00% rather than as a failed division.
  const std::string empty = StorageText(diag::StorageReport{}, {});
  EXPECT_NE(empty.find("Sign intents:     0 []\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Free:             0 bytes (0.00% of 0)\n"), std::string::npos) << empty;
}

TEST(ReportText, SnapshotOutDirFromWordPairs) {
  const char* was = std::getenv("TMPDIR");
  // The value is copied before the first setenv, because the pointer from getenv may no longer be
  // valid once the variable changes.
  const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", "/scratch", 1);
  struct Case {
    // The words are read two at a time and the last "--out" pair wins. In the final row the pairs
    // are (x, y) and (--out, /c); the fifth word has no partner and is ignored, which leaves /c.
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, "/scratch"},
      {{"--out", "/x/y"}, "/x/y"},
      {{"a", "--out", "/x/y"}, "/scratch"},  // --out in second place pairs with "a"
      {{"--out"}, "/scratch"},
      {{"--out", "/a", "--out", "/b"}, "/b"},
      {{"x", "y", "--out", "/c", "--out"}, "/c"},
  };
  // EXPECT rather than ASSERT, so a failing row still reaches the lines that restore TMPDIR. The
  // leading :: selects GoogleTest's namespace; inside mizo, a plain testing would mean
  // mizo::testing.
  for (const Case& c : cases) EXPECT_EQ(SnapshotOutDir(c.words), c.want) << ::testing::PrintToString(c.words);
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts the same as an unset one: both fall back to /tmp.
  EXPECT_EQ(SnapshotOutDir({}), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(SnapshotOutDir({}), "/tmp");
  // Without a saved value nothing is left to do, since the variable was already unset above.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
}

// The service's own answer, as the service sends it.
std::string ServiceReply(const std::string& body) {
  // The Server header is what lets the client accept the answer as the service's. Content-Length
  // is computed from the body, so it stays right for both the 300000-byte body and the short
  // "<html>" one.
  return "HTTP/1.1 200 OK\r\nServer: TamrikOrvexMIZO\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ReportText, LiveStateCutAt256KiB) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mizo-live-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "live-state.json").string();
  {
    // The body is longer than the limit: 256 * 1024 = 262144, so the last 37856 of the 300000
    // bytes must be dropped. The cut is not an error, and the capture still reports success.
    mizo::testing::OneShotPeer peer(ServiceReply(std::string(300000, 'a')));
    auto r = CaptureLiveState(peer.Address(), path);
    EXPECT_TRUE(r) << r.error().Message();
  }
  auto got = base::ReadFile(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 262144u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first capture's file has to go, or the check that no file was written would find the old
  // one.
  std::filesystem::remove(path);
  auto r = CaptureLiveState("127.0.0.1:" + std::to_string(mizo::testing::FreePort()), path);
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(r) << "no service is not an error: " << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path)) << "no service, no file";
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The program.

using ReportE2E = e2e::Sandbox;
using namespace std::chrono_literals;

TEST_F(ReportE2E, StatusWithoutService) {
  const int port = e2e::FreePort();
  e2e::Child& c = Start({"status"}, port);
  ASSERT_EQ(c.Wait(20s), 1);
  EXPECT_EQ(c.Out(), "");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string want = "mizo: MIZO service is not reachable at " + addr + " (Get \"http://" + addr + "/api/v3/ui\": ";
  // Only the two ends of the message are compared. The text between them is the transport's own
  // reason for the failed connection, which is not fixed here.
  EXPECT_TRUE(c.Err().starts_with(want)) << c.Err();
  EXPECT_TRUE(c.Err().ends_with(")\n")) << c.Err();
}

TEST_F(ReportE2E, StatusNotJSON) {
  // The reply carries the service's identity and status 200, so it passes the identity check and
  // the run fails at the JSON parser instead. The extra words after "status" must not change that.
  mizo::testing::OneShotPeer peer(ServiceReply("<html>"));
  extra_env_["MIZO_BIND"] = peer.Address();
  e2e::Child& c = Start({"status", "extra", "words"}, 0);
  ASSERT_EQ(c.Wait(20s), 1);
  EXPECT_EQ(c.Err(), "mizo: cannot parse MIZO status: invalid character '<' looking for beginning of value\n");
}

// What may hold the service's port: only an answer with status 200 and the
// service's identity is believed; anything else is named, and both commands
// end with status 1 without printing or saving its body.
TEST_F(ReportE2E, StatusAndSnapshotBelieveOnlyTheService) {
  // Every case sends this same valid document, so only the status line and headers can decide the
  // outcome. A command that wrongly believed a reply would show READY or save the document.
  const std::string ready_doc =
      R"({"overall":{"code":"READY","label":"Spremno"},"version":"2.0.0","readyToSign":true,"schemaVersion":"1"})";
  // The headers argument must bring its own line ends, "\r\n" after each header. An empty one
  // leaves Content-Length as the first header.
  auto reply = [](std::string_view status_line, std::string_view headers, const std::string& body) {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status_line, headers,
                       body.size(), body);
  };
  struct Case {
    std::string name, reply;
    // Text that starts with a space is appended to the peer's address; other text is a format
    // string whose {} takes the address.
    std::string want_err;  // after the address; empty: the service's own answer
  } cases[] = {
      {"forged 200 without identity", reply("200 OK", "", ready_doc),
       " is held by another program, not the MIZO service: it answered HTTP 200 with no Server header"},
      {"200 from another server", reply("200 OK", "Server: nginx/1.25.3\r\n", ready_doc),
       " is held by another program, not the MIZO service: it answered HTTP 200 with Server \"nginx/1.25.3\""},
      {"redirect", reply("302 Found", "Server: lighttpd\r\nLocation: /login\r\n", ready_doc),
       " is held by another program, not the MIZO service: it answered with a redirect (HTTP 302) with Server "
       "\"lighttpd\""},
      {"identity prefix in other case", reply("200 OK", "Server: tamrikorvexmizo\r\n", ready_doc),
       " is held by another program, not the MIZO service: it answered HTTP 200 with Server \"tamrikorvexmizo\""},
      {"the service failing", reply("503 Service Unavailable", "Server: TamrikOrvexMIZO\r\n", ready_doc),
       "the MIZO service at {} answered HTTP 503"},
      {"the service", reply("200 OK", "Server: TamrikOrvexMIZO/2.0.0\r\n", ready_doc), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string addr;
    // Captures addr by reference because each command below gets a new peer, and so the address
    // changes between calls. fmt::runtime is needed because the format string comes from the table
    // and is not a compile-time constant.
    auto want_err = [&] {
      return c.want_err.starts_with(" ") ? addr + c.want_err : fmt::format(fmt::runtime(c.want_err), addr);
    };
    {
      mizo::testing::OneShotPeer peer(c.reply);
      addr = peer.Address();
      extra_env_["MIZO_BIND"] = addr;
      e2e::Child& status = Start({"status"}, 0);
      // An empty optional equals neither 0 nor 1, so a run that gave no exit status fails the
      // checks below as well.
      const std::optional<int> rc = status.Wait(20s);
      if (c.want_err.empty()) {
        EXPECT_EQ(rc, 0) << status.Err();
        EXPECT_TRUE(status.Out().starts_with("READY — Spremno\n")) << status.Out();
      } else {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(status.Out(), "");
        EXPECT_EQ(status.Err(), "mizo: " + want_err() + "\n");
      }
    }
    {
      // The snapshot command gets a peer of its own, and both the address and MIZO_BIND are set
      // again to match it.
      mizo::testing::OneShotPeer peer(c.reply);
      addr = peer.Address();
      extra_env_["MIZO_BIND"] = addr;
      e2e::Child& snap = Start({"support", "snapshot"}, 0);
      const std::optional<int> rc = snap.Wait(20s);
      const std::string want_out = "Support snapshot written to: " + (root_ / "tmp").string() + "/mizo-support-";
      // The folder is announced even when the live state is refused: the rest of the snapshot is
      // kept and only the exit status and stderr tell of the refusal. This must be an ASSERT,
      // because the next line cuts the output at fixed offsets and the result is later deleted as
      // a directory.
      ASSERT_TRUE(snap.Out().starts_with(want_out)) << snap.Out() << snap.Err();
      // The prefix "Support snapshot written to: " is 29 characters long, and the 30 taken off the
      // size are that prefix plus the final line feed.
      const std::string folder = snap.Out().substr(29, snap.Out().size() - 30);
      EXPECT_TRUE(std::filesystem::exists(folder + "/info.json"));
      if (c.want_err.empty()) {
        EXPECT_EQ(rc, 0) << snap.Err();
        auto live = base::ReadFile(folder + "/live-state.json");
        ASSERT_TRUE(live);
        // A believed body is saved byte for byte, not parsed and written again.
        EXPECT_EQ(*live, ready_doc);
      } else {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(snap.Err(), "mizo: support snapshot: live state not saved: " + want_err() + "\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/live-state.json"));
      }
      // Folder names carry a time only to the second, so two cases could get the same name.
      // Removing the folder keeps one case's live-state.json from being found by the next.
      std::filesystem::remove_all(folder);
    }
  }
}

TEST_F(ReportE2E, StatusAndSnapshotOfFakeCardService) {
  extra_env_["MIZO_MIN_FREE_BYTES"] = "1";  // a NORMAL tier on any test machine
  // The message takes the last child's stderr, guarded for the case that no child was started at
  // all.
  ASSERT_NE(StartService(), nullptr) << (children_.empty() ? "" : children_.back()->Err());
  // The simulated TaxCore shows once the card's worker has ended its first
  // cycle.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms until TaxCore reads ONLINE. Asking for the status earlier could catch
  // another TaxCore state and miss the golden text. The ASSERT ends the loop after 30 seconds.
  while (Fetch("GET", "/api/v3/ui").Body.find(R"("taxCore":{"status":"ONLINE")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no worker cycle";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  e2e::Child& status = Start({"status"}, port_);
  ASSERT_EQ(status.Wait(20s), 0) << status.Err();
  EXPECT_EQ(status.Err(), "");
  ExpectGolden("status_fake_card.txt", status.Out());

  const std::string out = (root_ / "support").string();
  e2e::Child& snap = Start({"support", "snapshot", "--out", out}, port_);
  ASSERT_EQ(snap.Wait(20s), 0) << snap.Err();
  // regex_match must cover the whole output, so any further line fails the test. The folder name
  // ends in eight date digits, a T and six time digits.
  const std::regex line("Support snapshot written to: " + out + "/mizo-support-[0-9]{8}T[0-9]{6}\n");
  ASSERT_TRUE(std::regex_match(snap.Out(), line)) << snap.Out();
  const std::string folder = snap.Out().substr(29, snap.Out().size() - 30);
  for (const char* f : {"info.json", "intents.json", "quarantine.json", "recent-log.jsonl", "live-state.json"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + f)) << f;
  }
  auto live = base::ReadFile(folder + "/live-state.json");
  ASSERT_TRUE(live);
  EXPECT_NE(live->find("\"schemaVersion\":\"1\""), std::string::npos) << *live;
}

TEST_F(ReportE2E, SnapshotWithoutServiceAndFlagInSecondPlace) {
  // The words pair up as ("a", "--out") and a lone path, so the option is not seen and the
  // snapshot goes to the default directory. With nothing listening on the port the run still ends
  // with 0, unlike a port held by another program.
  e2e::Child& c = Start({"support", "snapshot", "a", "--out", (root_ / "ignored").string()}, e2e::FreePort());
  ASSERT_EQ(c.Wait(20s), 0) << c.Err();
  const std::string want = "Support snapshot written to: " + (root_ / "tmp").string() + "/mizo-support-";
  ASSERT_TRUE(c.Out().starts_with(want)) << c.Out();
  const std::string folder = c.Out().substr(29, c.Out().size() - 30);
  EXPECT_TRUE(std::filesystem::exists(folder + "/info.json"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/live-state.json"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "ignored"));
}

TEST_F(ReportE2E, SnapshotFolderNotWritable) {
  // A regular file stands where the output directory should be, so no folder can be created under
  // it. The unnamed stream closes at the end of the statement, before the program starts.
  std::ofstream(root_ / "file") << "x";
  e2e::Child& c = Start({"support", "snapshot", "--out", (root_ / "file").string()}, e2e::FreePort());
  ASSERT_EQ(c.Wait(20s), 1);
  EXPECT_EQ(c.Out(), "");
  EXPECT_TRUE(c.Err().starts_with("mizo: support snapshot: ")) << c.Err();
}

TEST_F(ReportE2E, StorageInspectOfADataDirectory) {
  extra_env_["MIZO_MIN_FREE_BYTES"] = "1000";
  std::filesystem::create_directories(data() / "audits" / "ABC");
  // Of these four files, 1.json and 2.json count as pending, .tmp-x counts as a temp file, and
  // 1.state counts as neither. That gives the 2 and the 1 expected below.
  for (const char* f : {"1.json", "2.json", "1.state", ".tmp-x"}) std::ofstream(data() / "audits" / "ABC" / f) << "{}";
  std::filesystem::create_directories(data() / "intents");
  std::ofstream(data() / "intents" / "TEST0001.json") << "{}";
  e2e::Child& c = Start({"storage", "inspect", "x"}, e2e::FreePort());
  ASSERT_EQ(c.Wait(20s), 0) << c.Err();
  // Free space is the machine's; everything else is fixed.
  const std::string out = std::regex_replace(c.Out(), std::regex("Free: +[0-9]+ bytes \\([0-9.]+% of [0-9]+\\)"), "Free: X");
  // The full text is compared, so line order and spacing are checked too. The warning threshold
  // comes out as four times the configured minimum (1000 gives 4000), and the intent's UID is its
  // file name without .json.
  EXPECT_EQ(out, "Data root:        " + data().string() + "\n"
                 "Storage state:    NORMAL\n"
                 "Free: X\n"
                 "Audit pending:    2\n"
                 "  ABC: 2\n"
                 "Quarantine:       0\n"
                 "Sign intents:     1 [TEST0001]\n"
                 "Temp files:       1\n"
                 "Log bytes:        0\n"
                 "Thresholds:       block<1000 warn<4000\n");
}

}  // namespace
}  // namespace mizo::cmd
