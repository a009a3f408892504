/*
 * Tests the command line in three stages: parsing alone, running a parsed command against a table
 * made by the test, and the built program with its real output and exit status. The parsing tests
 * are tables of word lists, each paired with the exact Invocation or usage text expected. Together
 * they pin down where surplus words are tolerated and where they are refused, so a change to that
 * leniency shows up here.
 */
#include "cmd/mizo/dispatch.h"

#include <gtest/gtest.h>

#include "cmd/mizo/e2e_fixture_test.h"

namespace mizo::cmd {
namespace {

using Words = std::vector<std::string>;

Invocation Inv(Command c) {
  Invocation i;
  i.Command = c;
  return i;
}
// Starts from the defaults and lets set change just the fields a case is about, which keeps the
// expected values in the tables short.
template <typename F>
Invocation Inv(Command c, F set) {
  Invocation i = Inv(c);
  set(i);
  return i;
}

TEST(Dispatch, ParsesEachCommandLine) {
  struct Case {
    Words words;
    Invocation want;
  };
  // Besides the plain forms, the cases fix the lenient ones: "status x y" drops its extra words,
  // while "taxcore init x --pin-stdin" leaves PINStdin false because the flag is not the third
  // word. "taxcore poa" finds its flags in any position.
  const Case cases[] = {
      {{}, Inv(Command::Serve)},
      {{"serve"}, Inv(Command::Serve)},
      {{"serve", "--fake-card"}, Inv(Command::Serve, [](Invocation& i) { i.FakeCard = true; })},
      {{"status", "x", "y"}, Inv(Command::Status)},
      {{"version", "extra"}, Inv(Command::Version)},
      {{"card", "watch", "a", "b"}, Inv(Command::CardWatch)},
      {{"card", "inspect"}, Inv(Command::CardInspect)},
      {{"card", "inspect", "--json"}, Inv(Command::CardInspect, [](Invocation& i) { i.JSON = true; })},
      {{"pki", "inspect", "x"}, Inv(Command::PKIInspect)},
      {{"pki", "qualify", "--taxcore", "--pin-stdin", "--suf-root", "/a", "junk", "--suf-root", "/b"},
       Inv(Command::PKIQualify, [](Invocation& i) {
         i.TaxCoreStep = true;
         i.PINStdin = true;
         // The path is given twice, "/a" and then "/b", with an unknown word between them; the
         // later one wins and the unknown word is skipped.
         i.SUFRoot = "/b";
       })},
      {{"pki", "qualify", "--suf-root"}, Inv(Command::PKIQualify)},
      {{"pki", "qualify", "--suf-root", "--taxcore"},
       Inv(Command::PKIQualify, [](Invocation& i) { i.SUFRoot = "--taxcore"; })},
      {{"taxcore", "inspect"}, Inv(Command::TaxCoreInspect)},
      {{"taxcore", "init", "--pin-stdin"}, Inv(Command::TaxCoreInit, [](Invocation& i) { i.PINStdin = true; })},
      {{"taxcore", "init", "x", "--pin-stdin"}, Inv(Command::TaxCoreInit)},
      {{"taxcore", "audit", "--pin-stdin", "x"}, Inv(Command::TaxCoreAudit, [](Invocation& i) { i.PINStdin = true; })},
      {{"taxcore", "poa", "--dry-run", "--pin-stdin"}, Inv(Command::TaxCorePOA, [](Invocation& i) {
         i.PINStdin = true;
         i.DryRun = true;
       })},
      {{"taxcore", "poa", "x", "--pin-stdin", "--dry-run"}, Inv(Command::TaxCorePOA, [](Invocation& i) {
         i.PINStdin = true;
         i.DryRun = true;
       })},
      {{"taxcore", "poa"}, Inv(Command::TaxCorePOA)},
      {{"storage", "inspect", "x"}, Inv(Command::StorageInspect)},
      {{"support", "snapshot", "--out", "snapshots/x"},
       Inv(Command::SupportSnapshot, [](Invocation& i) { i.Args = {"--out", "snapshots/x"}; })},
      {{"local-audit"}, Inv(Command::LocalAudit)},
      {{"local-audit", "export", "/m"}, Inv(Command::LocalAudit, [](Invocation& i) { i.Args = {"export", "/m"}; })},
      {{"analyzer-trace", "start"}, Inv(Command::AnalyzerTrace, [](Invocation& i) { i.Args = {"start"}; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto got = Parse(c.words);
    // Stops the test on a usage text, because the next line reads the value. The error is read
    // only when the check fails, which is when there is one.
    ASSERT_TRUE(got) << got.error();
    // Compares every field, so a flag set by mistake fails the case as surely as one that is
    // missing.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Dispatch, MalformedLinesGetTheirUsage) {
  struct Case {
    Words words;
    std::string_view usage;
  };
  // Letter case matters at each level: "Version", "Init", "--JSON" and "--FAKE-CARD" are all
  // refused. Once the first word is known, the command's own usage text is expected; the general
  // one is for an unknown or empty first word.
  const Case cases[] = {
      {{"serve", "-x"}, UsageServe},
      {{"serve", "--fake-card", "extra"}, UsageServe},
      {{"serve", "--FAKE-CARD"}, UsageServe},
      {{"card"}, UsageCard},
      {{"card", "eject"}, UsageCard},
      {{"card", "inspect", "--JSON"}, UsageCard},
      {{"card", "inspect", "--json", "x"}, UsageCard},
      {{"pki"}, UsagePKI},
      {{"pki", "sign"}, UsagePKI},
      {{"taxcore"}, UsageTaxCore},
      {{"taxcore", "Init"}, UsageTaxCore},
      {{"storage"}, UsageStorage},
      {{"storage", "report"}, UsageStorage},
      {{"support"}, UsageSupport},
      {{"support", "snap"}, UsageSupport},
      {{"Version"}, UsageGeneral},
      {{"help"}, UsageGeneral},
      {{""}, UsageGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto got = Parse(c.words);
    // Must hold before error() is read, which is valid only when there is no value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.usage);
  }
}

TEST(Dispatch, ExpectedInitCommandsHoldTheFourInitialisationTypes) {
  const std::map<uint8_t, std::string> want{
      {0, "SetTaxRates"}, {1, "SetTimeServerURL"}, {2, "SetVerificationURL"}, {7, "SetTaxCoreConfiguration"}};
  EXPECT_EQ(expectedInitCommands(), want);
}

TEST(Dispatch, CommandWithoutHandlerEndsInFatal) {
  // The statement runs in a child process, so the exit inside fatal does not end the test program.
  // The table is empty, so the lookup finds no handler; the pattern is matched against the child's
  // standard error.
  EXPECT_EXIT(cmd::Run(Inv(Command::Status), {}), ::testing::ExitedWithCode(1),
              "^mizo: status is not available in this build\n$");
}

TEST(Dispatch, RunCallsTheCommandsHandler) {
  Invocation seen;
  // FakeCard is false by default, so finding it true in seen shows both that the handler ran and
  // that it received this Invocation.
  cmd::Run(Inv(Command::Serve, [](Invocation& i) { i.FakeCard = true; }),
      {{Command::Serve, [&](const Invocation& i) { seen = i; }}});
  EXPECT_TRUE(seen.FakeCard);
}

// The program itself: what reaches the terminal, and the exit status.
TEST(Program, VersionAndUsageLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A usage text ends the program with status 1 and goes to standard error behind "mizo: ",
  // leaving standard output empty. The version does the opposite, even with a surplus word.
  const Case cases[] = {
      {{"version"}, 0, "mizo 2.0.0 (commit unknown, built unknown)\n", ""},
      {{"version", "x"}, 0, "mizo 2.0.0 (commit unknown, built unknown)\n", ""},
      {{"Version"}, 1, "", "mizo: " + std::string(UsageGeneral) + "\n"},
      {{"serve", "-x"}, 1, "", "mizo: usage: mizo serve [--fake-card]\n"},
      {{"serve", "--fake-card", "extra"}, 1, "", "mizo: usage: mizo serve [--fake-card]\n"},
      {{"card", "inspect", "--JSON"}, 1, "", "mizo: usage: mizo card [inspect [--json]|watch]\n"},
  };
  // The process id keeps test programs running at the same time out of each other's folder.
  const std::string home = (std::filesystem::temp_directory_path() / ("mizo-program-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The first element is the path of the program to run; the words of the case follow it.
    std::vector<std::string> argv{MIZO_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Home, temporary files and data all point into the test's folder, and the configuration path
    // names a file this test does not create.
    mizo::testing::Child child(argv, {{"HOME", home}, {"TMPDIR", home}, {"MIZO_DATA_DIR", home}, {"MIZO_CONFIG", home + "/none.json"}});
    ASSERT_TRUE(child.started());
    // The wait comes before the two output checks, so the texts are compared after the program has
    // had its time to finish.
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), c.status);
    EXPECT_EQ(child.Out(), c.out);
    EXPECT_EQ(child.Err(), c.err);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace mizo::cmd
