// `taxcore init`: the supervised initialization of a new device in the
// sandbox. It fetches the commands TaxCore has queued, insists that they
// are exactly the four initialization commands (time server, verification
// URL, TaxCore configuration, tax rates), one each and owned by this card,
// validates their payloads, executes them through the journaled command
// engine without reporting, reads back what was stored, simulates a device
// restart with a new card session, shows that running a command again is
// idempotent, reports every outcome and fetches again to show that nothing
// is left. It stops at the first deviation, before anything is reported
// when the stored state is not what the commands asked for, so that TaxCore
// keeps them queued.
//
// What it executes lands in the journal, device configuration and tax-rate
// files of the configured data directory and environment, the same files
// the service uses; it does not coordinate with a running service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mizo::cmd {

// Returns after its last line or after the PIN_REQUIRED line; every other
// stop is fatal.
void TaxCoreInit(bool pin_stdin);

// Whether type, compared in full, is one of the initialization types.
bool IsInitCommandType(std::int64_t type);

// A text payload: the payload decoded as a JSON string (null gives ""), or,
// when it does not decode, the raw text with double quotes, blanks, tabs
// and line feeds cut from both ends. An empty result is fatal
// "NAME payload is empty — STOP".
std::string MustStringPayload(std::string_view payload, std::string_view name);

// A JSON object as "key=value" pairs joined by ", ", in document order
// (of members given twice, the later); a string value as its text, any
// other as its compact JSON. Anything but an object: "(N bytes)".
std::string SummarizeJSON(std::string_view json);

}  // namespace mizo::cmd
