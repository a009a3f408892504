#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/url.h"
#include "internal/config/file.h"

namespace mizo::config {
namespace {

constexpr std::string_view kDefaultBindAddress = "127.0.0.1:5000";
constexpr std::string_view kDefaultEnvironment = "sandbox";
// The tax administration's public sandbox verification portal.
constexpr std::string_view kDefaultVerificationURLPrefix = "https://sandbox.suf.purs.gov.rs/v/?vl=";
constexpr std::string_view kDefaultRegistrationCode = "MZ-0001";
constexpr std::uint64_t kDefaultMinimumFreeBytes = 16 * 1024 * 1024;
constexpr std::uint8_t kDefaultMinimumPINTries = 2;
constexpr int kDefaultFiscalQueueCapacity = 256;

// The variable's value; unset and empty are the same to every layer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeRelative(std::string_view rel) {
  std::string home = Env("HOME");
  if (home.empty()) return std::string(rel);
  return base::JoinPath({home, rel});
}

Config Defaults() {
  Config c;
  c.BindAddress = kDefaultBindAddress;
  c.Environment = kDefaultEnvironment;
  c.VerificationURLPrefix = kDefaultVerificationURLPrefix;
  c.RegistrationCode = kDefaultRegistrationCode;
  c.MinimumFreeBytes = kDefaultMinimumFreeBytes;
  c.MinimumPINTries = kDefaultMinimumPINTries;
  c.FiscalQueueCapacity = kDefaultFiscalQueueCapacity;
  c.EnableTestInvoiceUI = true;  // the default environment is the sandbox
  return c;
}

// Decimal integers as Go's strconv reads them with base 10: an optional sign
// (signed types only), digits, nothing else, and the value inside T.
template <typename T>
bool ParseInteger(std::string_view s, T& out) {
  if constexpr (std::is_signed_v<T>) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // from_chars takes '-' itself; a second sign must still fail.
    if (s.size() >= 2 && s[0] == '-' && (s[1] == '+' || s[1] == '-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// A float as Go's strconv.ParseFloat reads decimal text: optional sign,
// digits with fraction and exponent, or "inf"/"infinity"/"nan" in any case.
// Out-of-range values fail.
bool ParseFloat(std::string_view s, double& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) out = -out;
  return true;
}

// The layers above the built-in defaults: the file's values when there is a
// file, then the environment. data_dirs are probed only when neither the
// file nor MIZO_DATA_DIR names the data directory.
Config FromEnvOver(const FileConfig* file, const std::vector<std::string>& data_dirs) {
  Config c = Defaults();
  bool file_data_dir = false;
  bool file_test_ui = false;
  if (file) {
    if (!file->bindAddress.empty()) c.BindAddress = file->bindAddress;
    if (!file->dataDir.empty()) {
      c.DataDir = file->dataDir;
      file_data_dir = true;
    }
    if (!file->environment.empty()) c.Environment = file->environment;
    if (!file->registrationCode.empty()) c.RegistrationCode = file->registrationCode;
    if (file->logRetentionDays > 0) c.LogRetentionDays = file->logRetentionDays;
    if (file->poaThreshold > 0) c.POAThreshold = file->poaThreshold;
    if (file->enableTestInvoiceUI) {
      c.EnableTestInvoiceUI = *file->enableTestInvoiceUI;
      file_test_ui = true;
    }
  }

  // An address that cannot be split is kept as written: listening on it
  // then fails with a clear error, which is better than a guessed address.
  if (auto hp = base::SplitHostPort(c.BindAddress)) {
    std::string host = Env("MIZO_BIND_ADDRESS");
    std::string port = Env("MIZO_PORT");
    c.BindAddress = base::JoinHostPort(host.empty() ? hp->host : host, port.empty() ? hp->port : port);
  }
  if (std::string bind = Env("MIZO_BIND"); !bind.empty()) c.BindAddress = bind;

  if (std::string dir = Env("MIZO_DATA_DIR"); !dir.empty()) {
    c.DataDir = dir;
  } else if (!file_data_dir) {
    c.DataDir = DefaultDataDir(data_dirs);
  }

  if (std::string v = Env("MIZO_ENVIRONMENT"); !v.empty()) c.Environment = v;
  if (std::string v = Env("MIZO_VERIFICATION_URL_PREFIX"); !v.empty()) c.VerificationURLPrefix = v;
  if (std::string v = Env("MIZO_REGISTRATION_CODE"); !v.empty()) c.RegistrationCode = v;

  // Numeric variables that do not parse or lie out of range are ignored
  // without a word, as documented for operators.
  if (std::uint64_t v = 0; ParseInteger(Env("MIZO_MIN_FREE_BYTES"), v)) c.MinimumFreeBytes = v;
  if (int v = 0; ParseInteger(Env("MIZO_FISCAL_QUEUE_CAPACITY"), v) && v > 0) c.FiscalQueueCapacity = v;
  if (double v = 0; ParseFloat(Env("MIZO_POA_THRESHOLD"), v) && !std::isnan(v) && v >= 0) {
    c.POAThreshold = v;
  }
  if (std::string v = Env("MIZO_WORKER_INTERVAL"); !v.empty()) {
    if (auto d = base::ParseDuration(v); d && *d > base::Duration()) c.WorkerInterval = *d;
  }
  if (int v = 0; ParseInteger(Env("MIZO_LOG_RETENTION_DAYS"), v) && v > 0) c.LogRetentionDays = v;

  if (!file_test_ui) c.EnableTestInvoiceUI = c.Environment == kDefaultEnvironment;
  if (std::string v = Env("MIZO_ENABLE_TEST_INVOICE_UI"); !v.empty()) {
    c.EnableTestInvoiceUI = v == "1" || v == "true" || v == "TRUE";
  }
  return c;
}

// Creates an empty, uniquely named file in dir and removes it again.
bool ProbeWritable(const std::string& dir) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base::JoinPath({dir, ".probe-" + std::to_string(rng())});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return true;
  }
  return false;
}

bool IsFileNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> PlatformDataDirs() {
  return {std::string(SystemDataDir), HomeRelative(".mizo")};
}

std::vector<std::string> PlatformConfigPaths() {
  std::vector<std::string> paths{std::string(SystemConfigPath)};
  for (const std::string& dir : PlatformDataDirs()) paths.push_back(base::JoinPath({dir, "config.json"}));
  return paths;
}

Locations PlatformLocations() { return {PlatformDataDirs(), PlatformConfigPaths()}; }

std::string DefaultDataDir(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (!base::MkdirAll(dir, 0700)) continue;
    if (ProbeWritable(dir)) return dir;
  }
  return std::string(FallbackDataDir);
}

std::string ConfigFilePath() { return ConfigFilePath(PlatformLocations()); }

std::string ConfigFilePath(const Locations& where) {
  if (std::string path = Env("MIZO_CONFIG"); !path.empty()) return path;
  for (const std::string& path : where.config_paths) {
    if (IsFileNotDir(path)) return path;
  }
  return {};
}

LoadResult Load() { return Load(PlatformLocations()); }

LoadResult Load(const Locations& where) {
  std::string path = ConfigFilePath(where);
  if (path.empty()) return {FromEnvOver(nullptr, where.data_dirs), {}};

  base::Result<std::string> content = base::ReadFile(path);
  if (!content) {
    return {FromEnvOver(nullptr, where.data_dirs), base::Wrapf("config file {}: {}", path, content.error())};
  }
  base::Result<FileConfig> file = DecodeFile(*content);
  if (!file) {
    return {FromEnvOver(nullptr, where.data_dirs), base::Wrapf("config file {}: {}", path, file.error())};
  }
  return {FromEnvOver(&*file, where.data_dirs), {}};
}

Config Development() {
  Config c = Defaults();
  c.DataDir = FallbackDataDir;
  return c;
}

Config FromEnv() { return FromEnv(PlatformLocations()); }

Config FromEnv(const Locations& where) { return FromEnvOver(nullptr, where.data_dirs); }

std::string Mode(std::string_view data_dir) {
  std::string dir(data_dir);
  if (dir.empty() || dir.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) dir = base::JoinPath({cwd.string(), dir});
  } else {
    dir = base::CleanPath(dir);
  }
  return std::string(dir.starts_with(SystemDataDir) ? ModeSystemService : ModePortable);
}

}  // namespace mizo::config
