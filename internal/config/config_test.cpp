/*
 * Checks the precedence of defaults, JSON file and environment by running the real loader against
 * a throwaway directory tree. The fixture first saves and clears the variables the loader reads,
 * then builds the tree and a Locations value whose paths lie inside it; a test writes files there,
 * sets variables, calls Load or a sibling and compares whole Config records. Expected records
 * start from a local table of defaults that each test adjusts. The process environment is shared
 * state, so the tests in one process have to run one after another. The Mode table at the end
 * needs no fixture.
 */
#include "internal/config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace mizo::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds each variable config.cpp reads, plus TMPDIR. A variable the loader starts to read has to
// be added here, or a value from the caller's shell would leak into the expected defaults and
// TearDown would not restore what a test overwrote.
const char* const kVariables[] = {
    "MIZO_CONFIG",          "MIZO_BIND_ADDRESS",   "MIZO_PORT",
    "MIZO_BIND",            "MIZO_DATA_DIR",       "MIZO_ENVIRONMENT",
    "MIZO_VERIFICATION_URL_PREFIX", "MIZO_REGISTRATION_CODE", "MIZO_MIN_FREE_BYTES",
    "MIZO_FISCAL_QUEUE_CAPACITY",   "MIZO_POA_THRESHOLD",     "MIZO_WORKER_INTERVAL",
    "MIZO_LOG_RETENTION_DAYS",      "MIZO_ENABLE_TEST_INVOICE_UI", "HOME", "TMPDIR",
};

// A private tree standing in for the machine: the "system" data directory
// and config file live under it, so nothing outside is ever touched. Every
// MIZO_ variable is cleared; HOME and TMPDIR point into the tree.
class ConfigLoad : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees another's files or variables.
  void SetUp() override {
    for (const char* name : kVariables) {
      // Only variables that were set are recorded, which lets TearDown tell an unset variable from
      // one set to the empty string.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    // TMPDIR was cleared just above, so the tree is not placed under the caller's TMPDIR. mkdtemp
    // replaces the six X characters in place, which is why it gets the string's writable buffer
    // and why root_ is taken from tmpl only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "mizo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // Same order as the platform lists: system directory first, then home. Neither directory
    // exists yet, so a test that finds one knows the loader or the test itself created it.
    where_.data_dirs = {Path("var/lib/mizo"), Path("home/.mizo")};
    where_.config_paths = {Path("etc/mizo/config.json"), Path("var/lib/mizo/config.json"),
                           Path("home/.mizo/config.json")};
  }

  void TearDown() override {
    // Clearing everything first removes what the test set; variables absent from saved_ then stay
    // unset, as they were before SetUp.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root_);
  }

  // rel has to be relative: operator/ drops root_ when its right side is absolute, and the path
  // would then leave the tree.
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  // Creates missing parents and replaces earlier content. The temporary stream is destroyed at the
  // end of its statement, so the content is flushed before the caller goes on to Load. Writing a
  // config.json into a data-directory candidate also creates that candidate.
  void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root_;
  Locations where_;
  std::map<std::string, std::string> saved_;
};

}  // namespace

// GoogleTest finds this by argument-dependent lookup on Config, which does not look inside the
// unnamed namespace; that is why the namespace is closed before it and reopened after.
// MinimumPINTries is cast to int because a std::uint8_t streams as a character, so 2 would print
// as a control code.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{BindAddress=" << c.BindAddress << " DataDir=" << c.DataDir << " Environment=" << c.Environment
      << " VerificationURLPrefix=" << c.VerificationURLPrefix << " RegistrationCode=" << c.RegistrationCode
      << " MinimumFreeBytes=" << c.MinimumFreeBytes << " MinimumPINTries=" << int(c.MinimumPINTries)
      << " FiscalQueueCapacity=" << c.FiscalQueueCapacity << " EnableTestInvoiceUI=" << c.EnableTestInvoiceUI
      << " POAThreshold=" << c.POAThreshold << " WorkerInterval=" << c.WorkerInterval.String()
      << " LogRetentionDays=" << c.LogRetentionDays << "}";
}

namespace {

// Spells the defaults out as literals instead of sharing config.cpp's constants, so that a changed
// default fails here. The fields not assigned, POAThreshold, WorkerInterval and LogRetentionDays,
// stay at zero.
Config Defaults(const std::string& data_dir) {
  Config c;
  c.BindAddress = "127.0.0.1:5000";
  c.DataDir = data_dir;
  c.Environment = "sandbox";
  c.VerificationURLPrefix = "https://sandbox.suf.purs.gov.rs/v/?vl=";
  c.RegistrationCode = "MZ-0001";
  // 16 * 1024 * 1024.
  c.MinimumFreeBytes = 16777216;
  c.MinimumPINTries = 2;
  c.FiscalQueueCapacity = 256;
  c.EnableTestInvoiceUI = true;
  return c;
}

TEST_F(ConfigLoad, NoFileNoVariablesGivesDefaultsAndProbedDataDir) {
  LoadResult r = Load(where_);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.config, Defaults(Path("var/lib/mizo")));
  EXPECT_EQ(r.config.WorkerInterval, base::Duration());
  EXPECT_TRUE(fs::is_directory(Path("var/lib/mizo")));
  // Expects mode 0700, which DefaultDataDir passes to MkdirAll. The mask leaves out the set-ID and
  // sticky bits.
  EXPECT_EQ(fs::status(Path("var/lib/mizo")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(Path("var/lib/mizo"))) << "the probe file must be removed";
}

// Runs each case through Load with a fresh "var" tree, so one case's file, variables or probed
// directory cannot affect the next.
TEST_F(ConfigLoad, Layers) {
  struct Case {
    std::string name;
    // The home candidate is used because a file under var/lib/mizo would create the probed
    // directory and defeat the check that no probe ran.
    std::optional<std::string> file;  // config.json in the home candidate
    std::map<std::string, std::string> env;
    std::function<void(Config&)> expect;  // changes from the defaults
  };
  const std::string probed = Path("var/lib/mizo");
  // Several cases hinge on parsing. "+12" is accepted for the signed queue capacity, while "+5" is
  // refused for the unsigned byte count. "1e400" exceeds a double and leaves the threshold at 0. A
  // host of "::1" joined with the default port gains brackets, "[::1]:5000". "yes" and "True" are
  // not among the accepted spellings, so they switch the test UI off instead of being ignored.
  const std::vector<Case> cases = {
      {"production disables test UI", {}, {{"MIZO_ENVIRONMENT", "production"}},
       [](Config& c) { c.Environment = "production"; c.EnableTestInvoiceUI = false; }},
      {"file keeps test UI in production", R"({"enableTestInvoiceUI": true})",
       {{"MIZO_ENVIRONMENT", "production"}},
       [](Config& c) { c.Environment = "production"; }},
      {"environment compared as written", R"({"environment": "Sandbox"})", {},
       [](Config& c) { c.Environment = "Sandbox"; c.EnableTestInvoiceUI = false; }},
      {"test UI variable yes", R"({"enableTestInvoiceUI": false})", {{"MIZO_ENABLE_TEST_INVOICE_UI", "yes"}},
       [](Config& c) { c.EnableTestInvoiceUI = false; }},
      {"test UI variable TRUE", R"({"enableTestInvoiceUI": false})", {{"MIZO_ENABLE_TEST_INVOICE_UI", "TRUE"}},
       [](Config&) {}},
      {"test UI variable True", R"({"enableTestInvoiceUI": false})", {{"MIZO_ENABLE_TEST_INVOICE_UI", "True"}},
       [](Config& c) { c.EnableTestInvoiceUI = false; }},
      {"test UI variable 1 in production", {}, {{"MIZO_ENVIRONMENT", "production"}, {"MIZO_ENABLE_TEST_INVOICE_UI", "1"}},
       [](Config& c) { c.Environment = "production"; }},
      {"null test UI member counts as absent", R"({"enableTestInvoiceUI": null, "environment": "production"})", {},
       [](Config& c) { c.Environment = "production"; c.EnableTestInvoiceUI = false; }},
      {"port alone", {}, {{"MIZO_PORT", "6000"}}, [](Config& c) { c.BindAddress = "127.0.0.1:6000"; }},
      {"IPv6 host alone", {}, {{"MIZO_BIND_ADDRESS", "::1"}}, [](Config& c) { c.BindAddress = "[::1]:5000"; }},
      {"whole address wins", {}, {{"MIZO_PORT", "6000"}, {"MIZO_BIND_ADDRESS", "::1"}, {"MIZO_BIND", "0.0.0.0:7000"}},
       [](Config& c) { c.BindAddress = "0.0.0.0:7000"; }},
      {"file address with variable port", R"({"bindAddress": "[fe80::1]:8080"})", {{"MIZO_PORT", "9000"}},
       [](Config& c) { c.BindAddress = "[fe80::1]:9000"; }},
      {"unsplittable address kept", R"({"bindAddress": "localhost"})", {{"MIZO_PORT", "6000"}},
       [](Config& c) { c.BindAddress = "localhost"; }},
      {"queue capacity 0", {}, {{"MIZO_FISCAL_QUEUE_CAPACITY", "0"}}, [](Config&) {}},
      {"queue capacity -3", {}, {{"MIZO_FISCAL_QUEUE_CAPACITY", "-3"}}, [](Config&) {}},
      {"queue capacity abc", {}, {{"MIZO_FISCAL_QUEUE_CAPACITY", "abc"}}, [](Config&) {}},
      {"queue capacity +12", {}, {{"MIZO_FISCAL_QUEUE_CAPACITY", "+12"}}, [](Config& c) { c.FiscalQueueCapacity = 12; }},
      {"queue capacity beyond int", {}, {{"MIZO_FISCAL_QUEUE_CAPACITY", "99999999999999999999"}}, [](Config&) {}},
      {"min free bytes 0", {}, {{"MIZO_MIN_FREE_BYTES", "0"}}, [](Config& c) { c.MinimumFreeBytes = 0; }},
      {"min free bytes max", {}, {{"MIZO_MIN_FREE_BYTES", "18446744073709551615"}},
       [](Config& c) { c.MinimumFreeBytes = 18446744073709551615ull; }},
      {"min free bytes signed", {}, {{"MIZO_MIN_FREE_BYTES", "+5"}}, [](Config&) {}},
      {"min free bytes negative", {}, {{"MIZO_MIN_FREE_BYTES", "-1"}}, [](Config&) {}},
      {"worker interval negative", {}, {{"MIZO_WORKER_INTERVAL", "-5s"}}, [](Config&) {}},
      {"worker interval without unit", {}, {{"MIZO_WORKER_INTERVAL", "90"}}, [](Config&) {}},
      {"worker interval 1m30s", {}, {{"MIZO_WORKER_INTERVAL", "1m30s"}},
       [](Config& c) { c.WorkerInterval = base::Duration(90s); }},
      {"threshold NaN", {}, {{"MIZO_POA_THRESHOLD", "NaN"}}, [](Config&) {}},
      {"threshold negative", {}, {{"MIZO_POA_THRESHOLD", "-0.1"}}, [](Config&) {}},
      {"threshold 0.75", {}, {{"MIZO_POA_THRESHOLD", "0.75"}}, [](Config& c) { c.POAThreshold = 0.75; }},
      {"threshold out of range", {}, {{"MIZO_POA_THRESHOLD", "1e400"}}, [](Config&) {}},
      {"retention variable 0", {}, {{"MIZO_LOG_RETENTION_DAYS", "0"}}, [](Config&) {}},
      {"retention variable 7", {}, {{"MIZO_LOG_RETENTION_DAYS", "7"}}, [](Config& c) { c.LogRetentionDays = 7; }},
      {"file retention 0", R"({"logRetentionDays": 0})", {}, [](Config&) {}},
      {"file retention negative", R"({"logRetentionDays": -4})", {}, [](Config&) {}},
      {"file retention 10, variable 3", R"({"logRetentionDays": 10})", {{"MIZO_LOG_RETENTION_DAYS", "3"}},
       [](Config& c) { c.LogRetentionDays = 3; }},
      {"file threshold 0.5", R"({"poaThreshold": 0.5})", {}, [](Config& c) { c.POAThreshold = 0.5; }},
      {"file data dir suppresses the probe", R"({"dataDir": "/srv/mizo-data"})", {},
       [](Config& c) { c.DataDir = "/srv/mizo-data"; }},
      {"data dir variable wins over the file", R"({"dataDir": "/srv/mizo-data"})", {{"MIZO_DATA_DIR", "/opt/d"}},
       [](Config& c) { c.DataDir = "/opt/d"; }},
      {"file texts and their variables",
       R"({"environment": "production", "registrationCode": "QQ-4321", "bindAddress": "0.0.0.0:5001"})",
       {{"MIZO_REGISTRATION_CODE", "ZZ-9999"}, {"MIZO_VERIFICATION_URL_PREFIX", "https://example.test/v/?vl="}},
       [](Config& c) {
         // The file sets no test UI value, so the flag follows the final environment and turns
         // false. The registration code shows the variable replacing the file's "QQ-4321".
         c.Environment = "production";
         c.EnableTestInvoiceUI = false;
         c.RegistrationCode = "ZZ-9999";
         c.VerificationURLPrefix = "https://example.test/v/?vl=";
         c.BindAddress = "0.0.0.0:5001";
       }},
      {"empty file texts are not taken", R"({"environment": "", "bindAddress": "", "dataDir": ""})", {},
       [](Config&) {}},
      {"member names regardless of case", R"({"BINDADDRESS": "127.0.0.1:5100", "EnableTestInvoiceUi": false})", {},
       [](Config& c) { c.BindAddress = "127.0.0.1:5100"; c.EnableTestInvoiceUI = false; }},
      {"only the first value is read", R"({"environment": "x"} {"colour": 1} garbage)", {},
       [](Config& c) { c.Environment = "x"; c.EnableTestInvoiceUI = false; }},
      {"null file", "null", {}, [](Config&) {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, a directory probed by an earlier case would still exist and fail the check at
    // the end of the loop.
    fs::remove_all(root_ / "var");
    // Removing a file that is not there is no error, so this also works in the first round.
    fs::remove(Path("home/.mizo/config.json"));
    if (tc.file) WriteFile(Path("home/.mizo/config.json"), *tc.file);
    for (const auto& [k, v] : tc.env) ::setenv(k.c_str(), v.c_str(), 1);
    LoadResult r = Load(where_);
    // Unset before any expectation runs; SetUp left these variables unset, so this returns to the
    // starting state.
    for (const auto& [k, v] : tc.env) ::unsetenv(k.c_str());
    EXPECT_FALSE(r.Err) << r.Err.Message();
    Config want = Defaults(probed);
    tc.expect(want);
    // The fields most cases change are compared singly for short failure messages; the
    // whole-record comparison below covers the rest.
    EXPECT_EQ(r.config.BindAddress, want.BindAddress);
    EXPECT_EQ(r.config.DataDir, want.DataDir);
    EXPECT_EQ(r.config.Environment, want.Environment);
    EXPECT_EQ(r.config.EnableTestInvoiceUI, want.EnableTestInvoiceUI);
    EXPECT_EQ(r.config, want);
    // Paths such as /srv/mizo-data are only copied into the record, never opened or created, so
    // they need not exist on the machine.
    if (want.DataDir != probed) {
      EXPECT_FALSE(fs::exists(probed)) << "probe ran although a data dir was given";
    }
  }
}

// Each file is found but cannot be decoded. Load must report the cause after its own prefix and
// drop the file entirely, including members that were valid, such as dataDir.
TEST_F(ConfigLoad, UnusableFileIsIgnoredWithError) {
  struct Case {
    std::string name;
    std::string content;
    std::string cause;  // text after "config file PATH: "
  };
  const std::vector<Case> cases = {
      {"unknown member", R"({"dataDir": "/srv/elsewhere", "colour": "red"})", R"(json: unknown field "colour")"},
      {"wrong type", R"({"dataDir": "/srv/elsewhere", "bindAddress": 5000})",
       "json: cannot unmarshal number into Go struct field fileConfig.bindAddress of type string"},
      {"fraction for an integer", R"({"logRetentionDays": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field fileConfig.logRetentionDays of type int32"},
      {"not an object", "[1]", "json: cannot unmarshal array into Go value of type fileConfig"},
      {"invalid JSON", "{dataDir: 1}", "invalid character 'd' looking for beginning of object key string"},
      {"cut short", R"({"dataDir": "/srv/elsewhere")", "unexpected EOF"},
      {"empty file", "", "EOF"},
      {"white space only", " \n", "EOF"},
  };
  // The first candidate, and outside "var", so clearing that tree leaves it alone; WriteFile
  // overwrites it in each round.
  const std::string path = Path("etc/mizo/config.json");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(root_ / "var");
    WriteFile(path, tc.content);
    ::setenv("MIZO_PORT", "6100", 1);
    LoadResult r = Load(where_);
    ::unsetenv("MIZO_PORT");
    // Fatal, since the message comparison below makes sense only when there is an error.
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), "config file " + path + ": " + tc.cause);
    Config want = Defaults(Path("var/lib/mizo"));  // probed although the file named a dir
    want.BindAddress = "127.0.0.1:6100";           // the environment still counts
    EXPECT_EQ(r.config, want);
  }
}

// Load wraps the decoder's error with the path; the original type has to stay reachable through
// that wrapping.
TEST_F(ConfigLoad, DecodeErrorKeepsItsKind) {
  WriteFile(Path("etc/mizo/config.json"), R"({"poaThreshold": "high"})");
  LoadResult r = Load(where_);
  EXPECT_NE(base::As<base::json::UnmarshalTypeError>(r.Err), nullptr) << r.Err.Message();
}

TEST_F(ConfigLoad, MissingFileNamedByVariableIsAnError) {
  // Both candidates are readable and say production, so ending with sandbox proves that a missing
  // named file does not fall back to them.
  WriteFile(Path("etc/mizo/config.json"), R"({"environment": "production"})");
  WriteFile(Path("home/.mizo/config.json"), R"({"environment": "production"})");
  const std::string named = Path("nowhere/config.json");
  ::setenv("MIZO_CONFIG", named.c_str(), 1);
  EXPECT_EQ(ConfigFilePath(where_), named);
  LoadResult r = Load(where_);
  ASSERT_TRUE(r.Err);
  // The path appears twice: once in Load's prefix and once in the error from ReadFile.
  EXPECT_EQ(r.Err.Message(), "config file " + named + ": open " + named + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(r.Err));
  EXPECT_EQ(r.config.Environment, "sandbox");
}

TEST_F(ConfigLoad, DirectoryNamedByVariableIsAnError) {
  ::setenv("MIZO_CONFIG", Path("home").c_str(), 1);
  // The directory check applies to candidates only, so the named directory reaches ReadFile.
  // Opening it succeeds and reading it fails, hence "read" and not "open" in the message.
  LoadResult r = Load(where_);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "config file " + Path("home") + ": read " + Path("home") + ": is a directory");
}

// Files are added from the lowest priority upwards, so each new one must take over from the one
// before.
TEST_F(ConfigLoad, ConfigFilePathTakesFirstRegularCandidate) {
  EXPECT_EQ(ConfigFilePath(where_), "");
  fs::create_directories(Path("etc/mizo/config.json"));  // a directory does not count
  WriteFile(Path("home/.mizo/config.json"), "{}");
  EXPECT_EQ(ConfigFilePath(where_), Path("home/.mizo/config.json"));
  WriteFile(Path("var/lib/mizo/config.json"), "{}");
  EXPECT_EQ(ConfigFilePath(where_), Path("var/lib/mizo/config.json"));
}

TEST_F(ConfigLoad, FileInDataDirCandidateIsRead) {
  WriteFile(Path("var/lib/mizo/config.json"), R"({"registrationCode": "RS-0042"})");
  LoadResult r = Load(where_);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.config.RegistrationCode, "RS-0042");
}

// A regular file as parent makes directory creation fail even for root, which a permission-based
// obstacle would not.
TEST_F(ConfigLoad, ProbeSkipsUnusableCandidates) {
  WriteFile(Path("blocker"), "not a directory");
  const std::vector<std::string> candidates = {Path("blocker/mizo"), Path("home/.mizo")};
  EXPECT_EQ(DefaultDataDir(candidates), Path("home/.mizo"));
  EXPECT_TRUE(fs::is_empty(Path("home/.mizo")));
  // The fallback is returned without being created or probed, so no ./var appears in the working
  // directory.
  EXPECT_EQ(DefaultDataDir({Path("blocker/a"), Path("blocker/b")}), "./var");
  EXPECT_EQ(DefaultDataDir({}), "./var");
}

TEST_F(ConfigLoad, FromEnvIgnoresTheFile) {
  WriteFile(Path("etc/mizo/config.json"), R"({"environment": "production", "dataDir": "/srv/x"})");
  ::setenv("MIZO_PORT", "5055", 1);
  Config c = FromEnv(where_);
  // The probed directory and the sandbox environment show that neither member of the file was
  // taken.
  Config want = Defaults(Path("var/lib/mizo"));
  want.BindAddress = "127.0.0.1:5055";
  EXPECT_EQ(c, want);
}

TEST_F(ConfigLoad, DevelopmentIsDefaultsWithLocalVar) {
  ::setenv("MIZO_PORT", "5055", 1);  // not read
  EXPECT_EQ(Development(), Defaults("./var"));
}

// These functions only build lists of names, so the real system paths can be compared without
// touching the file system.
TEST_F(ConfigLoad, PlatformCandidates) {
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(PlatformDataDirs(), (std::vector<std::string>{"/var/lib/mizo", "/home/op/.mizo"}));
  EXPECT_EQ(PlatformConfigPaths(), (std::vector<std::string>{"/etc/mizo/config.json", "/var/lib/mizo/config.json",
                                                             "/home/op/.mizo/config.json"}));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset and leaves the home entry relative; the config path list is
  // built from the same directories and follows suit.
  EXPECT_EQ(PlatformDataDirs(), (std::vector<std::string>{"/var/lib/mizo", ".mizo"}));
  EXPECT_EQ(PlatformConfigPaths().back(), ".mizo/config.json");
}

// Mode reads no variables and only compares text, so the paths need not exist.
TEST(ConfigMode, Table) {
  struct Case {
    std::string dir;
    std::string_view want;
  };
  // Absolute paths are cleaned before the prefix test: "/var/lib/mizo/../other" becomes
  // "/var/lib/other" and no longer matches, while "//var/lib/mizo" loses its extra slash and does.
  // "./var" and "" are joined to the working directory first, so those two rows assume the test
  // does not run from a directory under /var/lib/mizo.
  const Case cases[] = {
      {"./var", ModePortable},
      {"/var/lib/mizo", ModeSystemService},
      {"/var/lib/mizo/", ModeSystemService},
      {"/var/lib/mizo2", ModeSystemService},  // a plain prefix test
      {"/var/lib/../lib/mizo", ModeSystemService},
      {"/var/lib/mizo/../other", ModePortable},
      {"//var/lib/mizo", ModeSystemService},
      {"/var/lib/miz", ModePortable},
      {"/home/op/.mizo", ModePortable},
      {"", ModePortable},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Mode(tc.dir), tc.want) << tc.dir;
  }
}

}  // namespace
}  // namespace mizo::config
