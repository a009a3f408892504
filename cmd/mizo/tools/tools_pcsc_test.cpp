// The card tools (`card inspect`, `pki inspect`) as an operator runs them,
// through the real PC/SC stack: the private pcscd of scripts/pcsc-env with
// its two vpcd readers, and a card served by testing::VpcdCard (the
// simulated secure element behind the test PKI applet). Skipped when that
// daemon is not running, unless MIZO_REQUIRE_TEST_ENVS=1 (`make test`).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cmd/mizo/tools/card_tools_fixture_test.h"
#include "cmd/mizo/service/fakecard.h"
#include "internal/fiscalization/response.h"
#include "internal/tax/rates.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/card/dev_transport.h"
#include "testing/golden.h"
#include "testing/pki_card.h"
#include "testing/scripted_transport.h"
#include "testing/vpcd_card.h"

namespace mizo::cmd {
namespace {

using namespace std::chrono_literals;
using mizo::testing::VpcdCard;

using e2e::kFirstReader;
using e2e::kSecondReader;
using e2e::Mask;

// Binds the golden folder for this file, so a test passes only the golden's name and the output,
// with the parts that vary between runs already masked.
void ExpectGolden(std::string_view name, const std::string& got) {
  mizo::testing::ExpectGolden(MIZO_CMD_TESTDATA, name, got);
}

// Adds nothing to the sandbox fixture; gtest takes the suite name from the class, so these tests
// run as CardTools.*.
class CardTools : public e2e::CardToolsSandbox {};

TEST_F(CardTools, WithoutAnyReader) {
  // A daemon of its own without readers; the shared one stays as it is.
  const std::string dir = (root_ / "pcscd-empty").string();
  // A failed start ends the test here, before the program is pointed at the socket of a daemon
  // that isn't there.
  ASSERT_TRUE(RunScript("start-empty", dir));
  // The PC/SC client library takes the daemon's socket path from this variable, so the runs below
  // see the empty daemon and not the shared one.
  extra_env_["PCSCLITE_CSOCK_NAME"] = dir + "/run/pcscd.comm";

  Run json = Mizo({"card", "inspect", "--json"});
  Run text = Mizo({"card", "inspect"});
  Run pki = Mizo({"pki", "inspect"});
  // The PIN is supplied so that a missing one can't be what ends the run; it has to stop at the
  // reader check.
  Run qualify = Mizo({"pki", "qualify", "--pin-stdin"}, "4321\n");
  // The daemon goes once all four runs are collected; the checks below work only on the stored
  // results.
  RunScript("stop", dir);

  EXPECT_EQ(json.Status, 1);
  // With --json the failure is a document on standard output and standard error stays empty. The
  // text form does the reverse, as the next checks show.
  EXPECT_EQ(json.Err, "");
  ExpectGolden("card_inspect_no_reader.json", json.Out);
  EXPECT_EQ(text.Status, 1);
  EXPECT_EQ(text.Out, "");
  EXPECT_EQ(text.Err, "mizo: REAL HARDWARE NOT AVAILABLE: no PC/SC readers\n");
  EXPECT_EQ(pki.Status, 1);
  EXPECT_EQ(pki.Out, "");
  EXPECT_EQ(pki.Err, "mizo: pki inspect: no PC/SC reader available\n");
  EXPECT_EQ(qualify.Status, 1);
  EXPECT_EQ(qualify.Out, "");
  EXPECT_EQ(qualify.Err, "mizo: pki qualify: no PC/SC reader available\n");
}

TEST_F(CardTools, ReadersWithoutCard) {
  Run json = Mizo({"card", "inspect", "--json"});
  EXPECT_EQ(json.Status, 1);
  auto doc = base::json::Parse(json.Out);
  ASSERT_TRUE(doc) << json.Out;
  // No card has been inserted in this test, so both vpcd readers are counted and both are empty.
  EXPECT_EQ(doc->Find("error")->Str(), "REAL HARDWARE NOT AVAILABLE: 2 reader(s), no card present");
  Run text = Mizo({"card", "inspect"});
  EXPECT_EQ(text.Status, 1);
  EXPECT_EQ(text.Err, "mizo: REAL HARDWARE NOT AVAILABLE: 2 reader(s), no card present\n");
  Run pki = Mizo({"pki", "inspect"});
  EXPECT_EQ(pki.Status, 1);
  EXPECT_EQ(pki.Err, "mizo: pki inspect: no card present in reader Mizo Test PCD 00 00\n");
}

TEST_F(CardTools, CardInTheFirstReader) {
  auto vpcd = Insert(env_.port, kFirstReader);

  Run text = Mizo({"card", "inspect"});
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Err, "");
  // The simulated card dates its certificate from when it was made.
  ExpectGolden("card_inspect_vpcd.txt",
               Mask(text.Out, "(Not Before|Not After): [0-9-]+ [0-9:.]+ \\+0000 UTC", "$1: {TIME}"));

  Run json = Mizo({"card", "inspect", "--json"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  auto doc = base::json::Parse(json.Out);
  ASSERT_TRUE(doc) << json.Out;
  EXPECT_EQ(doc->Find("protocol")->Str(), "T=1");
  EXPECT_EQ(doc->Find("reader")->Str(), kFirstReader);
  EXPECT_TRUE(doc->Find("success")->Bool());
  EXPECT_TRUE(json.Out.ends_with("}\n"));

  // Extra words after the subcommand must not matter: the run still exits 0 and prints its report.
  Run pki = Mizo({"pki", "inspect", "any", "words"});
  EXPECT_EQ(pki.Status, 0) << pki.Err;
  EXPECT_EQ(pki.Err, "");
  ExpectGolden("pki_inspect_vpcd.txt",
               Mask(pki.Out, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", "{RFC3339}"));
}

TEST_F(CardTools, CardWithoutSecureElement) {
  // Every command refused: SELECT SE fails, and so does the inspection.
  auto refusing = std::make_shared<mizo::testing::ScriptedTransport>();
  // 0x6A82 is the ISO 7816 status for a file or application not found. Two are queued, and two
  // inspections follow, one as text and one as JSON.
  for (int i = 0; i < 2; ++i) refusing->AnswerSW(0x6A82);
  VpcdCard vpcd(env_.port, refusing);
  ASSERT_TRUE(vpcd.Insert());
  // The daemon notices a card in its own time. A run started sooner could report that no card is
  // present, which is a different failure from the one tested here.
  ASSERT_TRUE(mizo::testing::WaitCardPresent(kFirstReader, true));

  Run text = Mizo({"card", "inspect"});
  EXPECT_EQ(text.Status, 1);
  // Once a card is present, a failed inspection is part of the report on standard output, so
  // standard error stays empty although the status is 1.
  EXPECT_EQ(text.Err, "");
  const std::size_t verdict = text.Out.find("READ-ONLY INSPECTION FAILED\nError: ");
  ASSERT_NE(verdict, std::string::npos) << text.Out;
  EXPECT_TRUE(text.Out.ends_with("\n"));
  // The verdict text is 35 characters long, so the error starts at verdict + 35, and the length
  // leaves out the final newline. With verdict at 100 and 150 characters of output, it takes 14
  // characters, 135 to 148, and drops the newline at 149.
  const std::string error = text.Out.substr(verdict + 35, text.Out.size() - verdict - 36);
  EXPECT_FALSE(error.empty());

  Run json = Mizo({"card", "inspect", "--json"});
  EXPECT_EQ(json.Status, 1);
  auto doc = base::json::Parse(json.Out);
  ASSERT_TRUE(doc) << json.Out;
  // Both forms must give the same error text, so the one cut out of the text report is compared
  // with the JSON field.
  EXPECT_EQ(doc->Find("error")->Str(), error);
  EXPECT_FALSE(doc->Find("success")->Bool());
  // The ATR is the card's answer to reset, known before any command is sent, so it is reported
  // even though every command was refused.
  EXPECT_EQ(doc->Find("atr")->Str(), "3b80800101");
}

TEST_F(CardTools, CardOnlyInTheSecondReader) {
  // The readers listen on consecutive ports: the first on env_.port, the second on the one after
  // it.
  auto vpcd = Insert(env_.port + 1, kSecondReader);

  Run text = Mizo({"card", "inspect"});
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_TRUE(text.Out.starts_with("Readers discovered: 2\n\n")) << text.Out;
  EXPECT_NE(text.Out.find("Name: " + kSecondReader + "\n"), std::string::npos) << text.Out;

  // The PKI tools use the first reader only.
  Run pki = Mizo({"pki", "inspect"});
  EXPECT_EQ(pki.Status, 1);
  EXPECT_EQ(pki.Out, "");
  EXPECT_EQ(pki.Err, "mizo: pki inspect: no card present in reader " + kFirstReader + "\n");
}

// Polls the child's standard output until it holds text.
bool WaitOut(mizo::testing::Child& c, const std::string& text, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (c.Out().find(text) == std::string::npos) {
    // The output is searched once more on the way out, because the child can print the text and
    // exit between the loop's test and the check of Running.
    if (std::chrono::steady_clock::now() > deadline || !c.Running()) return c.Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(CardTools, WatchPrintsReaderEventsUntilInterrupted) {
  e2e::Child& watch = Start({"card", "watch"}, e2e::FreePort());
  const std::string reader = "\"" + kFirstReader + "\"";
  // Each event is awaited before the next change is made. A quick insert and remove can't blur
  // together then, and the order matched below is fixed.
  ASSERT_TRUE(WaitOut(watch, "READER_CONNECTED " + reader + "\n")) << watch.Out() << watch.Err();
  auto vpcd = Insert(env_.port, kFirstReader);
  ASSERT_TRUE(WaitOut(watch, "CARD_INSERTED " + reader + " ATR=3b80800101\n")) << watch.Out();
  vpcd->Remove();
  ASSERT_TRUE(WaitOut(watch, "CARD_REMOVED " + reader + "\n")) << watch.Out();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(10s), 0) << watch.Err();
  // The tens digit of the seconds may be 6, which lets a leap second such as 23:59:60 match.
  const std::string time = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";
  // regex_match has to cover the whole output, so a repeated or additional event line fails the
  // test as much as a missing one.
  EXPECT_TRUE(std::regex_match(watch.Out(), std::regex(time + "WATCH_STARTED \\(read-only; no PIN, no APDU\\)\n" +
                                                         time + "READER_CONNECTED \"Mizo Test PCD 00 00\"\n" +
                                                         time + "CARD_INSERTED \"Mizo Test PCD 00 00\" ATR=3b80800101\n" +
                                                         time + "CARD_REMOVED \"Mizo Test PCD 00 00\"\n" +
                                                         time + "WATCH_STOPPED\n")))
      << watch.Out();
  EXPECT_EQ(watch.Err(), "");
}

// The service as the product runs: no simulated card, the card served in
// the first vpcd reader. The build embeds no TaxCore roots, so the card
// signs without a runtime.
TEST_F(CardTools, ServeFollowsThePCSCCard) {
  // The tax group is put on disk before the service starts, since no TaxCore runtime is bound here
  // to bring the rates by command.
  ASSERT_TRUE(tax::Store{.Root = data().string()}.Save("TEST0001", "sandbox", {fakeTaxGroup()}));
  auto vpcd = Insert(env_.port, kFirstReader);
  port_ = e2e::FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port_);
  e2e::Child& mizo = Start({"serve"}, port_);
  ASSERT_TRUE(mizo.WaitErr("card runtime unavailable (TaxCore/PKI not bound)", 30s)) << mizo.Err();
  // The log line above doesn't show that the server accepts connections, so /health is polled. If
  // it never answers 200, the loop just ends and the PIN request below fails with the log
  // attached.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = testing::Fetch(addr_, "GET", "/health");
    if (r && r->Status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  // The PIN comes before the first invoice: without it the answer would be "1500", as the end of
  // this test shows. Replies are JSON strings, so the quotes belong to the expected body.
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"") << mizo.Err();
  // signed and unsigned are C++ keywords, hence the trailing underscore on both variables.
  auto signed_ = Fetch("POST", "/api/v3/invoices", "RequestId: pcsc-1\r\n", e2e::Invoice("Hleb"));
  ASSERT_EQ(signed_.Status, 200) << signed_.Body << mizo.Err();
  auto invoice = fiscalization::DecodeFiscalResponse(signed_.Body);
  ASSERT_TRUE(invoice) << invoice.error().Message();
  EXPECT_FALSE(invoice->VerificationURL.empty());

  vpcd->Remove();
  const auto removed_by = std::chrono::steady_clock::now() + 15s;
  // The removal reaches the service with a delay, so the next invoice waits for the event; sent
  // sooner, it could still find the card's session open.
  while (FiscalEvents("CARD_REMOVED").empty() && std::chrono::steady_clock::now() < removed_by) {
    std::this_thread::sleep_for(20ms);
  }
  auto removed = FiscalEvents("CARD_REMOVED");
  // Exactly one event: a removal reported twice fails here, as does one that never arrived.
  ASSERT_EQ(removed.size(), 1u) << mizo.Err();
  EXPECT_EQ(removed[0].Message, kFirstReader);
  auto unsigned_ = Fetch("POST", "/api/v3/invoices", "RequestId: pcsc-2\r\n", e2e::Invoice("Hleb"));
  EXPECT_EQ(unsigned_.Status, 400);
  EXPECT_EQ(unsigned_.Body, "\"1300\"");  // no card

  // Put back: a new session, which needs the PIN again.
  vpcd = Insert(env_.port, kFirstReader);
  ASSERT_TRUE(mizo.WaitErr("card ready", 15s));
  const auto second_by = std::chrono::steady_clock::now() + 15s;
  // Err keeps the whole log, so the line of the first insertion is still in it. Only a count of
  // two shows that the new session is ready.
  while (e2e::Count(mizo.Err(), "card ready") < 2 && std::chrono::steady_clock::now() < second_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(e2e::Count(mizo.Err(), "card ready"), 2) << mizo.Err();
  auto again = Fetch("POST", "/api/v3/invoices", "RequestId: pcsc-3\r\n", e2e::Invoice("Hleb"));
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(again.Body, "\"1500\"");  // PIN needed

  mizo.Signal(SIGTERM);
  EXPECT_EQ(mizo.Wait(40s), 0) << mizo.Err();
}

// Without a PC/SC service the service serves without a card and keeps
// trying to watch for one.
TEST_F(CardTools, ServeWithoutPCSCKeepsServing) {
  // No daemon listens at this path, so the program can't reach PC/SC while the shared daemon stays
  // untouched.
  extra_env_["PCSCLITE_CSOCK_NAME"] = (root_ / "no-pcscd.comm").string();
  port_ = e2e::FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port_);
  e2e::Child& mizo = Start({"serve"}, port_);
  ASSERT_TRUE(mizo.WaitErr("PC/SC presence watcher unavailable; retrying in 5s", 30s)) << mizo.Err();
  // Checked without waiting: the startup message has to be in the log by the time the watcher
  // reports its first failure.
  EXPECT_NE(mizo.Err().find("PC/SC unavailable during startup"), std::string::npos) << mizo.Err();
  // The watcher starts before the server listens.
  int status = 0;
  // The sleep sits in the loop's step, so it falls between two tries. A child that has exited ends
  // the loop early instead of using up the 30 seconds.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       status != 200 && std::chrono::steady_clock::now() < end && mizo.Running();
       std::this_thread::sleep_for(50ms)) {
    auto r = testing::Fetch(addr_, "GET", "/health");
    // No reply at all counts as status 0, which keeps the loop trying while the port is still
    // closed.
    status = r ? r->Status : 0;
  }
  EXPECT_EQ(status, 200) << mizo.Err();
  mizo.Signal(SIGTERM);
  // The stop must end with status 0 even though the watcher is still in its retry cycle.
  EXPECT_EQ(mizo.Wait(40s), 0) << mizo.Err();
}

}  // namespace
}  // namespace mizo::cmd
