// The read-only report commands: `status`, `storage inspect`, `support
// snapshot` and `card inspect`. None takes the instance lock, so all work
// beside a running service; `status` and the live part of a snapshot ask
// that service over loopback HTTP.
//
// Each command loads the configuration and uses what the loader returns
// even with an error (defaults and environment then apply). Commands end
// the process through fatal on their errors; `card inspect` ends with exit
// status 1 on any failure of its own, in both output forms.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/uistate.h"
#include "internal/base/errors.h"
#include "internal/diag/diag.h"
#include "internal/inspection/inspection.h"

namespace mizo::cmd {

// How long `status` waits for the operator status document, and the most
// of it that is read.
inline constexpr std::chrono::milliseconds StatusTimeout{3000};
inline constexpr std::size_t StatusMaxBody = 1 << 20;
// How long a snapshot waits for the diagnostic state document, and the
// most of it that is kept in live-state.json.
inline constexpr std::chrono::milliseconds LiveStateTimeout{2000};
inline constexpr std::size_t LiveStateMaxBytes = 262144;

void StatusCLI();
// The summary lines of `status` (Serbian yes/no and reader words).
std::string StatusText(const api::UIState& s);

void StorageInspect();
std::string StorageText(const diag::StorageReport& r, const diag::Thresholds& t);

// words: those after `snapshot`.
void SupportSnapshot(const std::vector<std::string>& words);
// The folder the snapshot goes into: the last `--out DIR` among the word
// pairs (1st and 2nd, 3rd and 4th, ...), else TMPDIR when set and not
// empty, else /tmp.
std::string SnapshotOutDir(const std::vector<std::string>& words);
// Copies the running service's diagnostic state document (at most
// LiveStateMaxBytes of it) into path, mode 0600. Without an answer nothing
// is written and nothing said; an answer that is not the service's 200
// (another program on the port, an error, a redirect) is not written and is
// the error.
base::Result<void> CaptureLiveState(std::string_view bind_address, std::string_view path);

void CardInspect(bool json);
// The report `card inspect --json` writes when there is no card to inspect.
inspection::Report UnavailableReport(std::string_view message);

}  // namespace mizo::cmd
