// The APDU trace: one line per exchange, for diagnosing card trouble in the
// field, in the file named by MIZO_APDU_TRACE.
//
// A line reads
//   <local RFC 3339 time> hdr=[00 A4 04 00] req=00 A4 04 00 02 3F 00 chunks=[2 18]
//   totalRespLen=16 finalSW=9000 dur=12.5ms resp=...     (or err=<text>)
// on one line. PIN-carrying commands (secure-element VERIFY PIN 88 11, VERIFY
// 00 20) show only their header and "<PIN REDACTED, Lc=n>": no PIN byte ever
// reaches the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/transport.h"

namespace mizo::card::pcsc {

// The environment variable naming the trace file.
inline constexpr const char* kTraceEnv = "MIZO_APDU_TRACE";

// The req field: the command in "% X" form, PIN commands redacted.
std::string TraceRequest(std::span<const std::uint8_t> command);

// One trace line, line feed included. chunks are the response lengths of
// the single exchanges; outcome is the final response or the error.
std::string FormatTraceLine(const base::Time& now, std::span<const std::uint8_t> command,
                            const std::vector<std::size_t>& chunks, const base::Result<Bytes>& outcome,
                            base::Duration dur);

// An open trace file, appended to. Lines of all trace files of the process
// are written one at a time under one process-wide lock. Write failures are
// ignored.
class TraceFile {
 public:
  // Opens path at its end, creating it with mode 0600 when missing (an
  // existing file keeps its mode); null when path is empty or the file
  // cannot be opened.
  static std::shared_ptr<TraceFile> Open(const std::string& path);

  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile();

  void Write(std::string_view line);

 private:
  explicit TraceFile(int fd) : fd_(fd) {}
  const int fd_;
};

// The process's trace target, settled at the first call from MIZO_APDU_TRACE
// (null: no trace). Safe from several threads.
std::shared_ptr<TraceFile> ProcessTrace();

}  // namespace mizo::card::pcsc
