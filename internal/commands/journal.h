// The command journal: one file per TaxCore command and card, so that a
// command runs at most once per payload, survives a crash in any step, and
// an outcome that could not be reported is found again and reported later.
//
// File: <data>/commands/<uid>/<commandId>.json, one compact JSON object
//   {"commandId","type","payload","uid","receivedAt","reportedAt","state"[,"result"]}
// written whole through storage::WriteAtomic (0600). "payload" is the raw JSON
// as received (null when there was none); "reportedAt" is always present, the
// zero time until the first report; "result" is left out until the command
// ran. Reading matches keys in any letter case and ignores unknown keys.
//
// States: RECEIVED → EXECUTING (saved before the run) → EXECUTED or FAILED →
// REPORTED. An entry left EXECUTING (the process ended during the run) may
// have had its effect and is never run again automatically; only an operator
// ends it. Entries are never deleted here.
//
// Command ids become file names: an id (or UID) that is empty, contains "/"
// or NUL, or begins with "." is refused before any file is touched. The
// leading dot matters: the start-up sweep deletes ".tmp-…" files, and a
// journal entry swept away would let its command run again.
//
// Journal is a value record whose only memory state is the shared memo of
// reported corrupt files (Reported); copy it freely and use it from any
// thread. Every read-decide-write sequence on one card's journal
// holds that card's writer lock (storage/cardlock.h), never during a run, so
// two tasks offering the same command never both run it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/storage/layout.h"

namespace mizo::commands {

inline constexpr std::string_view StateReceived = "RECEIVED";
inline constexpr std::string_view StateExecuting = "EXECUTING";
inline constexpr std::string_view StateExecuted = "EXECUTED";
inline constexpr std::string_view StateFailed = "FAILED";
inline constexpr std::string_view StateReported = "REPORTED";

// One journal entry. Not TaxCore's command record (remote::Command): this one
// adds the receipt and report times, the state and the outcome, and keeps the
// type in 8 bits.
struct Command {
  std::string CommandID{};   // "commandId"; also the file name
  std::uint8_t Type{0};      // "type": the low 8 bits of TaxCore's type
  std::string Payload{};     // "payload": raw JSON; "" or "null" when none
  std::string UID{};         // "uid": the card that owns the command
  base::Time ReceivedAt{};   // "receivedAt", UTC
  base::Time ReportedAt{};   // "reportedAt", UTC; zero until reported
  std::string State{};       // "state"
  std::string Result{};      // "result": raw JSON outcome; "" until run

  // The success flag reported for a stored outcome: EXECUTED or REPORTED, and
  // a result without the quoted word "error".
  bool Succeeded() const;

  friend bool operator==(const Command&, const Command&) = default;
};

// An entry together with an error: several operations hand back the entry
// as it stands even when they fail, so that callers can show it.
struct EntryResult {
  Command entry;
  base::Error Err;
};

// The corrupt entry files already reported, so that a journal listed twice
// a cycle reports each bad file once and not at every listing. A file is
// known by its path, size and modification time: one replaced by another
// that is corrupt too is reported again. Only the last identity of each
// path is kept, so memory grows with the corrupt paths, not the listings.
//
// Safe for concurrent use; the Journals holding one share it.
class CorruptReports {
 public:
  // True the first time for this identity of the file at path, which from
  // then on counts as reported; false afterwards.
  bool First(const std::string& path, std::int64_t size, base::Time modified);

 private:
  struct Identity {
    std::int64_t size;
    base::Time modified;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Identity> reported_;  // guarded by mu_
};

// Performs a command; returns its outcome as JSON text, or an error that the
// journal records as {"error": message}.
using RunFunc = std::function<base::Result<std::string>(const Command&)>;

struct Journal {
  storage::Layout Layout{};
  // The clock; the system clock when empty. Stored times are converted to UTC.
  std::function<base::Time()> Now{};
  // Called by List with the file name and the error of each entry file that
  // cannot be read or decoded ("decode: ..."); may be empty.
  std::function<void(const std::string& name, const base::Error& err)> OnCorrupt{};
  // When set, OnCorrupt hears of each corrupt file once (per identity, for
  // every Journal sharing it); when empty, at every listing.
  std::shared_ptr<CorruptReports> Reported{};

  // The entry file of one command, or the refusal of a uid or id that is not
  // a single plain file name.
  base::Result<std::string> Path(std::string_view uid, std::string_view command_id) const;

  // The stored entry when its file exists and decodes (nothing written);
  // otherwise, when there is no file, the given entry completed (ReceivedAt =
  // now when zero, State RECEIVED) and saved. Other read errors and a file
  // that does not decode give an empty entry and the error.
  EntryResult Receive(Command in) const;
  // One entry file. A missing file is the platform's not-exist error; a
  // decode error comes with whatever was decoded.
  EntryResult Load(std::string_view uid, std::string_view command_id) const;
  // All entries of a card in file-name order; files that cannot be read or
  // decoded are reported to OnCorrupt (see Reported) and left out, and stay
  // where they are. No journal folder: empty.
  base::Result<std::vector<Command>> List(std::string_view uid) const;

  // Runs `in` at most once per payload: an entry that holds an outcome for
  // the same payload (null equals absent; payloads compared as compacted
  // JSON) or that is EXECUTING is returned unchanged without running; a
  // changed payload starts a fresh entry. A failing run is recorded FAILED
  // and is no error here; only journal errors (receive, load, save) are.
  EntryResult Execute(const RunFunc& run, const Command& in) const;

  // EXECUTED, FAILED or REPORTED → REPORTED with ReportedAt = now, saved.
  // Other states: "command %s not reportable", nothing written. When the
  // file holds a fresh entry for the id by now (another receipt time or
  // payload), it is left alone: "command %s was received again while being
  // reported".
  base::Result<void> MarkReported(Command& entry) const;

 private:
  base::Time now() const;
  base::Result<void> save(const Command& entry) const;
  EntryResult receiveLocked(Command in) const;
};

}  // namespace mizo::commands
