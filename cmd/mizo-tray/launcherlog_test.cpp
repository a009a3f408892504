/*
 * Runs the launcher log against real temporary folders with a fixed clock, so that file contents
 * and sizes can be compared exactly. The cases cover the choice of folder, the line format and
 * file mode, both sides of the rotation limit, and a folder that cannot be made.
 */
#include "cmd/mizo-tray/launcherlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/mizo-tray/testutil_test.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

using testutil::Slurp;

// The fraction of a second must vanish from the line, and the offset of 3600 seconds must show as
// +01:00.
base::Time FixedTime() { return base::Date(2026, 12, 17, 10, 30, 5, 123456789, base::Location::Fixed("", 3600)); }

TEST(LauncherLog, DirFromEnvironment) {
  // An empty XDG_STATE_HOME falls through to HOME; without HOME the path starts at ".local" and is
  // relative.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}}, "/x/state/tamrik-orvex-mizo"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/state/tamrik-orvex-mizo"},
      {{}, ".local/state/tamrik-orvex-mizo"},
  };
  for (const auto& c : cases) EXPECT_EQ(LauncherLogDir(EnvFrom(c.env)), c.want);
}

TEST(LauncherLog, LineFormat) {
  testing::TempDir dir;
  LauncherLog log(dir.path(), FixedTime);
  log.Event("TRAY_READY");
  log.Event("STATE", "STARTING -> CHECKING_DAEMON");
  EXPECT_EQ(Slurp(log.path()),
            "2026-12-17T10:30:05+01:00 TRAY_READY\n"
            "2026-12-17T10:30:05+01:00 STATE STARTING -> CHECKING_DAEMON\n");
  // The first Event created the file, so its mode comes from the one passed to open.
  struct stat st{};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LauncherLog, RotatesOnlyAboveOneMebibyte) {
  testing::TempDir dir;
  LauncherLog log(dir.path(), FixedTime);
  { std::ofstream(log.path(), std::ios::binary) << std::string(LauncherLogLimit, 'x'); }

  log.Event("A");  // exactly the limit: not rotated; now one line above it
  EXPECT_FALSE(std::filesystem::exists(log.path() + ".1"));
  // The added line is 25 characters of time, a blank, one letter and a newline: 28 bytes.
  EXPECT_EQ(std::filesystem::file_size(log.path()), LauncherLogLimit + 28);

  log.Event("B");  // above the limit: moved aside, B starts the new file
  EXPECT_EQ(std::filesystem::file_size(log.path() + ".1"), LauncherLogLimit + 28);
  EXPECT_EQ(Slurp(log.path()), "2026-12-17T10:30:05+01:00 B\n");
}

TEST(LauncherLog, OneByteAboveRotatesAtNextEvent) {
  testing::TempDir dir;
  LauncherLog log(dir.path(), FixedTime);
  { std::ofstream(log.path(), std::ios::binary) << std::string(LauncherLogLimit + 1, 'x'); }
  { std::ofstream(log.path() + ".1", std::ios::binary) << "older generation"; }
  log.Event("APP_STARTED", "version=2.0.0");
  // The size shows that the oversized log replaced the older ".1" and was not appended to it.
  EXPECT_EQ(std::filesystem::file_size(log.path() + ".1"), LauncherLogLimit + 1);
  EXPECT_EQ(Slurp(log.path()), "2026-12-17T10:30:05+01:00 APP_STARTED version=2.0.0\n");
}

TEST(LauncherLog, UnwritableFolderLosesLinesQuietly) {
  testing::TempDir dir;
  // A folder below a plain file cannot be made, whoever runs the test.
  const std::string file = dir / "plain";
  { std::ofstream(file) << "x"; }
  // MkdirAll fails here and its error is dropped, so each Event below ends at the failed open.
  LauncherLog log = OpenLauncherLog(file + "/state");
  log.Event("TRAY_READY");
  log.Event("STATE", "STARTING -> CHECKING_DAEMON");
  EXPECT_EQ(Slurp(file), "x");
}

}  // namespace
}  // namespace mizo::tray
