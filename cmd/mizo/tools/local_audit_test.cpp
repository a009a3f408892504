/*
 * Runs the built mizo program as a child process and compares its exit status and both output
 * streams with exact texts, so a reworded message in the command has to be changed here too. Each
 * test has its own temporary home, which also holds the data directory, the configuration path and
 * the medium. What a run created, or must not have created, is then checked on disk.
 */
#include "cmd/mizo/tools/local_audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/tempdir.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

// An empty status equals no number, so a run that yields no exit code fails the status checks.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Takes args without the program's name and puts it in front of its own copy. The configuration
// path names a file that no test here creates, so the child does not pick up the settings of the
// user running the tests.
Ran RunMizo(const mizo::testing::TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), MIZO_BINARY);
  mizo::testing::Child child(args, {{"HOME", home.path()},
                                    {"TMPDIR", home.path()},
                                    {"MIZO_DATA_DIR", home / "data"},
                                    {"MIZO_CONFIG", home / "none.json"}});
  EXPECT_TRUE(child.started());
  Ran r;
  r.status = child.Wait(std::chrono::seconds(20));
  r.out = child.Out();
  r.err = child.Err();
  return r;
}

TEST(LocalAuditCommand, UsageAndRefusals) {
  mizo::testing::TempDir home;
  const std::string media = home / "media";
  fs::create_directory(media);
  const std::string long_usage = "mizo: " + std::string(UsageLocalAudit) + "\n";
  const std::string short_usage = "mizo: " + std::string(UsageLocalAuditShort) + "\n";
  // The first three cases fail the check for three words with --media second: one word, two words,
  // and three with --fs in its place. `copy` passes that check and fails only at the choice of
  // action, hence the short usage.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"local-audit"}, long_usage},
      {{"local-audit", "inspect", media}, long_usage},
      {{"local-audit", "inspect", "--fs", media}, long_usage},
      {{"local-audit", "copy", "--media", media}, short_usage},
      {{"local-audit", "export", "--media", media},
       "mizo: export requires a card session owned by the running MIZO service (automatic on media insertion); "
       "use --fake-card for a dev run\n"},
      {{"local-audit", "inspect", "--media", home / "absent"},
       "mizo: inspect: open " + (home / "absent") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = RunMizo(home, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fs::is_empty(media));  // the refused export wrote nothing
  // None of the cases got as far as creating the data directory.
  EXPECT_FALSE(fs::exists(home / "data"));
}

// A medium root that does not exist is refused, never created: the mount
// point of a stick that is not mounted must not be filled on the system disk.
TEST(LocalAuditCommand, ExportToMissingMediaRootIsRefused) {
  mizo::testing::TempDir home;
  // Two levels are missing here, media and stick below it, so the final check on the parent
  // catches the creation of either.
  const std::string absent = fs::path(home / "media") / "stick";
  Ran r = RunMizo(home, {"local-audit", "export", "--media", absent, "--fake-card"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mizo: local audit export: open " + absent + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(home / "media"));
}

TEST(LocalAuditCommand, Inspect) {
  mizo::testing::TempDir home;
  const std::string media = home / "media";
  fs::create_directories(media + "/AB12CD34");
  // With --fs given twice the later one counts, so the report must name NTFS and not exfat. The
  // UID folder is empty: it is listed, but adds no package count.
  Ran r = RunMizo(home, {"local-audit", "inspect", "--media", media, "--fs", "exfat", "--fs", "ntfs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Media: " + media +
                       "\nFilesystem: NTFS (supported=true, writable=true)\nFree bytes: 4611686018427387904\n"
                       "Commands files: []\nResults files: []\nUID folders: [AB12CD34]\nARP files: []\n"
                       "Package counts: map[]\n");
}

TEST(LocalAuditCommand, DevelopmentExport) {
  mizo::testing::TempDir home;
  const std::string media = home / "media";
  fs::create_directories(media);
  // The file carries the simulated card's UID, so its one command is run and answered in a results
  // file of the same name. The data directory is new and holds no packages, which gives
  // packagesCopied=0 beside commandsRun=1.
  std::ofstream(media + "/TEST0001.commands") << R"([{"commandId":"c1","type":4,"payload":null}])";
  Ran r = RunMizo(home, {"local-audit", "export", "--media", media, "--fake-card"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local Audit COMPLETED: packagesCopied=0 commandsRun=1\n");
  EXPECT_TRUE(fs::exists(media + "/TEST0001.results"));

  // An unsupported filesystem named on the command line ends it.
  r = RunMizo(home, {"local-audit", "export", "--media", media, "--fs", "exfat", "--fake-card"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mizo: local audit export: local audit: unsupported filesystem \"exfat\" (require FAT/FAT32/NTFS)\n");
}

}  // namespace
}  // namespace mizo::cmd
