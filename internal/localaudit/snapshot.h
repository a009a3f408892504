// The progress record of a local audit export (the current or the last
// one), which the export service hands out as value copies; the operator
// status document reads its state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace mizo::localaudit {

// Empty before the first export, then the step under way, and at the end
// one of the three outcomes.
using State = std::string;
inline constexpr std::string_view StateMediaDetected = "MEDIA_DETECTED";
inline constexpr std::string_view StateProcessingCommands = "PROCESSING_COMMANDS";
inline constexpr std::string_view StateWritingResults = "WRITING_RESULTS";
inline constexpr std::string_view StateExportingAudit = "EXPORTING_AUDIT";
inline constexpr std::string_view StateWritingARP = "WRITING_ARP";
inline constexpr std::string_view StateCompleted = "COMPLETED";
inline constexpr std::string_view StatePartial = "PARTIAL";
inline constexpr std::string_view StateError = "ERROR";

struct Snapshot {
  localaudit::State State{};
  bool MediaPresent = false;   // true from the start of an export
  std::string MediaPath{};     // the medium's root
  std::string CurrentUID{};    // the inserted card's UID when card work is allowed
  int64_t PackagesCopied = 0;  // written to the medium in this export
  int64_t CommandsRun = 0;     // processed from the commands file
  base::Time StartedAt{};
  base::Time LastCompletedAt{};  // end of this export when it completed (COMPLETED or PARTIAL)
  std::string LastError{};       // the error text when the export failed
};

}  // namespace mizo::localaudit
