// The synchronisation worker's metrics record: what the last cycles of one
// card's worker found, for the operator status document. The worker hands
// out value copies; the record has no JSON form of its own.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.h"

namespace mizo::remote {

struct Metrics {
  int PendingAudits = 0;       // the card's pending audit packages at the end of the last cycle
  int QuarantinedAudits = 0;
  std::string AuditCycleState{"IDLE"};  // of the card's proof-of-audit cycle file; "IDLE" without one
  bool AuditRequired = false;  // the last amount status asked for an audit; false when not read
  std::uint64_t AuditSum = 0;  // from the last amount status; 0 when not read
  std::uint64_t AuditLimit = 0;
  double AuditUsage = 0;       // sum / limit of the last amount status; 0 when not read
  int PendingCommands = 0;     // journal entries not yet REPORTED
  base::Time LastAuditUpload{};      // the last accepted audit package
  base::Time LastCommandResult{};
  base::Time LastCycleAt{};          // end of the last completed cycle, UTC
  base::Time LastAuditCycleEndedAt{};  // end time in the proof-of-audit cycle file
  bool Online = false;         // the last online notification succeeded
  bool Uploading = false;      // the upload step is running
  std::string CurrentCommand{};  // display name of the command being executed
  int PanicCount = 0;          // cycles ended by an unexpected fault
};

}  // namespace mizo::remote
