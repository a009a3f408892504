/*
 * Builds the lines of the APDU trace and appends them to a file. FormatTraceLine turns one command
 * and its outcome into text, with TraceRequest hiding the body of PIN commands, and
 * TraceFile::Write puts the text out under one lock. ProcessTrace keeps the target named by the
 * environment for the rest of the process.
 */
#include "internal/card/pcsc/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace mizo::card::pcsc {

namespace {

// Shared by all TraceFile objects, so lines from two of them opened on the same path do not mix.
std::mutex& TraceLock() {
  static std::mutex* mu = new std::mutex;  // never destroyed: used until exit
  return *mu;
}

// Class and instruction alone decide; the length check comes first, so shorter input is not read
// past its end.
bool CarriesPIN(std::span<const std::uint8_t> command) {
  return command.size() >= 4 && ((command[0] == 0x88 && command[1] == 0x11) ||  // secure-element VERIFY PIN
                                 (command[0] == 0x00 && command[1] == 0x20));   // VERIFY
}

}  // namespace

std::string TraceRequest(std::span<const std::uint8_t> command) {
  if (!CarriesPIN(command)) return base::HexSpacedUpper(command);
  // Counts the bytes behind the 4 header bytes and the length byte: 88 11 00 00 04 31 32 33 34 has
  // 9, so Lc is 4. The length byte itself is not consulted, and 4 or 5 bytes give 0.
  std::size_t lc = command.size() > 5 ? command.size() - 5 : 0;
  return fmt::format("{} <PIN REDACTED, Lc={}>", base::HexSpacedUpper(command.first(4)), lc);
}

std::string FormatTraceLine(const base::Time& now, std::span<const std::uint8_t> command,
                            const std::vector<std::size_t>& chunks, const base::Result<Bytes>& outcome,
                            base::Duration dur) {
  std::string hdr;
  if (command.size() >= 4) hdr = fmt::format("{:02X} {:02X} {:02X} {:02X}", command[0], command[1], command[2], command[3]);
  std::size_t total = outcome ? outcome->size() : 0;
  std::string sw;
  // The last two bytes are the status word; an error or a shorter response leaves the field empty.
  if (outcome && outcome->size() >= 2) sw = fmt::format("{:02X}{:02X}", (*outcome)[outcome->size() - 2], outcome->back());
  std::string line = fmt::format("{} hdr=[{}] req={} chunks={} totalRespLen={} finalSW={} dur={}",
                                 now.FormatRFC3339Nano(), hdr, TraceRequest(command), base::FormatList(chunks),
                                 total, sw, dur.String());
  if (outcome) {
    line += " resp=" + base::HexSpacedUpper(*outcome);
  } else {
    line += " err=" + outcome.error().Message();
  }
  line += '\n';
  return line;
}

std::shared_ptr<TraceFile> TraceFile::Open(const std::string& path) {
  if (path.empty()) return nullptr;
  // O_APPEND puts each write at the current end of the file, also when others append to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::shared_ptr<TraceFile>(new TraceFile(fd));
}

TraceFile::~TraceFile() { ::close(fd_); }

void TraceFile::Write(std::string_view line) {
  // Held over the whole loop, so a line that takes several writes stays in one piece.
  std::lock_guard lk(TraceLock());
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    // An interrupted write is repeated; any other failure drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<TraceFile> ProcessTrace() {
  static std::once_flag once;
  static std::shared_ptr<TraceFile>* target = nullptr;  // never destroyed: used until exit
  // Runs once, so later changes of the variable have no effect. Unset and empty both become an
  // empty path, for which Open gives null.
  std::call_once(once, [] {
    const char* path = std::getenv(kTraceEnv);
    target = new std::shared_ptr<TraceFile>(TraceFile::Open(path != nullptr ? path : ""));
  });
  return *target;
}

}  // namespace mizo::card::pcsc
