// The progress record of a local audit export (the current or the last
// one), which the export service hands out as value copies; the operator
// status document reads its state.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace mizo::localaudit {

// States of an export, in the order they are passed; ERROR can follow any.
inline constexpr std::string_view StateMediaDetected = "MEDIA_DETECTED";
inline constexpr std::string_view StateProcessingCommands = "PROCESSING_COMMANDS";
inline constexpr std::string_view StateWritingResults = "WRITING_RESULTS";
inline constexpr std::string_view StateExportingAudit = "EXPORTING_AUDIT";
inline constexpr std::string_view StateWritingARP = "WRITING_ARP";
inline constexpr std::string_view StateCompleted = "COMPLETED";
inline constexpr std::string_view StatePartial = "PARTIAL";
inline constexpr std::string_view StateError = "ERROR";

// The progress of the current or last export.
struct Snapshot {
  std::string State{};  // "" before the first export
  bool MediaPresent = false;
  std::string MediaPath{};
  std::string CurrentUID{};  // the card's UID when card work is allowed
  int PackagesCopied = 0;
  int CommandsRun = 0;
  base::Time StartedAt{};
  base::Time LastCompletedAt{};  // set when the export completed (COMPLETED or PARTIAL)
  std::string LastError{};
};

}  // namespace mizo::localaudit
