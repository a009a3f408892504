// The service's configuration record and its loader.
//
// A Config is built from three layers in a fixed precedence: built-in
// defaults, then the JSON file "config.json", then the "MIZO_" environment
// variables. Nothing is cached: every call reads the file system and the
// environment afresh. The only side effect is the data-directory probe, which
// creates the first usable default data directory when neither the file nor
// MIZO_DATA_DIR names one.
//
// The operations read the process environment and are not meant to race
// setenv; the service and the tools call Load once at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/errors.h"

namespace mizo::config {

struct Config {
  std::string BindAddress;            // host:port the HTTP API listens on
  std::string DataDir;                // root of the data directory
  std::string Environment;            // "sandbox", "production", ...; used verbatim in file names
  std::string VerificationURLPrefix;  // prefix of the receipt verification URL
  std::string RegistrationCode;
  std::uint64_t MinimumFreeBytes = 0;
  std::uint8_t MinimumPINTries = 0;
  int FiscalQueueCapacity = 0;
  bool EnableTestInvoiceUI = false;
  double POAThreshold = 0;            // 0: the consumer's own default
  base::Duration WorkerInterval;      // 0: the consumer's own default
  int LogRetentionDays = 0;           // below 1: the consumer's own default

  friend bool operator==(const Config&, const Config&) = default;
};

// The first data-directory candidate; Mode compares against it.
inline constexpr std::string_view SystemDataDir = "/var/lib/mizo";
inline constexpr std::string_view SystemConfigPath = "/etc/mizo/config.json";
// Data directory of Development, and of Load when no candidate is usable.
inline constexpr std::string_view FallbackDataDir = "./var";

inline constexpr std::string_view ModeSystemService = "SYSTEM_SERVICE";
inline constexpr std::string_view ModePortable = "PORTABLE";

// Where defaults are looked for. The machine's lists come from
// PlatformLocations; tests pass their own so that they never touch the
// system folders.
struct Locations {
  std::vector<std::string> data_dirs;     // data-directory candidates, in order
  std::vector<std::string> config_paths;  // configuration-file candidates, in order
};

// "/var/lib/mizo", then HOME/.mizo (".mizo" when HOME is unset or empty).
std::vector<std::string> PlatformDataDirs();
// "/etc/mizo/config.json", then config.json in each data-directory candidate.
std::vector<std::string> PlatformConfigPaths();
Locations PlatformLocations();

// Load's outcome: the record is complete in every case; Err is set only when
// a configuration file was found but could not be read or decoded ("config
// file PATH: CAUSE"), and the record then ignores the whole file.
struct LoadResult {
  Config config;
  base::Error Err;
};

LoadResult Load();
LoadResult Load(const Locations& where);

// The built-in defaults, with FallbackDataDir as DataDir.
Config Development();

// The defaults with the environment layer applied and no file.
Config FromEnv();
Config FromEnv(const Locations& where);

// MIZO_CONFIG when set and not empty (existing or not), else the first
// candidate that exists and is not a directory, else "".
std::string ConfigFilePath();
std::string ConfigFilePath(const Locations& where);

// The first candidate that can be created (mode 0700, with parents) and
// written to, else FallbackDataDir. Creates the chosen directory.
std::string DefaultDataDir(const std::vector<std::string>& candidates);

// "SYSTEM_SERVICE" when the absolute, cleaned data directory begins byte for
// byte with SystemDataDir (so /var/lib/mizo2 counts too), else "PORTABLE".
std::string Mode(std::string_view data_dir);

}  // namespace mizo::config
