/*
 * Checks the trace text and the trace file without a card or a daemon. The first two tests compare
 * whole strings for given commands, times and outcomes. The file tests work in a folder of their
 * own, and those for the process-wide target run in child processes, because that target is
 * settled only once.
 */
#include "internal/card/pcsc/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/base/fs.h"
#include "testing/scripted_transport.h"
#include "testing/tempdir.h"

namespace mizo::card::pcsc {
namespace {

using mizo::testing::Hex;

TEST(PcscTrace, RedactsPINCommands) {
  struct Case {
    std::string command;
    std::string want;
  };
  // Lc counts what follows the fifth byte: 4 digits, 8 bytes with the FF padding, and 0 for a bare
  // header or one with a single byte behind it. 88 13 shares only the class with a PIN command,
  // and 88 11 00 is too short to be taken for one.
  const Case cases[] = {
      {"88 11 00 00 04 31 32 33 34", "88 11 00 00 <PIN REDACTED, Lc=4>"},
      {"00 20 00 80", "00 20 00 80 <PIN REDACTED, Lc=0>"},
      {"00 20 00 81 08 31 32 33 34 FF FF FF FF", "00 20 00 81 <PIN REDACTED, Lc=8>"},
      {"00 20 00 80 00", "00 20 00 80 <PIN REDACTED, Lc=0>"},
      {"00 A4 04 00 02 3F 00", "00 A4 04 00 02 3F 00"},
      {"88 13 04 00", "88 13 04 00"},
      {"88 11 00", "88 11 00"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceRequest(Hex(c.command)), c.want) << c.command;
}

TEST(PcscTrace, FormatsLines) {
  base::Time t = base::Date(2026, 3, 4, 10, 20, 30, 125000000, base::Location::UTC());
  // 16 data bytes and 2 status bytes make 18. The 125000000 ns print as .125, and a duration of
  // 12500000 ns as 12.5ms.
  EXPECT_EQ(FormatTraceLine(t, Hex("00 A4 04 00 02 3F 00"), {2, 18}, Hex("00112233445566778899AABBCCDDEEFF 9000"),
                            base::Duration(12500000)),
            "2026-03-04T10:20:30.125Z hdr=[00 A4 04 00] req=00 A4 04 00 02 3F 00 chunks=[2 18] totalRespLen=18 "
            "finalSW=9000 dur=12.5ms resp=00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 90 00\n");
  // A whole second prints without a fraction, and the zone offset of 3600 s as +01:00.
  base::Time whole = base::Date(2026, 3, 4, 10, 20, 30, 0, base::Location::Fixed("", 3600));
  EXPECT_EQ(FormatTraceLine(whole, Hex("88 11 00 00 04 31 32 33 34"), {}, base::Fail(base::New("pcsc: gone")),
                            base::Duration(1002000000)),
            "2026-03-04T10:20:30+01:00 hdr=[88 11 00 00] req=88 11 00 00 <PIN REDACTED, Lc=4> chunks=[] "
            "totalRespLen=0 finalSW= dur=1.002s err=pcsc: gone\n");
  // Two bytes are no full header, so hdr stays empty while req still shows them. One response byte
  // is no status word, but the outcome is a success and keeps its resp field.
  EXPECT_EQ(FormatTraceLine(whole, Hex("00 A4"), {1}, Hex("90"), base::Duration(850)),
            "2026-03-04T10:20:30+01:00 hdr=[] req=00 A4 chunks=[1] totalRespLen=1 finalSW= dur=850ns resp=90\n");
}

class PcscTraceFile : public ::testing::Test {
 protected:
  // Ends a death-test child, which never reaches the destructors, with its
  // own folder removed.
  [[noreturn]] void ExitChild(bool ok) {
    // std::_Exit runs no destructors, so the folder has to go before it.
    tmp_.reset();
    std::_Exit(ok ? 0 : 1);
  }

  // Declared ahead of dir_, which is initialised from it. It is optional so that ExitChild can
  // destroy it early.
  std::optional<mizo::testing::TempDir> tmp_{std::in_place, "mizo-trace"};
  const std::filesystem::path dir_ = tmp_->path();
};

TEST_F(PcscTraceFile, CreatesWithOwnerOnlyMode) {
  std::string path = dir_ / "apdu.trace";
  auto f = TraceFile::Open(path);
  ASSERT_TRUE(f);
  f->Write("one\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(path), "one\n");
}

TEST_F(PcscTraceFile, AppendsToExistingAndKeepsMode) {
  std::string path = dir_ / "apdu.trace";
  std::ofstream(path) << "earlier\n";
  // Sets the mode explicitly, so the test does not depend on the umask. The mode given to open
  // applies only to a file it creates.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto f = TraceFile::Open(path);
  ASSERT_TRUE(f);
  f->Write("later\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*base::ReadFile(path), "earlier\nlater\n");
}

TEST_F(PcscTraceFile, UnopenableIsNoTrace) {
  EXPECT_EQ(TraceFile::Open(""), nullptr);
  // Open creates the file but no folders, so a missing parent makes it fail.
  EXPECT_EQ(TraceFile::Open((dir_ / "missing" / "apdu.trace").string()), nullptr);
}

// The process's target is settled once, so each case runs in a fresh process.
TEST_F(PcscTraceFile, ProcessTargetFromEnvironment) {
  // Each child runs this test from its start with a fixture and folder of its own, which is why it
  // leaves through ExitChild.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = dir_ / "env.trace";
  EXPECT_EXIT(
      {
        ::unsetenv(kTraceEnv);
        ExitChild(ProcessTrace() == nullptr && !std::filesystem::exists(path));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv(kTraceEnv, "", 1);
        ExitChild(ProcessTrace() == nullptr);
      },
      ::testing::ExitedWithCode(0), "");
  // The file exists after the first call although nothing was written, since opening creates it;
  // the second call returns the same object.
  EXPECT_EXIT(
      {
        ::setenv(kTraceEnv, path.c_str(), 1);
        auto first = ProcessTrace();
        ExitChild(first != nullptr && ProcessTrace() == first && std::filesystem::exists(path));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mizo::card::pcsc
