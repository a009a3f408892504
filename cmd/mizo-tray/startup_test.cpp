/*
 * Checks the tray's start settings, mostly with tables of inputs and expected results.
 * Environments are built from maps and the configuration loader is a lambda, so the outcome does
 * not depend on the machine's own variables or files. Only the base URL test writes to disk, to a
 * launcher log in a temporary folder.
 */
#include "cmd/mizo-tray/startup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "cmd/mizo-tray/testutil_test.h"
#include "testing/tempdir.h"

namespace mizo::tray {
namespace {

TEST(TrayFlags, Parse) {
  struct Case {
    std::vector<std::string> args;
    bool open_browser;
    bool exit;
    int code;
    // Compared as a prefix, so an empty string accepts every message.
    std::string message_start;
  } cases[] = {
      {{}, true, false, 0, ""},
      {{"-open-browser=false"}, false, false, 0, ""},
      {{"--open-browser=0"}, false, false, 0, ""},
      {{"--open-browser=FALSE"}, false, false, 0, ""},
      {{"-open-browser=false", "-open-browser"}, true, false, 0, ""},
      // A value only with "=": "false" here is the first argument, and the
      // arguments are ignored.
      {{"-open-browser", "false"}, true, false, 0, ""},
      {{"x", "-open-browser=false"}, true, false, 0, ""},
      {{"--", "-bogus"}, true, false, 0, ""},
      {{"-bogus"}, true, true, 2, "flag provided but not defined: -bogus\nUsage of mizo-tray:"},
      {{"--open-browser=maybe"}, true, true, 2, "invalid boolean value \"maybe\" for -open-browser: parse error\n"},
      {{"---x"}, true, true, 2, "bad flag syntax: ---x\n"},
      {{"-h"}, true, true, 0, "Usage of mizo-tray:\n  -open-browser\n"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = ParseFlags(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.exit, c.exit) << name;
    EXPECT_EQ(p.exit_code, c.code) << name;
    // When the parse asks to exit, the flags have no meaning to the caller, so open_browser in
    // those rows is not compared.
    if (!p.exit) {
      EXPECT_EQ(p.flags.open_browser, c.open_browser) << name;
    }
    EXPECT_TRUE(p.message.starts_with(c.message_start)) << name << ": " << p.message;
    // Errors must carry the whole usage text after their own line; the help row has code 0 and is
    // covered by its prefix.
    if (c.code == 2) {
      EXPECT_NE(p.message.find(Usage()), std::string::npos) << name;
    }
  }
}

TEST(TrayFlags, OpenBrowserEnvironment) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"", true}, {"0", false}, {"false", false}, {"FALSE", true}, {"no", true}, {"1", true}};
  // Stricter than the command line: "FALSE" is a false value for the flag but leaves it on when it
  // comes from the environment.
  for (const auto& c : cases) {
    Flags f;
    ApplyOpenBrowserEnv(f, EnvFrom({{"MIZO_TRAY_OPEN_BROWSER", c.value}}));
    EXPECT_EQ(f.open_browser, c.want) << c.value;
  }
  Flags off{.open_browser = false};  // the variable never switches the flag on
  ApplyOpenBrowserEnv(off, EnvFrom({{"MIZO_TRAY_OPEN_BROWSER", "1"}}));
  EXPECT_FALSE(off.open_browser);
}

TEST(TrayStartup, BaseURLFromBindAddress) {
  struct Case {
    std::string bind;
    std::string want;
  } cases[] = {
      {"127.0.0.1:5000", "http://127.0.0.1:5000"}, {":5100", "http://127.0.0.1:5100"},
      {"0.0.0.0:5100", "http://127.0.0.1:5100"},   {"[::1]:5200", "http://127.0.0.1:5200"},
      {"localhost", "http://127.0.0.1:5000"},      {"host:", "http://127.0.0.1:5000"},
      {"", "http://127.0.0.1:5000"},
  };
  // The host is dropped in every row, IPv6 included: "[::1]:5200" keeps only 5200. Rows without a
  // usable port fall back to 5000.
  for (const auto& c : cases) EXPECT_EQ(BaseURLFromBindAddress(c.bind), c.want) << c.bind;
}

TEST(TrayStartup, BaseURLSources) {
  testing::TempDir dir;
  LauncherLog log(dir.path());
  int loads = 0;
  auto load = [&loads](std::string bind, base::Error err) {
    // bind and err are copied because they are parameters of the outer lambda and end when it
    // returns; loads belongs to the test and is counted by reference.
    return [&loads, bind, err] {
      ++loads;
      config::LoadResult r;
      r.config.BindAddress = bind;
      r.Err = err;
      return r;
    };
  };
  // MIZO_URL as it stands; no configuration read.
  EXPECT_EQ(BaseURL(EnvFrom({{"MIZO_URL", "http://localhost:6000"}}), log, load("0.0.0.0:7000", {})),
            "http://localhost:6000");
  // Zero proves that the loader was not called, not merely that its result went unused.
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(BaseURL(EnvFrom({}), log, load("0.0.0.0:5100", {})), "http://127.0.0.1:5100");
  // A load without an error leaves no line, which the count of one at the end of the test relies
  // on.
  EXPECT_EQ(testutil::Slurp(log.path()), "");
  // A broken file: logged once, and the configuration that came with it used.
  EXPECT_EQ(BaseURL(EnvFrom({}), log, load("127.0.0.1:5000", base::New("config file /x/config.json: unexpected end of JSON input"))),
            "http://127.0.0.1:5000");
  const std::string lines = testutil::Slurp(log.path());
  // The leading space stands after the line's first field, so the match begins exactly at the
  // event kind.
  EXPECT_NE(lines.find(" CONFIG_ERROR config file /x/config.json: unexpected end of JSON input\n"), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST(TrayStartup, LockDir) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf/Tamrik Orvex MIZO/tray"},
      {{{"XDG_CONFIG_HOME", "rel/conf"}, {"HOME", "/home/u"}}, "/home/u/.config/Tamrik Orvex MIZO/tray"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/Tamrik Orvex MIZO/tray"},
      {{}, "Tamrik Orvex MIZO/tray"},
  };
  // The rows go from most to least specific: an absolute XDG_CONFIG_HOME wins, a relative one is
  // passed over for HOME, and with neither the path stays relative.
  for (const auto& c : cases) EXPECT_EQ(LockDir(EnvFrom(c.env)), c.want);
}

}  // namespace
}  // namespace mizo::tray
