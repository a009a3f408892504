// The configuration file "config.json": one JSON object whose members are
// the file-level settings. Any other member is an error, so that a mistyped
// key is reported instead of silently falling back to a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::config {

// The members a configuration file may hold. Empty texts and non-positive
// numbers count as "not given"; enableTestInvoiceUI counts when present.
struct FileConfig {
  std::string bindAddress;
  std::string dataDir;
  std::string environment;
  std::string registrationCode;
  int logRetentionDays = 0;
  double poaThreshold = 0;
  std::optional<bool> enableTestInvoiceUI;
};

// Decodes the first JSON value of content (anything after it is not read).
// Member names match as written, otherwise regardless of letter case; an
// unknown member, a value of the wrong type and empty content are errors.
base::Result<FileConfig> DecodeFile(std::string_view content);

}  // namespace mizo::config
